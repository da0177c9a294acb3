#include "app/http/status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/http/signin_page.h"

namespace dm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks that `html` is one well-nested document made only of the
// elements the pages use, with no event-handler attribute and no script
// but the page's own: what a name that broke out of its text would spoil.
// Returns the first problem, or "".
std::string MarkupProblem(const std::string& html) {
  static const std::set<std::string> kVoid = {"meta", "input", "br"};
  static const std::set<std::string> kKnown = {
      "html",  "head",   "meta", "title",   "style",    "body",   "header",     "h1",
      "h2",    "nav",    "ul",   "li",      "a",        "div",    "span",       "form",
      "input", "button", "main", "section", "p",        "svg",    "desc",       "rect",
      "line",  "g",      "text", "path",    "circle",   "table",  "caption",    "thead",
      "tbody", "tr",     "th",   "td",      "progress", "figure", "figcaption", "dl",
      "dt",    "dd",     "br",   "script",  "label"};
  std::vector<std::string> open;
  const std::regex tag(R"(<(/?)([a-zA-Z][a-zA-Z0-9]*)([^<>]*?)(/?)>)");
  size_t scripts = 0;
  std::string rest = html.substr(html.find("<html"));
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), tag); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    const std::string name = m[2];
    if (kKnown.count(name) == 0) return "unexpected element <" + name + ">";
    if (std::regex_search(m[3].str(), std::regex(R"(\son[a-z]+\s*=)"))) {
      return "event handler in <" + name + m[3].str() + ">";
    }
    if (m[1] == "/") {
      if (open.empty() || open.back() != name) return "unbalanced </" + name + ">";
      open.pop_back();
      continue;
    }
    if (name == "script") ++scripts;
    if (m[4] == "/" || kVoid.count(name) != 0) continue;
    open.push_back(name);
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  if (scripts > 1) return "more than one script";
  // Text outside tags holds no raw '<' or '>' (escaped names cannot).
  std::string text = std::regex_replace(rest, tag, "");
  if (text.find('<') != std::string::npos) return "a raw '<' in the text";
  return "";
}

constexpr int64_t kNow = 1706745600;  // 2024-02-01 00:00 UTC

StatusView HostileView() {
  const std::string evil = "<img src=x onerror=alert(1)>\"'&";
  StatusView v;
  v.host = "gpu<01>";
  v.now = kNow;
  v.max_age_hours = 24;
  v.disk = {3LL << 30, 1LL << 30, 2LL << 30, 10LL << 30, 5LL << 30};
  v.datasets = {{"imagenet-mini",
                 3LL << 30,
                 kNow - 3600,
                 {{"job-7", kNow + 7200, "running"}},
                 "kept: held by job-7"},
                {evil, 1024, 0, {{evil, kNow + 60, evil}}, "next for size"},
                {"old-run", 12LL << 20, kNow - 30 * 3600, {}, "archived for age"}};
  v.copies = {{"coco-val", "train-42", 1LL << 29, 1LL << 30, kNow - 64, true, (1LL << 29) / 64.0},
              {evil, evil, 10, 0, 0, false, 0}};
  v.fetches = {{"coco-val", "train-42", "transferring", 1LL << 30, kNow - 64, 0, ""},
               {evil, evil, "failed", 0, kNow - 600, 1.5, evil}};
  v.cleanups = {{kNow - 60, true, 2, ""}, {kNow - 3660, false, 0, evil}};
  v.reclaim = StatusReclaim{0.0125, 340, 3, 1, 0, evil};
  v.usage = {{kNow - 3600, 4LL << 30}, {kNow - 3540, 4LL << 30}, {kNow - 60, 5LL << 30}};
  return v;
}

TEST(StatusPage, HostileNamesStayTextAndTheMarkupStaysWhole) {
  const StatusView v = HostileView();
  const std::string html = RenderStatusPage(v, PageViewer{"alice<b>", "tok\"en", "n0nce"});
  EXPECT_EQ(MarkupProblem(html), "");
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, HasSubstr("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;"));
  EXPECT_THAT(html, HasSubstr("data_manager · gpu&lt;01&gt;"));
  EXPECT_THAT(html, HasSubstr("Signed in as alice&lt;b&gt;"));
  EXPECT_THAT(html, HasSubstr("name=\"csrf\" value=\"tok&quot;en\""));
  EXPECT_THAT(html, HasSubstr("<script nonce=\"n0nce\">"));
}

