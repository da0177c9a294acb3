// The fleet page against a local-mode fleet: three configurations on one
// machine (each its own data directory and host id, one NAS directory and
// one Redis) whose registry cards were written by real CLI fetches, one
// card made stale, one copy made stale by a NAS change, a card planted by
// a hostile host, and the daemon of the first host serving the pages: the
// route's statuses and permissions with curl, then the page in headless
// Chromium (DOM, screenshots at 1280x800 and 390x844, the console, the
// links between the two pages).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "page_scene.h"

namespace dm::testing_commands {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_browser::BrowserTab;
using testing_browser::Chromium;
using testing_browser::json;

constexpr char kEvilAddr[] = "\"><b>x</b>";

template <typename Base>
class FleetOf : public Base {
 protected:
  // <host>.yaml: its own data directory "ml <host>" and host id, the
  // shared NAS directory and Redis, peer copies on (so a fetch records the
  // NAS version and an older copy shows as stale).
  void WriteHostConfig(const std::string& host, const std::string& extra = "") {
    this->WriteFile(host + ".yaml", "host_id: " + host + "\nml_data_dir: \"ml " + host +
                                        "\"\nnas_data_dir: \"" + kNasDir + "\"\nredis_addr: \"" +
                                        this->redis_->addr() +
                                        "\"\npeer_fetch: true\nmax_size_gb: 1\n" + extra);
  }
  void Fetch(const std::string& host, const std::vector<std::string>& datasets) {
    std::vector<std::string> args = {"--config", host + ".yaml", "fetch", "job-" + host};
    args.insert(args.end(), datasets.begin(), datasets.end());
    RunResult r = this->Run(args);
    ASSERT_EQ(r.status, 0) << Describe(r);
  }
  void Redis(const std::vector<std::string>& command) {
    Result<std::string> r = this->redis_->RawCommand(command);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // mla, mlb and mlc fetch by the CLI; mlb's copy of "shared" predates a
  // change on the NAS; mlc's card is made two minutes old; a hostile host
  // writes a card and a location. Then mla's daemon serves the pages.
  std::unique_ptr<Child> BuildFleet(const std::string& daemon_extra, const Env& env = {}) {
    this->MakeNasDataset("shared", 4096);
    this->MakeNasDataset("solo", 2048);
    for (const char* host : {"mla", "mlb", "mlc"}) WriteHostConfig(host);
    Fetch("mlb", {"shared"});
    if (::testing::Test::HasFatalFailure()) return nullptr;
    this->WriteFile(std::string(kNasDir) + "/shared/part-0", std::string(8192, 'y'), 0644);
    Fetch("mla", {"shared"});
    Fetch("mlc", {"solo"});
    if (::testing::Test::HasFatalFailure()) return nullptr;
    const Time old = Clock::Real().Now() - std::chrono::minutes(2);
    Redis({"HSET", "ml:host:mlc", "last_seen", FormatRFC3339NanoUTC(old)});
    Redis({"PEXPIRE", "ml:host:mlc", "600000"});
    Redis({"HSET", std::string("ml:host:") + kEvil, "version", kEvil, "http_addr", kEvilAddr,
           "datasets", "1", "used_bytes", "1024", "budget_bytes", "1073741824", "free_bytes",
           "2048", "last_seen", FormatRFC3339NanoUTC(Clock::Real().Now())});
    Redis({"SADD", std::string("ml:locations:") + kEvil, kEvil});

    WriteHostConfig("mla", "http_listen: \"127.0.0.1:0\"\n" + daemon_extra);
    std::unique_ptr<Child> daemon = this->StartServingDaemon(
        {"--config", "mla.yaml", "--api-key", kAdminKey, "daemon"}, env, this->addr_);
    this->base_ = "http://" + this->addr_;
    if (daemon == nullptr) return nullptr;
    // The daemon's first report names its address.
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      Result<std::string> addr = this->redis_->RawCommand({"HGET", "ml:host:mla", "http_addr"});
      if (addr.ok() && *addr == this->addr_) return daemon;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the daemon never published its address";
    return daemon;
  }
};

using FleetPageTest = FleetOf<StatusPageTest>;
using FleetBrowserScene = FleetOf<BrowserScene>;

TEST_F(FleetPageTest, RouteStatusesPermissionsAndARegistryThatCannotBeRead) {
  std::unique_ptr<Child> daemon = BuildFleet(AuthSection());
  ASSERT_NE(daemon, nullptr);
  // A key of the wrong type under the locations' prefix spoils only its
  // own row.
  Redis({"SET", "ml:locations:broken", "not a set"});
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string has;  // in the body, or the Location for a 303
  };
  const std::vector<Case> cases = {
      {{}, 303, "/signin"},
      {{"Cookie: dm_session=forged"}, 303, "/signin"},
      {{std::string("X-API-Key: ") + kViewerKey}, 200, "<h2 id=\"hosts-h\">Hosts</h2>"},
      {{"X-API-Key: wrong"}, 401, "Unauthorized: Invalid API key\n"},
      {{std::string("X-API-Key: ") + kOperatorKey},
       403,
       "Forbidden: user operator lacks data:read for GET /fleet\n"},
  };
  for (const Case& c : cases) {
    CurlReply r = Get("/fleet", c.headers);
    SCOPED_TRACE(c.headers.empty() ? "no credentials" : c.headers[0]);
    EXPECT_EQ(r.status, c.status) << r.Describe();
    EXPECT_THAT(c.status == 303 ? r.Header("Location") : r.body, HasSubstr(c.has));
  }
  const std::string viewer = std::string("X-API-Key: ") + kViewerKey;
  CurlReply page = Get("/fleet", {viewer});
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.Header("Content-Security-Policy"), StartsWith("default-src 'none'"));
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  // The hostile card stays text.
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr(kEvil)));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr(kEvilAddr)));
  EXPECT_THAT(page.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(page.body, HasSubstr("<th scope=\"row\">broken</th><td data-label=\"Copies\" "
                                   "class=\"num\">0</td>"));
  EXPECT_THAT(page.body, HasSubstr("<th scope=\"row\">shared</th>"));
  // The host page links the fleet page.
  EXPECT_THAT(Get("/", {viewer}).body, HasSubstr("<a href=\"/fleet\">Fleet</a>"));

  // Redis gone: the page says so, with 503 like GET /v1/fleet.
  redis_->Stop();
  CurlReply down = Get("/fleet", {viewer});
  EXPECT_EQ(down.status, 503) << down.Describe();
  EXPECT_THAT(down.body, HasSubstr("The registry could not be read: "));
  EXPECT_EQ(Get("/v1/fleet", {viewer}).status, 503);
  StopDaemon(*daemon);
}

