/*
 * Renders the status, fleet and sign-in pages from hand-built data and checks the HTML text that
 * comes back. HostileView serves both the escaping test and the test of exact figures, so changing
 * one of its values can call for a new expected string in either. Expected times and rates are
 * literals worked out from kNow and the byte counts. Each test also requires MarkupProblem to
 * return an empty string for a page it renders.
 */
#include "app/http/status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/http/fleet_page.h"
#include "app/http/markup_check_for_test.h"
#include "app/http/signin_page.h"

namespace dm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Midnight makes the expected times easy to derive: kNow - 3600 is 23:00 on the day before, and
// kNow + 7200 is 02:00.
constexpr int64_t kNow = 1706745600;  // 2024-02-01 00:00 UTC

StatusView HostileView() {
  // Holds the angle brackets, both quotes and the ampersand, so one expected string covers the
  // escaping of all five.
  const std::string evil = "<img src=x onerror=alert(1)>\"'&";
  StatusView v;
  v.host = "gpu<01>";
  v.now = kNow;
  v.max_age_hours = 24;
  // In field order: datasets, partial copies, archive, free space, budget. 3 of 5 GiB is the 60%
  // that the bar's description must state.
  v.disk = {3LL << 30, 1LL << 30, 2LL << 30, 10LL << 30, 5LL << 30};
  // The second row's last access of 0 means not known and must read as never recorded; the third
  // is 30 hours old against a max_age_hours of 24.
  v.datasets = {{"imagenet-mini",
                 3LL << 30,
                 kNow - 3600,
                 {{"job-7", kNow + 7200, "running"}},
                 "kept: held by job-7"},
                {evil, 1024, 0, {{evil, kNow + 60, evil}}, "next for size"},
                {"old-run", 12LL << 20, kNow - 30 * 3600, {}, "archived for age"}};
  // The first copy has 2^29 of 2^30 bytes after 64 seconds, which is 8 MiB/s, so the other 512 MiB
  // need 64 seconds more, shown as 1:04. The second is not running and its total of 0 means
  // unknown.
  v.copies = {{"coco-val", "train-42", 1LL << 29, 1LL << 30, kNow - 64, true, (1LL << 29) / 64.0},
              {evil, evil, 10, 0, 0, false, 0}};
  v.fetches = {{"coco-val", "train-42", "running", 1LL << 30, kNow - 64, 0, "", kFetchFromApi, ""},
               {evil, evil, "failed", 0, kNow - 600, 1.5, evil, kFetchFromTransfer, evil}};
  v.cleanups = {{kNow - 60, true, 2, ""}, {kNow - 3660, false, 0, evil}};
  v.reclaim = StatusReclaim{0.0125, 340, 3, 1, 0, evil};
  v.usage = {{kNow - 3600, 4LL << 30}, {kNow - 3540, 4LL << 30}, {kNow - 60, 5LL << 30}};
  return v;
}

// A fleet whose cards and copies were written by a hostile host: every
// text a host puts in Redis (its id, version, address, dataset names and
// copy versions).
FleetPageView HostileFleetView() {
  const std::string evil = "<img src=x onerror=alert(1)>\"'&";
  FleetPageView v;
  v.host = "gpu<01>";
  v.now = kNow;
  HostRecord card;
  card.host_id = evil;
  card.version = evil;
  // The leading quote would end an href attribute early if it were written raw.
  card.http_addr = "\" onmouseover=\"alert(1)";
  card.used_bytes = 1LL << 30;
  card.budget_bytes = 2LL << 30;
  card.free_bytes = 5LL << 30;
  card.last_seen = Time::FromUnix(kNow - 600);
  HostRecord linked = card;
  linked.host_id = "gpu<01>";
  // Not a plain host:port, so the page must show it as text and build no link from it.
  linked.http_addr = "javascript:alert(1)";
  v.hosts = {{card, 600, true}, {linked, 600, true}};
  v.datasets = {{evil, {{evil, evil, true, false}, {"gpu<01>", "files:" + evil, false, true}}}};
  v.datasets_total = 1;
  v.error = evil;
  return v;
}

TEST(StatusPage, HostileNamesStayTextAndTheMarkupStaysWhole) {
  const PageViewer viewer{"alice<b>", "tok\"en", "n0nce"};
  // Both pages carry the host, the viewer and the sign-out token, so one set of checks covers
  // them.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"status", RenderStatusPage(HostileView(), viewer)},
      {"fleet", RenderFleetPage(HostileFleetView(), viewer)}};
  for (const auto& [name, html] : pages) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MarkupProblem(html), "");
    EXPECT_THAT(html, Not(HasSubstr("<img")));
    EXPECT_THAT(html, Not(HasSubstr("\" onmouseover")));
    EXPECT_THAT(html, HasSubstr("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;"));
    EXPECT_THAT(html, HasSubstr("data_manager · gpu&lt;01&gt;"));
    EXPECT_THAT(html, HasSubstr("Signed in as alice&lt;b&gt;"));
    EXPECT_THAT(html, HasSubstr("name=\"csrf\" value=\"tok&quot;en\""));
    EXPECT_THAT(html, HasSubstr("<script nonce=\"n0nce\">"));
  }
  // An address that is not a plain host:port is shown, never linked.
  const std::string fleet = pages[1].second;
  // The first pattern would come from the linked card's address, the second from the other card's
  // leading quote, which must not be linked even when escaped.
  EXPECT_THAT(fleet, Not(HasSubstr("href=\"http://javascript")));
  EXPECT_THAT(fleet, Not(HasSubstr("href=\"http://&quot;")));
  EXPECT_THAT(fleet, HasSubstr("&quot; onmouseover=&quot;alert(1)"));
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
  // The leading bracket anchors the match at the start of the cell, so 11:04 would not pass.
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
  // Everything not set here keeps its default: empty lists, no reclamation pass, and an unset
  // free_bytes that must read as unknown, not as 0 bytes.
  StatusView v;
  v.host = "local";
  v.now = kNow;
  v.disk.budget_bytes = 1LL << 30;
  const std::string html = RenderStatusPage(v, PageViewer{});
  EXPECT_EQ(MarkupProblem(html), "");
  for (const char* text :
       {"No datasets on this host.", "Nothing is being copied.", "No samples yet",
        "No fetch recorded for this host.", "No cleanup has run since the daemon started.",
        "No pass has run yet", "free space unknown"}) {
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
  // With no message the alert element must be left out, not drawn empty.
  EXPECT_THAT(RenderSignInPage("h", "t", ""), Not(HasSubstr("role=\"alert\"")));
}

}  // namespace
}  // namespace dm