TEST(StatusPage, ShowsTheFiguresAnOperatorAsksFor) {
  const std::string html = RenderStatusPage(HostileView(), PageViewer{"alice", "", ""});
  EXPECT_EQ(MarkupProblem(html), "");
  // The disk bar, its text alternative and the figures beside it.
  EXPECT_THAT(html, HasSubstr("<desc id=\"disk-d\">Datasets 3.00 GiB of a 5.00 GiB budget (60%); "
                              "partial copies 1.00 GiB; archive 2.00 GiB; free 10.00 GiB.</desc>"));
  // The datasets, their holders and the plan.
  EXPECT_THAT(html, HasSubstr("<th scope=\"row\">imagenet-mini</th>"));
  EXPECT_THAT(html,
              HasSubstr("job-7 (running) <span class=\"muted\">until 2024-02-01 02:00 UTC</span>"));
  EXPECT_THAT(html, HasSubstr("kept: held by job-7"));
  EXPECT_THAT(html, HasSubstr("2024-01-31 23:00 UTC (1 h ago)"));
  EXPECT_THAT(html, HasSubstr("never recorded"));
  // The copy in progress: staged against the NAS size, rate and time left.
  EXPECT_THAT(html, HasSubstr("<progress max=\"1073741824\" value=\"536870912\""));
  EXPECT_THAT(html, HasSubstr("512.0 MiB of 1.00 GiB (50%)"));
  EXPECT_THAT(html, HasSubstr("8.0 MiB/s"));
  EXPECT_THAT(html, HasSubstr(">1:04</td>"));
  EXPECT_THAT(html, HasSubstr("left by an ended fetch"));
  // The chart and its caption.
  EXPECT_THAT(html, HasSubstr("<desc id=\"usage-d\">3 samples from 2024-01-31 23:00 UTC to "
                              "2024-01-31 23:59 UTC: now 5.00 GiB, lowest 4.00 GiB, highest "
                              "5.00 GiB; budget 5.00 GiB.</desc>"));
  // Reclamation.
  EXPECT_THAT(html, HasSubstr("<dt>Tasks requeued</dt><dd>3</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Tasks dead-lettered</dt><dd>1</dd>"));
  // No session: no sign-out form; no nonce: no script.
  EXPECT_THAT(html, Not(HasSubstr("/signout")));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
}

TEST(StatusPage, EmptyHostSaysSoInEverySection) {
  StatusView v;
  v.host = "local";
  v.now = kNow;
  v.disk.budget_bytes = 1LL << 30;
  const std::string html = RenderStatusPage(v, PageViewer{});
  EXPECT_EQ(MarkupProblem(html), "");
  for (const char* text :
       {"No datasets on this host.", "Nothing is being copied.", "No samples yet",
        "No fetch asked for over HTTP since the daemon started.",
        "No cleanup has run since the daemon started.", "No pass has run yet",
        "free space unknown"}) {
    EXPECT_THAT(html, HasSubstr(text));
  }
  v.listing_error = "ls: <denied>";
  EXPECT_THAT(RenderStatusPage(v, PageViewer{}),
              HasSubstr("The listing failed: ls: &lt;denied&gt;"));
}

TEST(SignInPage, OneFormWithItsTokenAndTheMessageEscaped) {
  const std::string html = RenderSignInPage("h", "c<s>rf", "Invalid <API> key");
  EXPECT_EQ(MarkupProblem(html), "");
  EXPECT_THAT(html, HasSubstr("<form method=\"post\" action=\"/signin\">"));
  EXPECT_THAT(html, HasSubstr("value=\"c&lt;s&gt;rf\""));
  EXPECT_THAT(html, HasSubstr("type=\"password\""));
  EXPECT_THAT(html, HasSubstr("Invalid &lt;API&gt; key"));
  EXPECT_THAT(RenderSignInPage("h", "t", ""), Not(HasSubstr("role=\"alert\"")));
}

}  // namespace
}  // namespace dm