TEST_F(FleetPageTest, WithAuthenticationOffThePageFollowsTheApi) {
  struct Case {
    Env env;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"SKIFFLE_ALLOW_INSECURE_AUTH", "1"}, {"SKIFFLE_DEBUG", "1"}}, 200},
  };
  for (const Case& c : cases) {
    WriteHostConfig("mla", "http_listen: \"127.0.0.1:0\"\n");
    std::unique_ptr<Child> daemon = StartServingDaemon(
        {"--config", "mla.yaml", "--api-key", kAdminKey, "daemon"}, c.env, addr_);
    ASSERT_NE(daemon, nullptr);
    base_ = "http://" + addr_;
    CurlReply page = Get("/fleet");
    EXPECT_EQ(page.status, c.status) << page.Describe();
    EXPECT_EQ(Get("/v1/fleet").status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(page.body, "Unauthorized: Authentication disabled\n");
    } else {
      EXPECT_THAT(page.body, HasSubstr("<h2 id=\"hosts-h\">Hosts</h2>"));
    }
    StopDaemon(*daemon);
  }
}

constexpr char kFleetFacts[] = R"((() => {
  const hosts = {};
  for (const tr of document.querySelectorAll('#hosts tbody tr')) {
    const cell = label => tr.querySelector(`td[data-label="${label}"]`);
    const svg = cell('Disk').querySelector('svg');
    hosts[tr.querySelector('th').firstChild.textContent.trim()] = {
      stale: tr.classList.contains('stale'),
      card: cell('Card').textContent,
      datasets: cell('Datasets').textContent,
      held: cell('Held').textContent,
      version: cell('Version').textContent,
      http: cell('HTTP').textContent,
      href: cell('HTTP').querySelector('a')?.getAttribute('href') || null,
      bar: svg ? {role: svg.getAttribute('role'),
                  desc: svg.querySelector('desc').textContent,
                  rects: svg.querySelectorAll('rect').length} : null,
      words: cell('Disk').querySelector('.disk-words').textContent,
    };
  }
  const datasets = {};
  for (const tr of document.querySelectorAll('#fleet-datasets tbody tr')) {
    datasets[tr.querySelector('th').textContent] =
        [...tr.querySelectorAll('li')].map(li => li.textContent);
  }
  return {path: location.pathname, hosts, datasets, images: document.images.length,
          nav: [...document.querySelectorAll('nav a')].map(a => a.getAttribute('href'))};
})())";

