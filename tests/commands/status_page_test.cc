// The daemon's status page and its sign-in, against the built daemon with
// planted datasets (one held by a job, one past the age limit, one with a
// hostile name and no record), an archive on the same file system, a used-
// bytes series left by an earlier run and a copy held in progress by a
// throttled cp: the routes and cookies with curl, then the pages in a real
// headless Chromium over the DevTools protocol (DOM, screenshots at
// 1280x800 and 390x844 kept under the build directory, sign-in and
// sign-out, the console).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture/prometheus_server.h"
#include "page_scene.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_browser::BrowserTab;
using testing_browser::Chromium;
using testing_browser::json;

// Steps build on each other: the cookie and token from the form serve the refused attempts and
// then the accepted one, whose session is used up to sign-out. A new step has to go where the
// state it needs still exists.
TEST_F(StatusPageTest, SignInSessionsAndRefusalsOverHttp) {
  // An ASSERT inside a helper leaves only that helper, so the wrapper is what stops the test when
  // planting fails.
  ASSERT_NO_FATAL_FAILURE(Plant(10000));
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection());
  ASSERT_NE(daemon, nullptr);

  // One request for "/" and the answer it must get.
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string has;  // in the body, or the Location for a 303
  };
  // Without an X-API-Key header, a missing or forged session leads to the form by redirect. With
  // the header, the answer is a plain status: 401 for an unknown key, 403 for a known user who
  // lacks data:read.
  const std::vector<Case> cases = {
      {{}, 303, "/signin"},
      {{"Cookie: dm_session=forged"}, 303, "/signin"},
      {{std::string("X-API-Key: ") + kViewerKey}, 200, "<h2 id=\"ds-h\">Datasets</h2>"},
      {{"X-API-Key: wrong"}, 401, "Unauthorized: Invalid API key\n"},
      {{std::string("X-API-Key: ") + kOperatorKey},
       403,
       "Forbidden: user operator lacks data:read for GET /\n"},
  };
  for (const Case& c : cases) {
    CurlReply r = Get("/", c.headers);
    SCOPED_TRACE(c.headers.empty() ? "no credentials" : c.headers[0]);
    EXPECT_EQ(r.status, c.status) << r.Describe();
    // A redirect is judged by where it points, so the text is looked for in Location for a 303 and
    // in the body otherwise.
    EXPECT_THAT(c.status == 303 ? r.Header("Location") : r.body, HasSubstr(c.has));
  }
  CurlReply page = Get("/", {std::string("X-API-Key: ") + kViewerKey});
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.Header("Content-Security-Policy"), StartsWith("default-src 'none'"));
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  // The escaped name shows that the row was rendered at all; the next check shows that the raw
  // name appears nowhere else in the page. Neither is enough alone.
  EXPECT_THAT(page.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr(kEvil)));

  // The form's token comes as a cookie and must come back as a field.
  CurlReply form = Get("/signin");
  ASSERT_EQ(form.status, 200) << form.Describe();
  const std::string signin = CookiePair(form, "dm_signin");
  ASSERT_THAT(signin, StartsWith("dm_signin="));
  // The pair has the form name=value, so the token is what follows the first '='. The form must
  // carry the same value in its hidden field.
  const std::string csrf = signin.substr(signin.find('=') + 1);
  EXPECT_THAT(form.body, HasSubstr("value=\"" + csrf + "\""));
  for (const std::string& v : HeaderValues(form, "set-cookie")) {
    EXPECT_THAT(v, HasSubstr("; HttpOnly; SameSite=Strict"));
  }

  // A sign-in attempt that must fail. An empty cookie means that no Cookie header is sent.
  struct SignIn {
    std::string cookie;
    std::string body;
    int status;
  };
  // The first three use a valid key, so their 403 can only come from the token check. The last two
  // send a matching token, so the key decides: unknown gives 401, known but without read
  // permission gives 403.
  const std::vector<SignIn> refused = {
      {"", "csrf=" + csrf + "&key=" + kViewerKey, 403},                 // no form cookie
      {signin, "key=" + std::string(kViewerKey), 403},                  // no field
      {signin, "csrf=x" + csrf.substr(1) + "&key=" + kViewerKey, 403},  // another token
      {signin, "csrf=" + csrf + "&key=wrong", 401},
      {signin, "csrf=" + csrf + "&key=" + kOperatorKey, 403},
  };
  for (const SignIn& s : refused) {
    SCOPED_TRACE(s.body);
    CurlReply r = PostForm("/signin", s.body,
                           s.cookie.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Cookie: " + s.cookie});
    EXPECT_EQ(r.status, s.status) << r.Describe();
    // CookiePair gives an empty string when the reply sets no such cookie, so a refusal must not
    // hand out a session.
    EXPECT_EQ(CookiePair(r, "dm_session"), "");
    EXPECT_THAT(r.body, HasSubstr("<form method=\"post\" action=\"/signin\">"));
  }

  // This reuses the cookie and token of the refused attempts, so a failed sign-in must not use up
  // the form's token.
  CurlReply in = PostForm("/signin", "csrf=" + csrf + "&key=" + kViewerKey, {"Cookie: " + signin});
  ASSERT_EQ(in.status, 303) << in.Describe();
  EXPECT_EQ(in.Header("Location"), "/");
  const std::string session = CookiePair(in, "dm_session");
  // The prefix "dm_session=" has 11 characters and the session value 64, so the pair is 75 long.
  ASSERT_EQ(session.size(), std::string("dm_session=").size() + 64) << in.Describe();
  // The loop below would also pass if no header matched; the flag proves that the session cookie
  // was seen and compared.
  bool flags = false;
  for (const std::string& v : HeaderValues(in, "set-cookie")) {
    if (v.rfind("dm_session=", 0) == 0) {
      // Max-Age is in seconds: 28800 is 8 * 3600, eight hours. The browser test checks the same
      // lifetime from the cookie's expiry.
      EXPECT_EQ(v, session + "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");
      flags = true;
    }
  }
  EXPECT_TRUE(flags);

  CurlReply mine = Get("/", {"Cookie: " + session});
  ASSERT_EQ(mine.status, 200) << mine.Describe();
  EXPECT_THAT(mine.body, HasSubstr("Signed in as viewer"));
  const size_t at = mine.body.find("name=\"csrf\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 19 characters long, so the token starts at at + 19 and runs for 64
  // characters.
  const std::string token = mine.body.substr(at + 19, 64);

  // Signing out needs the session's token; without it the session stays.
  EXPECT_EQ(PostForm("/signout", "", {"Cookie: " + session}).status, 403);
  // The sign-in form's token is not the session's token and must not be accepted in its place.
  EXPECT_EQ(PostForm("/signout", "csrf=" + csrf, {"Cookie: " + session}).status, 403);
  // The session must have survived both refused sign-outs.
  EXPECT_EQ(Get("/", {"Cookie: " + session}).status, 200);
  CurlReply out = PostForm("/signout", "csrf=" + token, {"Cookie: " + session});
  EXPECT_EQ(out.status, 303) << out.Describe();
  EXPECT_EQ(out.Header("Location"), "/signin");
  // An empty value with Max-Age=0 makes the browser drop the cookie.
  EXPECT_THAT(HeaderValues(out, "set-cookie"),
              ::testing::Contains("dm_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"));
  // Sending the old cookie again must fail too: the session has to end in the daemon, not just in
  // the browser.
  EXPECT_EQ(Get("/", {"Cookie: " + session}).status, 303);
  StopDaemon(*daemon);
}

// Starts a daemon without an auth section and compares the page with /v1/datasets, which must
// answer with the same status. Nothing is planted, so the page that does open reports no datasets.
TEST_F(StatusPageTest, WithAuthenticationOffThePageFollowsTheApi) {
  struct Case {
    Env env;
    int status;
    std::string has;
  };
  // Without the two variables the daemon refuses; with both set to 1 it serves the page with no
  // credentials.
  const std::vector<Case> cases = {
      {{}, 401, "Unauthorized: Authentication disabled\n"},
      {{{"SKIFFLE_ALLOW_INSECURE_AUTH", "1"}, {"SKIFFLE_DEBUG", "1"}},
       200,
       "No datasets on this host."},
  };
  for (const Case& c : cases) {
    // The environment is fixed when a process starts, so each case needs its own daemon, stopped
    // before the next one begins.
    std::unique_ptr<Child> daemon = StartDaemon("", c.env);
    ASSERT_NE(daemon, nullptr);
    CurlReply page = Get("/");
    EXPECT_EQ(page.status, c.status) << page.Describe();
    EXPECT_THAT(page.body, HasSubstr(c.has));
    EXPECT_EQ(Get("/v1/datasets").status, c.status);
    // Nothing to sign in to.
    CurlReply form = Get("/signin");
    EXPECT_EQ(form.status, 303);
    EXPECT_EQ(form.Header("Location"), "/");
    StopDaemon(*daemon);
  }
}

// Every query of the Grafana dashboard (panels and variables) names only
// metrics that a scrape of the built daemon contains, and a real
// Prometheus scraping that daemon evaluates each of them.
TEST_F(StatusPageTest, GrafanaDashboardQueriesNameScrapedMetrics) {
  const char* src = std::getenv("DM_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "DM_SOURCE_DIR not set";
  std::ifstream in(std::string(src) + "/deploy/grafana/data-manager.json");
  // The last argument turns exceptions off: a missing or malformed file gives a discarded value,
  // which the next line catches.
  const json dashboard = json::parse(in, nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  std::vector<std::string> queries;
  for (const json& panel : dashboard["panels"]) {
    // value() supplies an empty array for a panel without targets, whereas [] on a const json
    // needs the key to exist.
    for (const json& t : panel.value("targets", json::array())) queries.push_back(t["expr"]);
  }
  for (const json& v : dashboard["templating"]["list"]) {
    if (v["type"] == "query") queries.push_back(v["definition"]);
  }
  // Guards against a vacuous pass: if the dashboard's layout changed and few queries were found,
  // the loops below would check next to nothing.
  ASSERT_GE(queries.size(), 10u);

  std::unique_ptr<Child> daemon = StartDaemon("");
  ASSERT_NE(daemon, nullptr);
  CurlReply scrape = Get("/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.Describe();
  // Names taken from sample lines, not from the # lines, so a metric that is declared but has no
  // sample does not count as scraped.
  std::set<std::string> scraped;
  std::istringstream lines(scrape.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The name ends at the first brace or blank: "skiffle_size_budget_exceeded_bytes 0" gives
    // "skiffle_size_budget_exceeded_bytes".
    scraped.insert(line.substr(0, line.find_first_of("{ ")));
  }
  // Matches names with the daemon's two prefixes. Functions, labels and other metrics in a query
  // are passed over, which is why each query must yield at least one match below.
  const std::regex metric("\\b(skiffle|process)_[a-z0-9_]+");
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    size_t named = 0;
    for (auto it = std::sregex_iterator(q.begin(), q.end(), metric); it != std::sregex_iterator();
         ++it, ++named) {
      EXPECT_EQ(scraped.count(it->str()), 1u) << it->str() << " is not in the scrape";
    }
    EXPECT_GT(named, 0u) << "a query that names no metric of the daemon";
  }

  auto prom = PrometheusServer::Start(daemon_addr());
  ASSERT_TRUE(prom.ok()) << prom.error().message();
  // Prometheus needs time to start and scrape, so "up" is polled for at most 60 seconds. A failed
  // query leaves the last value as it was, and an empty optional counts as not up yet.
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  std::optional<double> up;
  while (std::chrono::steady_clock::now() < until && up != std::optional<double>(1)) {
    Result<std::optional<double>> v = (*prom)->QueryValue("up");
    if (v.ok()) up = *v;
    if (up != std::optional<double>(1)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(up, std::optional<double>(1)) << (*prom)->Log();
  for (std::string q : queries) {
    SCOPED_TRACE(q);
    if (q.rfind("label_values(", 0) == 0) {
      // Grafana's own function: its argument is the query.
      q = q.substr(13, q.find(',') - 13);
    }
    // Grafana fills in its $job variable before it sends a query; here ".*" takes its place, which
    // as a regex matcher fits any job.
    q = std::regex_replace(q, std::regex("\\$job"), ".*");
    Result<std::optional<double>> v = (*prom)->QueryValue(q);
    // Checks that Prometheus accepts the query, not that it returns a value.
    EXPECT_TRUE(v.ok()) << v.error().message();
  }
  StopDaemon(*daemon);
}

// Collects the page's state in one evaluation, so that the facts belong to the same moment while
// the copy moves on. Names are read as textContent, and an absent copy, fetch or chart comes back
// as '' or null for the C++ checks to report.
constexpr char kPageFacts[] = R"((() => {
  const rows = [...document.querySelectorAll('#datasets tbody tr')].map(tr => ({
    name: tr.querySelector('th').textContent,
    cells: [...tr.querySelectorAll('td')].map(td => td.textContent)}));
  const p = document.querySelector('#copies progress');
  const usage = document.querySelector('svg#usage, svg[aria-labelledby="usage-t usage-d"]');
  return {
    path: location.pathname,
    rows,
    copy: document.querySelector('#copies tbody tr')?.textContent || '',
    fetch: document.querySelector('#fetches tbody tr')?.textContent || '',
    progress: p ? {value: p.value, max: p.max} : null,
    chart: usage ? {line: !!usage.querySelector('path.line'), role: usage.getAttribute('role'),
                    desc: document.getElementById('usage-d').textContent} : null,
    disk: document.getElementById('disk-d')?.textContent || '',
    images: document.images.length,
    scripts: document.scripts.length,
    cookie: document.cookie,
  };
})())";

// Walks one tab through refusal, sign-in, both screen sizes and sign-out. The slowed copy must
// still be running when the facts are read, since the progress checks depend on it.
TEST_F(BrowserScene, StatusPageInChromium) {
  ASSERT_NO_FATAL_FAILURE(Plant(64));
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection(), SlowCopyEnv());
  ASSERT_NE(daemon, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartCopy());

  Result<std::unique_ptr<Chromium>> browser = Chromium::Start(chromium_, Path("chromium"));
  ASSERT_TRUE(browser.ok()) << browser.error().message();
  Result<std::unique_ptr<BrowserTab>> opened = (*browser)->NewTab(1280, 800);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The first * opens the Result, the second the unique_ptr. opened keeps ownership, so it must
  // outlive this reference.
  BrowserTab& tab = **opened;
  // A script that fails is recorded as a failure and yields null, so the test goes on. ASSERT
  // cannot be used here because the lambda returns a value.
  auto eval = [&](const std::string& js) {
    Result<json> v = tab.Eval(js);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : json();
  };
  // json(key).dump() turns the key into a quoted, escaped string literal for the script. The
  // ASSERT leaves only this lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  auto submit = [&](const std::string& key) {
    Status s = tab.RunAndWaitForLoad("document.getElementById('key').value = " + json(key).dump() +
                                     "; document.querySelector('form[action=\"/signin\"]')"
                                     ".submit()");
    ASSERT_TRUE(s.ok()) << s.error().message();
  };
  // Asks the browser instead of document.cookie, which does not show HttpOnly cookies. Null means
  // there is no session cookie.
  auto session_cookie = [&]() -> json {
    Result<json> cookies = tab.Cookies(base_ + "/");
    EXPECT_TRUE(cookies.ok());
    for (const json& c : cookies.ok() ? *cookies : json::array()) {
      if (c["name"] == "dm_session") return c;
    }
    return json();
  };

  // Not signed in: the page sends the browser to the form.
  ASSERT_TRUE(tab.Navigate(base_ + "/").ok());
  EXPECT_EQ(eval("location.pathname"), "/signin");
  EXPECT_EQ(eval("document.querySelectorAll('form input[name=csrf]').length"), 1);

  // A wrong key: the form again, with the reason, and no session.
  ASSERT_NO_FATAL_FAILURE(submit("not-a-key"));
  EXPECT_EQ(eval("location.pathname"), "/signin");
  EXPECT_EQ(eval("document.getElementById('signin-error').textContent"), "Invalid API key");
  EXPECT_TRUE(session_cookie().is_null());

  // The right key: the status page, and a cookie scripts cannot read.
  const size_t signed_in = (*browser)->EventCount();
  ASSERT_NO_FATAL_FAILURE(submit(kViewerKey));
  const json cookie = session_cookie();
  ASSERT_FALSE(cookie.is_null());
  EXPECT_EQ(cookie["httpOnly"], true);
  EXPECT_EQ(cookie["sameSite"], "Strict");
  EXPECT_EQ(cookie["path"], "/");
  // False means that the cookie has an expiry date and does not end with the browser session.
  EXPECT_EQ(cookie["session"], false);
  const double left = cookie["expires"].get<double>() - Clock::Real().Now().UnixSeconds();
  // Eight hours are 28800 seconds. The lower bound, 28680, allows two minutes since the cookie was
  // set; the upper, 28801, allows a second for rounding.
  EXPECT_GT(left, 8 * 3600 - 120);
  EXPECT_LE(left, 8 * 3600 + 1);

  const json facts = eval(kPageFacts);
  EXPECT_EQ(facts["path"], "/");
  std::map<std::string, std::vector<std::string>> rows;
  for (const json& r : facts["rows"]) rows[r["name"]] = r["cells"].get<std::vector<std::string>>();
  // coco-val is still being copied and must not be listed as a dataset yet.
  ASSERT_EQ(rows.size(), 4u) << facts.dump(1);
  // operator[] on the map would create an empty row for a missing name, and indexing its cells
  // would then run out of bounds, so all four names are asserted first.
  ASSERT_TRUE(rows.count("imagenet-mini") && rows.count("old-run") && rows.count(kEvil) &&
              rows.count("scratch"))
      << facts.dump(1);
  // Size (as du -sb counts it, directories included), holder and plan of
  // each.
  EXPECT_THAT(rows["imagenet-mini"][0], ::testing::MatchesRegex("[48]\\.[0-9] KiB"));
  // The cells are, in order, size, last use, holder and plan.
  EXPECT_THAT(rows["imagenet-mini"][2], StartsWith("job-7"));
  EXPECT_EQ(rows["imagenet-mini"][3], "kept: held by job-7");
  EXPECT_EQ(rows["old-run"][0], "12.1 KiB");
  EXPECT_THAT(rows["old-run"][1], HasSubstr("(30 h ago)"));
  EXPECT_EQ(rows["old-run"][3], "archived for age");
  EXPECT_EQ(rows[kEvil][3], "kept: its name fails the name rule");
  EXPECT_EQ(rows["scratch"][1], "never recorded");
  // Without a recorded use there is no age to go by, so this dataset is planned for size.
  EXPECT_EQ(rows["scratch"][3], "next for size");
  // The planted name is an img tag; had it been parsed as markup, the page would contain an image.
  EXPECT_EQ(facts["images"], 0) << "a name became markup";
  // The copy in progress against its size on the NAS.
  ASSERT_TRUE(facts["progress"].is_object()) << facts.dump(1);
  Result<std::string> nas_size =
      redis_->RawCommand({"HGET", "ml:data:transfer:coco-val", "size_bytes"});
  ASSERT_TRUE(nas_size.ok());
  EXPECT_EQ(facts["progress"]["max"], std::stod(*nas_size));
  // The recorded size may exceed the file's bytes, because directories are counted too.
  EXPECT_GE(std::stod(*nas_size), static_cast<double>(kCopyBytes));
  EXPECT_GT(facts["progress"]["value"].get<double>(), 0);
  // A value strictly between 0 and the file's size shows a copy that has begun and not finished.
  EXPECT_LT(facts["progress"]["value"].get<double>(), static_cast<double>(kCopyBytes));
  EXPECT_THAT(facts["copy"].get<std::string>(), HasSubstr("coco-val"));
  EXPECT_THAT(facts["copy"].get<std::string>(), HasSubstr("train-42"));
  EXPECT_THAT(facts["copy"].get<std::string>(), HasSubstr(" of 4.0 MiB ("));
  // The fetch asked for over HTTP, running.
  EXPECT_THAT(facts["fetch"].get<std::string>(), HasSubstr("coco-val"));
  EXPECT_THAT(facts["fetch"].get<std::string>(), HasSubstr("train-42"));
  EXPECT_THAT(facts["fetch"].get<std::string>(), HasSubstr("running"));
  // The chart, drawn from the kept series and the daemon's own sample.
  ASSERT_TRUE(facts["chart"].is_object()) << facts.dump(1);
  EXPECT_EQ(facts["chart"]["role"], "img");
  EXPECT_TRUE(facts["chart"]["line"].get<bool>());
  EXPECT_THAT(facts["chart"]["desc"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]+ samples from .*"));
  EXPECT_THAT(facts["disk"].get<std::string>(),
              ::testing::ContainsRegex("; archive [0-9.]+ KiB; free [0-9.]+ [GMT]iB\\.$"));
  // The session cookie is set at this point, but HttpOnly hides it from scripts.
  EXPECT_EQ(facts["cookie"], "");
  EXPECT_EQ(facts["scripts"], 1);

  ASSERT_NO_FATAL_FAILURE(Shoot(tab, "status-1280x800", 1280, 800));
  EXPECT_EQ(eval(kOverflow), "");
  ASSERT_TRUE(tab.SetViewport(390, 844).ok());
  // Loads the page afresh at the phone's width; the session cookie still holds, so no new sign-in
  // is needed.
  ASSERT_TRUE(tab.Navigate(base_ + "/").ok());
  EXPECT_EQ(eval(kOverflow), "");
  ASSERT_NO_FATAL_FAILURE(Shoot(tab, "status-390x844", 390, 844));
  // Only events since signed_in count. The mark was taken after the wrong key, whose 401 the
  // browser may itself log as an error.
  EXPECT_THAT(tab.Errors(signed_in), ::testing::IsEmpty());

  // Signing out ends the session; the page asks for a key again.
  Status out =
      tab.RunAndWaitForLoad("document.querySelector('form[action=\"/signout\"] button').click()");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(eval("location.pathname"), "/signin");
  // The cookie must be gone from the browser, and the next navigation must lead to the form again.
  EXPECT_TRUE(session_cookie().is_null());
  ASSERT_TRUE(tab.Navigate(base_ + "/").ok());
  EXPECT_EQ(eval("location.pathname"), "/signin");
  ASSERT_NO_FATAL_FAILURE(Shoot(tab, "signin-390x844", 390, 844));

  // browser is a Result, so -> reaches the unique_ptr inside. Chromium is shut down before the
  // daemon it was talking to.
  browser->reset();
  StopDaemon(*daemon);
}

}  // namespace
}  // namespace dm::testing_commands