TEST_F(FleetBrowserScene, FleetPageInChromium) {
  std::unique_ptr<Child> daemon = BuildFleet(AuthSection());
  ASSERT_NE(daemon, nullptr);
  Result<std::unique_ptr<Chromium>> browser = Chromium::Start(chromium_, Path("chromium"));
  ASSERT_TRUE(browser.ok()) << browser.error().message();
  Result<std::unique_ptr<BrowserTab>> opened = (*browser)->NewTab(1280, 800);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  BrowserTab& tab = **opened;
  auto eval = [&](const std::string& js) {
    Result<json> v = tab.Eval(js);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : json();
  };

  // Sign in on the way to the fleet page, then reach it from the host page.
  ASSERT_TRUE(tab.Navigate(base_ + "/fleet").ok());
  EXPECT_EQ(eval("location.pathname"), "/signin");
  const size_t signed_in = (*browser)->EventCount();
  ASSERT_TRUE(tab.RunAndWaitForLoad(std::string("document.getElementById('key').value = '") +
                                    kViewerKey +
                                    "'; document.querySelector('form[action=\"/signin\"]')"
                                    ".submit()")
                  .ok());
  EXPECT_EQ(eval("location.pathname"), "/");
  ASSERT_TRUE(
      tab.RunAndWaitForLoad("document.querySelector('nav a[href=\"/fleet\"]').click()").ok());

  const json facts = eval(kFleetFacts);
  EXPECT_EQ(facts["path"], "/fleet");
  EXPECT_EQ(facts["nav"], json::array({"/", "/fleet"}));
  EXPECT_EQ(facts["images"], 0) << "a host card became markup";
  const json& hosts = facts["hosts"];
  ASSERT_EQ(hosts.size(), 4u) << facts.dump(1);
  ASSERT_TRUE(hosts.contains("mla") && hosts.contains("mlb") && hosts.contains("mlc") &&
              hosts.contains(kEvil))
      << facts.dump(1);
  // The daemon's host: linked at the address it serves, fresh.
  EXPECT_EQ(hosts["mla"]["href"], "http://" + daemon_addr() + "/");
  EXPECT_FALSE(hosts["mla"]["stale"].get<bool>());
  EXPECT_EQ(hosts["mla"]["datasets"], "1");
  EXPECT_EQ(hosts["mla"]["held"], "1");
  EXPECT_THAT(hosts["mla"]["card"].get<std::string>(), ::testing::EndsWith(" s ago)"));
  EXPECT_THAT(hosts["mla"]["version"].get<std::string>(), ::testing::MatchesRegex("[0-9].*"));
  // A free-space bar per host with its words, the same in the text.
  for (const auto& [id, h] : hosts.items()) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(h["bar"].is_object());
    EXPECT_EQ(h["bar"]["role"], "img");
    EXPECT_EQ(h["bar"]["desc"], h["words"]);
    EXPECT_GE(h["bar"]["rects"].get<int>(), 2);
  }
  EXPECT_THAT(hosts["mlb"]["words"].get<std::string>(),
              ::testing::MatchesRegex("[0-9.]+ KiB used of a 1.00 GiB budget \\(0%\\); "
                                      "[0-9.]+ [GMT]iB free\\."));
  // CLI hosts serve nothing; the old card is marked.
  EXPECT_EQ(hosts["mlb"]["http"], "not serving");
  EXPECT_TRUE(hosts["mlb"]["href"].is_null());
  EXPECT_TRUE(hosts["mlc"]["stale"].get<bool>());
  EXPECT_THAT(hosts["mlc"]["card"].get<std::string>(),
              HasSubstr("(2 min ago) stale: no report for over 1 min"));
  // The hostile card: its address shown as text, never a link.
  EXPECT_EQ(hosts[kEvil]["http"], kEvilAddr);
  EXPECT_TRUE(hosts[kEvil]["href"].is_null());
  EXPECT_EQ(hosts[kEvil]["version"], kEvil);

  // Who holds what, with each copy's version; mlb's predates the NAS change.
  const json& datasets = facts["datasets"];
  ASSERT_TRUE(datasets.contains("shared") && datasets.contains("solo") && datasets.contains(kEvil))
      << facts.dump(1);
  ASSERT_EQ(datasets["shared"].size(), 2u) << facts.dump(1);
  EXPECT_THAT(datasets["shared"][0].get<std::string>(),
              ::testing::MatchesRegex("mla (files|contents):[0-9a-f]{8}"));
  EXPECT_THAT(datasets["shared"][1].get<std::string>(),
              ::testing::MatchesRegex("mlb (files|contents):[0-9a-f]{8} stale copy"));
  EXPECT_THAT(datasets["solo"],
              ::testing::ElementsAre(::testing::MatchesRegex("mlc (files|contents):[0-9a-f]{8}")));
  EXPECT_EQ(datasets[kEvil], json::array({kEvil}));

  ASSERT_NO_FATAL_FAILURE(Shoot(tab, "fleet-1280x800", 1280, 800));
  EXPECT_EQ(eval(kOverflow), "");
  ASSERT_TRUE(tab.SetViewport(390, 844).ok());
  ASSERT_TRUE(tab.Navigate(base_ + "/fleet").ok());
  EXPECT_EQ(eval(kOverflow), "");
  ASSERT_NO_FATAL_FAILURE(Shoot(tab, "fleet-390x844", 390, 844));
  // And back to the host page.
  ASSERT_TRUE(tab.RunAndWaitForLoad("document.querySelector('nav a[href=\"/\"]').click()").ok());
  EXPECT_EQ(eval("location.pathname"), "/");
  EXPECT_THAT(tab.Errors(signed_in), ::testing::IsEmpty());

  browser->reset();
  StopDaemon(*daemon);
}

}  // namespace
}  // namespace dm::testing_commands
