// The built daemon's HTTP server driven with curl: every route, status and
// permission case with authentication on and off, the start-up checks of
// `http_listen`, a fetch staged through the API, and that no request puts
// a key or its hash into the log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "auth/api_key.h"
#include "common/time.h"
#include "command_env.h"
#include "http_fixture/curl.h"
#include "proc_scan.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One key per kind of user.
constexpr char kAdminKey[] = "key-admin-0123456789";
constexpr char kViewerKey[] = "key-viewer-0123456789";        // data:read, metrics:read
constexpr char kEngineerKey[] = "key-engineer-0123456789";    // data:create/read/update/delete
constexpr char kScientistKey[] = "key-scientist-0123456789";  // data:read only

std::string AuthSection() {
  return "auth:\n  enabled: true\n  api_keys:\n" +
         ApiKeyEntry("admin", kAdminKey, "      admin: true\n") +
         ApiKeyEntry("viewer", kViewerKey, "      roles: [viewer]\n") +
         ApiKeyEntry("engineer", kEngineerKey, "      roles: [data_engineer]\n") +
         ApiKeyEntry("scientist", kScientistKey, "      roles: [data_scientist]\n");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HttpTest : public CommandEnv {
 protected:
  // Starts the daemon with `extra` configuration and an HTTP server on a
  // free loopback port; waits until it serves and catches the shutdown
  // signals. Sets base_ to "http://127.0.0.1:<port>".
  std::unique_ptr<Child> StartDaemon(const std::string& extra, const Env& env = {}) {
    WriteConfig("http_listen: \"127.0.0.1:0\"\n" + extra);
    // The daemon itself passes the authentication gate as the admin.
    std::string addr;
    std::unique_ptr<Child> child =
        StartServingDaemon({"--config", "c.yaml", "--api-key", kAdminKey, "daemon"}, env, addr);
    base_ = "http://" + addr;
    return child;
  }

  // Public for the fault table's steps.
 public:
  CurlReply Request(const std::string& method, const std::string& path, const std::string& key,
                    const std::optional<std::string>& body = std::nullopt) {
    CurlRequest r;
    r.method = method;
    r.url = base_ + path;
    if (!key.empty()) r.headers.push_back(std::string("X-API-Key: ") + key);
    r.body = body;
    // A POST or PUT always carries a length (curl sends none for a bare
    // -X POST).
    if ((method == "POST" || method == "PUT") && !r.body) r.body = "";
    return Curl(r);
  }

 protected:
  // Names directly in the ML data directory.
  std::vector<std::string> MlEntries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Path(kMlDir), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void StopDaemon(Child& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(seconds(30)), 0) << daemon.err();
  }

  std::string base_;
};

struct Case {
  std::string method;
  std::string path;
  std::string key;
  std::optional<std::string> body;
  int status;
  std::string body_has;  // a piece of the reply body
};

constexpr char kFetchBody[] = R"({"job": "j1", "datasets": ["absent-one"]})";

TEST_F(HttpTest, RoutesStatusesAndPermissionsWithAuthentication) {
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection());
  ASSERT_NE(daemon, nullptr);
  const std::string big(64 * 1024 + 1, ' ');
  std::string many = R"({"job": "j1", "datasets": [)";
  for (int i = 0; i < 40; ++i) many += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  many += "]}";

  const std::vector<Case> cases = {
      // Health: never authenticated.
      {"GET", "/healthz", "", {}, 200, R"("status":"ok")"},
      {"GET", "/healthz", "wrong", {}, 200, R"("redis":"ok")"},
      // Metrics: "metrics:read".
      {"GET", "/metrics", "", {}, 401, "Unauthorized: Missing API key in X-API-Key header\n"},
      {"GET", "/metrics", "wrong", {}, 401, "Unauthorized: Invalid API key\n"},
      {"GET",
       "/metrics",
       kScientistKey,
       {},
       403,
       "Forbidden: user scientist lacks metrics:read for GET /metrics\n"},
      {"GET",
       "/metrics",
       kEngineerKey,
       {},
       403,
       "Forbidden: user engineer lacks metrics:read for GET /metrics\n"},
      {"GET", "/metrics", kViewerKey, {}, 200, "# TYPE skiffle_lease_expirations_total counter"},
      {"GET", "/metrics", kAdminKey, {}, 200, "process_start_time_seconds"},
      // Datasets: "data:read".
      {"GET", "/v1/datasets", "", {}, 401, "Unauthorized: Missing API key"},
      {"GET", "/v1/datasets", kScientistKey, {}, 200, R"("datasets":[])"},
      {"GET", "/v1/datasets", kViewerKey, {}, 200, R"("datasets":[])"},
      // Transfers: the name rule first, then "data:read".
      {"GET", "/v1/transfers/a%2Fb", "", {}, 400, "job name contains invalid characters: a/b\n"},
      {"GET",
       "/v1/transfers/%2E%2E",
       kViewerKey,
       {},
       400,
       "job name contains path traversal: ..\n"},
      {"GET", "/v1/transfers/", kViewerKey, {}, 400, "job name cannot be empty\n"},
      {"GET", "/v1/transfers/never", "", {}, 401, "Unauthorized: Missing API key"},
      {"GET", "/v1/transfers/never", kViewerKey, {}, 404, "No transfer record for never\n"},
      // The fleet view: "data:read", names as the other routes take them.
      {"GET", "/v1/fleet", "", {}, 401, "Unauthorized: Missing API key"},
      {"GET", "/v1/fleet", kViewerKey, {}, 200, R"({"hosts":[)"},
      {"GET", "/v1/locate/never", "", {}, 401, "Unauthorized: Missing API key"},
      {"GET",
       "/v1/locate/never",
       kScientistKey,
       {},
       200,
       R"({"dataset":"never","hosts":[],"stale":[],"error":null})"},
      {"GET",
       "/v1/locate/a%2Fb",
       kViewerKey,
       {},
       400,
       "job name contains invalid characters: a/b\n"},
      // Fetch: "data:create", the body checked, the queue bounded.
      {"POST", "/v1/fetch", "", kFetchBody, 401, "Unauthorized: Missing API key"},
      {"POST", "/v1/fetch", kViewerKey, kFetchBody, 403,
       "Forbidden: user viewer lacks data:create for POST /v1/fetch\n"},
      {"POST", "/v1/fetch", kEngineerKey, "not json", 400, "request body must be a JSON object"},
      {"POST", "/v1/fetch", kEngineerKey, R"({"job": "j1", "datasets": []})", 400,
       "request body must be a JSON object"},
      {"POST", "/v1/fetch", kEngineerKey, R"({"job": "j1", "datasets": [7]})", 400,
       "request body must be a JSON object"},
      {"POST", "/v1/fetch", kEngineerKey, R"({"job": "a|b", "datasets": ["x"]})", 400,
       "job name contains invalid characters: a|b\n"},
      {"POST", "/v1/fetch", kEngineerKey, R"({"job": "j1", "datasets": ["ok", ".incoming"]})", 400,
       ".incoming is reserved for the ML data directory's own use\n"},
      {"POST", "/v1/fetch", kEngineerKey, R"({"job": "j1", "datasets": [".archive"]})", 400,
       ".archive is reserved for the ML data directory's own use\n"},
      {"POST", "/v1/fetch", kEngineerKey, R"({"job": "j1", "datasets": ["ok", "../up"]})", 400,
       "job name contains invalid characters: ../up\n"},
      {"POST", "/v1/fetch", kEngineerKey, big, 413, "Payload Too Large\n"},
      {"POST", "/v1/fetch", kEngineerKey, many, 429,
       "Too Many Requests: the fetch queue is full\n"},
      // Cleanup: "data:delete".
      {"POST",
       "/v1/cleanup",
       kViewerKey,
       {},
       403,
       "Forbidden: user viewer lacks data:delete for POST /v1/cleanup\n"},
      {"POST",
       "/v1/cleanup",
       kScientistKey,
       {},
       403,
       "Forbidden: user scientist lacks data:delete for POST /v1/cleanup\n"},
      {"POST", "/v1/cleanup", kAdminKey, {}, 200, R"("archived_count":0)"},
      {"POST", "/v1/cleanup", kEngineerKey, {}, 200, R"("archived_count":0)"},
      // Query parameters: only the ones a route takes, each once, and
      // before anything runs.
      {"POST",
       "/v1/cleanup?dryrun=1",
       kAdminKey,
       {},
       400,
       "Bad Request: unknown query parameter \"dryrun\"\n"},
      {"POST", "/v1/cleanup?dry-run=1", kAdminKey, {}, 400, "unknown query parameter"},
      {"POST", "/v1/cleanup?DRY_RUN=1", kAdminKey, {}, 400, "unknown query parameter"},
      {"POST",
       "/v1/cleanup?dry_run=0&dry_run=1",
       kAdminKey,
       {},
       400,
       "Bad Request: query parameter \"dry_run\" given more than once\n"},
      {"POST", "/v1/cleanup?dry_run=1&x", kAdminKey, {}, 400, "unknown query parameter \"x\""},
      {"POST", "/v1/cleanup?dry_run=true", kAdminKey, {}, 200, R"("dry_run":true)"},
      {"GET", "/healthz?verbose=1", "", {}, 400, "unknown query parameter"},
      {"GET", "/metrics?x=1", kAdminKey, {}, 400, "unknown query parameter"},
      {"GET", "/v1/datasets?all", kViewerKey, {}, 400, "unknown query parameter \"all\""},
      {"GET", "/v1/transfers/x?y=1", kViewerKey, {}, 400, "unknown query parameter"},
      {"GET", "/v1/fetches/x?y=1", kViewerKey, {}, 400, "unknown query parameter"},
      // The table itself.
      {"GET", "/nothing", "", {}, 404, "Not Found\n"},
      {"GET", "/v1/nothing", kAdminKey, {}, 404, "Not Found\n"},
      {"POST", "/healthz", "", {}, 405, "Method Not Allowed\n"},
      {"DELETE", "/metrics", kAdminKey, {}, 405, "Method Not Allowed\n"},
      {"GET", "/v1/fetch", kEngineerKey, {}, 405, "Method Not Allowed\n"},
      {"PUT", "/v1/transfers/x", kViewerKey, {}, 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    const std::string label = c.method + " " + c.path + " key=" + c.key;
    CurlReply r = Request(c.method, c.path, c.key, c.body);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.Describe();
    EXPECT_THAT(r.body, HasSubstr(c.body_has)) << label;
    if (c.status >= 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << label;
    } else {
      EXPECT_THAT(r.Header("Content-Type"), c.path == "/metrics"
                                                ? StartsWith("text/plain; version=0.0.4")
                                                : StartsWith("application/json"))
          << label;
    }
    if (c.status == 405) {
      EXPECT_NE(r.Header("Allow"), "") << label;
    }
  }
  // A chunked body over the limit is refused as well.
  CurlRequest chunked;
  chunked.method = "POST";
  chunked.url = base_ + "/v1/fetch";
  chunked.headers = {std::string("X-API-Key: ") + kEngineerKey};
  chunked.body = big;
  chunked.chunked = true;
  CurlReply r = Curl(chunked);
  EXPECT_EQ(r.status, 413) << r.Describe();

  // Nothing was fetched by any of the refused requests.
  EXPECT_THAT(MlEntries(), ::testing::IsEmpty());
  StopDaemon(*daemon);
  // No request put a key or its hash into the log.
  const std::string err = daemon->err();
  for (const char* key : {kAdminKey, kViewerKey, kEngineerKey, kScientistKey}) {
    EXPECT_THAT(err, ::testing::Not(HasSubstr(key)));
    EXPECT_THAT(err, ::testing::Not(HasSubstr(HashAPIKey(key))));
  }
}

TEST_F(HttpTest, WithoutAuthenticationOnlyMetricsAndHealthAreOpen) {
  struct Mode {
    std::string name;
    Env env;
    std::vector<Case> api;  // the /v1 routes
  };
  const std::string off = "Unauthorized: Authentication disabled\n";
  const std::vector<Mode> modes = {
      {"auth off",
       {},
       {{"GET", "/v1/datasets", "", {}, 401, off},
        {"GET", "/v1/transfers/x", "any", {}, 401, off},
        {"POST", "/v1/fetch", "", kFetchBody, 401, off},
        {"POST", "/v1/cleanup", "", {}, 401, off}}},
      // The development bypass passes the default user, an administrator.
      {"insecure bypass",
       {{"SKIFFLE_ALLOW_INSECURE_AUTH", "1"}, {"SKIFFLE_DEBUG", "1"}},
       {{"GET", "/v1/datasets", "", {}, 200, R"("datasets":[])"},
        {"GET", "/v1/transfers/x", "any", {}, 404, "No transfer record for x\n"},
        {"POST", "/v1/cleanup", "", {}, 200, R"("archived_count":0)"}}},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    std::unique_ptr<Child> daemon = StartDaemon("", m.env);
    ASSERT_NE(daemon, nullptr);
    std::vector<Case> cases = {
        {"GET", "/healthz", "", {}, 200, R"("last_cleanup":null)"},
        {"GET", "/metrics", "", {}, 200, "skiffle_queue_depth 0"},
        {"GET", "/metrics", "any", {}, 200, "process_resident_memory_bytes"},
        {"GET", "/v1/transfers/a*b", "", {}, 400, "job name contains invalid characters: a*b\n"},
    };
    cases.insert(cases.end(), m.api.begin(), m.api.end());
    for (const Case& c : cases) {
      const std::string label = c.method + " " + c.path;
      CurlReply r = Request(c.method, c.path, c.key, c.body);
      EXPECT_EQ(r.status, c.status) << label << "\n" << r.Describe();
      EXPECT_THAT(r.body, HasSubstr(c.body_has)) << label;
    }
    StopDaemon(*daemon);
    EXPECT_THAT(MlEntries(), ::testing::IsEmpty());
    if (!m.env.empty()) {
      EXPECT_THAT(daemon->err(), HasSubstr("WARNING: Insecure authentication bypass enabled"));
    }
  }
}

TEST_F(HttpTest, ListenAddressChecksAtStartUp) {
  Listener taken;
  struct StartCase {
    std::string extra;
    std::string line;  // the one plain log line
  };
  const std::vector<StartCase> cases = {
      {"http_listen: \"0.0.0.0:0\"\n",
       "Failed to start HTTP server: refusing to serve HTTP on 0.0.0.0:0 without "
       "authentication: it is not a loopback address (listen on 127.0.0.1 or ::1, or set "
       "auth.enabled)"},
      {"http_listen: \":9464\"\n",
       "Failed to start HTTP server: refusing to serve HTTP on :9464 without authentication: it "
       "is not a loopback address (listen on 127.0.0.1 or ::1, or set auth.enabled)"},
      {"http_listen: \"127.0.0.1\"\n",
       "Invalid configuration: invalid HTTP listen address: address 127.0.0.1: missing port in "
       "address"},
      {"http_listen: \"" + taken.addr() + "\"\n",
       "Failed to start HTTP server: failed to listen on " + taken.addr() +
           ": Address already in use"},
  };
  for (const StartCase& c : cases) {
    WriteConfig(c.extra);
    RunResult r = Run({"--config", "c.yaml", "daemon"});
    EXPECT_EQ(r.status, 1) << c.extra << Describe(r);
    std::vector<std::string> lines = PlainLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << Describe(r);
    EXPECT_EQ(lines[0], c.line);
  }
  // With authentication on, any interface will do.
  WriteConfig("http_listen: \"0.0.0.0:0\"\n" + AuthSection());
  std::unique_ptr<Child> daemon = Start({"--config", "c.yaml", "--api-key", kAdminKey, "daemon"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForStderr("cleanup configuration", seconds(30))) << daemon->err();
  ASSERT_TRUE(daemon->WaitUntilCatching({SIGINT, SIGTERM}, seconds(30)));
  std::vector<ojson> serving = RecordsWith(Records(daemon->err()), "serving HTTP");
  ASSERT_EQ(serving.size(), 1u) << daemon->err();
  EXPECT_THAT(serving[0]["addr"].get<std::string>(), StartsWith("0.0.0.0:"));
  StopDaemon(*daemon);
  // The other commands do not care where the daemon would listen.
  WriteConfig("http_listen: \"0.0.0.0:0\"\n");
  RunResult list = Run({"--config", "c.yaml", "list"});
  EXPECT_EQ(list.status, 0) << Describe(list);
}

TEST_F(HttpTest, FetchThroughTheApi) {
  MakeNasDataset("ds1", 300000);
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection());
  ASSERT_NE(daemon, nullptr);
  CurlReply r = Request("POST", "/v1/fetch", kEngineerKey,
                        R"({"job": "train-7", "datasets": ["ds1", "ds1", "missing"]})");
  ASSERT_EQ(r.status, 202) << r.Describe();
  ojson accepted = ojson::parse(r.body);
  EXPECT_EQ(accepted["job"], "train-7");
  EXPECT_EQ(accepted["accepted"], ojson::parse(R"(["ds1", "missing"])")) << r.body;
  ASSERT_EQ(accepted["fetches"].size(), 2u) << r.body;
  std::map<std::string, std::string> ids;  // dataset -> id
  for (const ojson& f : accepted["fetches"]) {
    ids[f["dataset"].get<std::string>()] = f["id"].get<std::string>();
    EXPECT_EQ(f["location"], "/v1/fetches/" + f["id"].get<std::string>());
  }
  EXPECT_EQ(r.Header("Location"), "/v1/fetches/" + ids["ds1"]);

  // The transfer record shows the copy through to its end.
  ojson record;
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    CurlReply t = Request("GET", "/v1/transfers/ds1", kViewerKey);
    if (t.status == 200) {
      record = ojson::parse(t.body);
      if (record.value("status", "") == "completed") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(record.value("status", ""), "completed") << record.dump();
  EXPECT_EQ(record["name"], "ds1");
  EXPECT_EQ(record["job_name"], "train-7");
  // The size as the NAS measures it (the file and its directory).
  const int64_t size = record["size_bytes"].get<int64_t>();
  EXPECT_GE(size, 300000);
  // Times in RFC 3339, as everywhere in the API.
  EXPECT_THAT(record["started_at"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"))
      << record.dump();
  EXPECT_TRUE(record["duration_seconds"].is_number()) << record.dump();
  EXPECT_EQ(ReadFile(Path(std::string(kMlDir) + "/ds1/part-0")),
            ReadFile(Path(std::string(kNasDir) + "/ds1/part-0")));
  ASSERT_TRUE(daemon->WaitForStderr("failed to fetch dataset", seconds(60))) << daemon->err();

  // The listing and the metrics show it.
  CurlReply list = Request("GET", "/v1/datasets", kViewerKey);
  ASSERT_EQ(list.status, 200) << list.Describe();
  ojson doc = ojson::parse(list.body);
  ASSERT_EQ(doc["datasets"].size(), 1u) << list.body;
  EXPECT_EQ(doc["datasets"][0]["name"], "ds1");
  EXPECT_EQ(doc["datasets"][0]["size_bytes"], size);
  // Each fetch can be followed to its end, in memory and in Redis.
  struct Followed {
    std::string dataset;
    std::string state;
    bool has_error;
  };
  for (const Followed& f :
       {Followed{"ds1", "copied", false}, Followed{"missing", "failed", true}}) {
    ojson doc;
    const auto bound = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < bound) {
      CurlReply g = Request("GET", "/v1/fetches/" + ids[f.dataset], kViewerKey);
      ASSERT_EQ(g.status, 200) << g.Describe();
      doc = ojson::parse(g.body);
      if (doc["state"] != "queued" && doc["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(doc["state"], f.state) << doc.dump();
    EXPECT_EQ(doc["dataset"], f.dataset);
    EXPECT_EQ(doc["job"], "train-7");
    EXPECT_GE(doc["attempts"].get<int>(), 1) << doc.dump();
    EXPECT_EQ(doc["error"].is_string(), f.has_error) << doc.dump();
    for (const char* t : {"queued_at", "started_at", "ended_at"}) {
      EXPECT_THAT(doc[t].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-.*T.*")) << t;
    }
    Result<std::string> state = redis_->RawCommand({"HGET", "ml:fetch:" + ids[f.dataset], "state"});
    EXPECT_TRUE(state.ok() && *state == f.state) << (state.ok() ? *state : "error");
    Result<std::string> ttl = redis_->RawCommand({"TTL", "ml:fetch:" + ids[f.dataset]});
    EXPECT_TRUE(ttl.ok() && ttl->size() > 1 && (*ttl)[0] == ':' && (*ttl)[1] != '-')
        << (ttl.ok() ? *ttl : "");
  }
  EXPECT_EQ(Request("GET", "/v1/fetches/0123456789abcdef0123456789abcdef", kViewerKey).status, 404);
  CurlReply metrics = Request("GET", "/metrics", kViewerKey);
  EXPECT_THAT(metrics.body, HasSubstr("skiffle_fetches_total{outcome=\"copied\"} 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("skiffle_fetches_total{outcome=\"failed\"} 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("skiffle_transfers_total{outcome=\"completed\"} 1\n"));
  EXPECT_THAT(metrics.body,
              HasSubstr("skiffle_transferred_bytes_total " + std::to_string(size) + "\n"));

  // The fleet view has the copy, and the daemon's record (written at start
  // and every 30 s) its address.
  CurlReply located = Request("GET", "/v1/locate/ds1", kViewerKey);
  ASSERT_EQ(located.status, 200) << located.Describe();
  EXPECT_EQ(ojson::parse(located.body)["hosts"].size(), 1u) << located.body;
  ojson host;
  for (auto until = std::chrono::steady_clock::now() + seconds(30);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    CurlReply fleet = Request("GET", "/v1/fleet", kViewerKey);
    ASSERT_EQ(fleet.status, 200) << fleet.Describe();
    ojson hosts = ojson::parse(fleet.body)["hosts"];
    if (hosts.size() == 1 && hosts[0]["http_addr"].is_string()) {
      host = hosts[0];
      break;
    }
  }
  EXPECT_EQ(host.value("host_id", ""), ojson::parse(located.body)["hosts"][0]) << host.dump();
  EXPECT_THAT(host.value("http_addr", ""), StartsWith("127.0.0.1:")) << host.dump();
  StopDaemon(*daemon);
  EXPECT_THAT(MlEntries(), ::testing::ElementsAre(".incoming", "ds1"));
}

// A fetch through the API is told to the fleet as soon as it completes,
// not at the daemon's next periodic report (30 s after the first): the
// host's record counts the new copy, and its locations agree with its disk
// again (a location the disk does not back is dropped).
TEST_F(HttpTest, AnApiFetchIsReportedToTheFleetAtOnce) {
  MakeNasDataset("ds1", 300000);
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection() + "host_id: api-host\n");
  ASSERT_NE(daemon, nullptr);
  auto field = [&](const char* name) {
    Result<std::string> v = redis_->RawCommand({"HGET", "ml:host:api-host", name});
    return v.ok() && *v != "(nil)" ? *v : std::string();
  };
  // The report at start.
  const auto started_until = std::chrono::steady_clock::now() + seconds(30);
  while (field("datasets").empty() && std::chrono::steady_clock::now() < started_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(field("datasets"), "0");
  Result<Time> first = ParseRFC3339(field("last_seen"));
  ASSERT_TRUE(first.ok()) << field("last_seen");
  ASSERT_EQ(redis_->RawCommand({"SADD", "ml:locations:gone", "api-host"}).value(), ":1");

  CurlReply r = Request("POST", "/v1/fetch", kEngineerKey, R"({"job": "j", "datasets": ["ds1"]})");
  ASSERT_EQ(r.status, 202) << r.Describe();
  const std::string id = ojson::parse(r.body)["fetches"][0]["id"].get<std::string>();
  std::string state;
  const auto fetch_until = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < fetch_until) {
    state = ojson::parse(Request("GET", "/v1/fetches/" + id, kViewerKey).body).value("state", "");
    if (state != "queued" && state != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(state, "copied");

  const auto report_until = std::chrono::steady_clock::now() + seconds(60);
  while ((field("datasets") != "1" ||
          redis_->RawCommand({"SISMEMBER", "ml:locations:gone", "api-host"}).value() != ":0") &&
         std::chrono::steady_clock::now() < report_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(field("datasets"), "1");
  EXPECT_EQ(redis_->RawCommand({"SISMEMBER", "ml:locations:gone", "api-host"}).value(), ":0");
  EXPECT_EQ(redis_->RawCommand({"SISMEMBER", "ml:locations:ds1", "api-host"}).value(), ":1");
  Result<Time> reported = ParseRFC3339(field("last_seen"));
  ASSERT_TRUE(reported.ok()) << field("last_seen");
  // Well before the periodic report, which comes 30 s after the first.
  EXPECT_LT(*reported - *first, std::chrono::seconds(25))
      << "the copy reached the registry with the periodic report only";
  StopDaemon(*daemon);
}

TEST_F(HttpTest, HealthFollowsTheLastCleanup) {
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection());
  ASSERT_NE(daemon, nullptr);
  struct Step {
    bool ml_dir_present;
    int cleanup_status;
    int health_status;
    std::string health_has;
  };
  const std::vector<Step> steps = {
      {true, 200, 200, R"("status":"ok","redis":"ok","last_cleanup":{"at":")"},
      // The listing fails: so does the cleanup, and the health says so.
      {false, 500, 503, R"("status":"unavailable","reason":"the last cleanup failed")"},
      // The next cleanup that succeeds clears it.
      {true, 200, 200, R"("ok":true)"},
  };
  for (const Step& s : steps) {
    if (s.ml_dir_present) {
      fs::create_directories(Path(kMlDir));
    } else {
      fs::remove_all(Path(kMlDir));
    }
    CurlReply c = Request("POST", "/v1/cleanup", kEngineerKey);
    EXPECT_EQ(c.status, s.cleanup_status) << c.Describe();
    CurlReply h = Request("GET", "/healthz", "");
    EXPECT_EQ(h.status, s.health_status) << h.Describe();
    EXPECT_THAT(h.body, HasSubstr(s.health_has));
    // An unauthenticated caller learns nothing about the paths.
    EXPECT_THAT(h.body, ::testing::Not(HasSubstr(kMlDir)));
  }
  StopDaemon(*daemon);
}

// The files under `root` with their contents.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
  }
  return out;
}

// The cleanup through the API: the dry run moves nothing and names what
// the real run then archives, whole, in the archive.
TEST_F(HttpTest, CleanupPreviewThenRun) {
  std::unique_ptr<Child> daemon = StartDaemon(AuthSection());
  ASSERT_NE(daemon, nullptr);
  WriteFile(std::string(kMlDir) + "/stale/part-0", std::string(5000, 's'), 0644);
  WriteFile(std::string(kMlDir) + "/fresh/part-0", std::string(10, 'f'), 0644);
  // The record says "stale" was last used years ago.
  Result<std::string> set = redis_->RawCommand(
      {"SET", "ml:dataset:stale",
       R"({"name":"stale","size_bytes":5000,"location":"ml","last_access":"2020-01-01T00:00:00Z"})"});
  ASSERT_TRUE(set.ok() && *set == "+OK");
  const auto before = Tree(Path(kMlDir));

  CurlReply bad = Request("POST", "/v1/cleanup?dry_run=yes", kEngineerKey);
  EXPECT_EQ(bad.status, 400) << bad.Describe();
  EXPECT_EQ(bad.body, "invalid dry_run value \"yes\" (use 1, 0, true or false)\n");

  CurlReply preview = Request("POST", "/v1/cleanup?dry_run=1", kEngineerKey);
  ASSERT_EQ(preview.status, 200) << preview.Describe();
  ojson planned = ojson::parse(preview.body);
  ASSERT_EQ(planned["archived"].size(), 1u) << preview.body;
  EXPECT_EQ(planned["archived"][0]["name"], "stale");
  EXPECT_EQ(planned["archived"][0]["reason"], "max_age");
  EXPECT_EQ(Tree(Path(kMlDir)), before) << "the dry run moved something";
  Result<std::string> exists = redis_->RawCommand({"EXISTS", "ml:dataset:stale"});
  EXPECT_TRUE(exists.ok() && *exists == ":1");

  CurlReply run = Request("POST", "/v1/cleanup?dry_run=0", kEngineerKey);
  ASSERT_EQ(run.status, 200) << run.Describe();
  ojson done = ojson::parse(run.body);
  ASSERT_EQ(done["archived"].size(), 1u) << run.body;
  // The destination as the daemon sees it, relative to its working
  // directory.
  std::string destination = done["archived"][0]["destination"].get<std::string>();
  if (destination[0] != '/') destination = Path(destination);
  EXPECT_TRUE(ReadFile(destination + "/part-0") == std::string(5000, 's')) << destination;
  EXPECT_FALSE(fs::exists(Path(std::string(kMlDir) + "/stale")));
  EXPECT_EQ(ReadFile(Path(std::string(kMlDir) + "/fresh/part-0")), std::string(10, 'f'));
  StopDaemon(*daemon);
}

// Fetches through the API that meet a fault: whatever happens, the dataset
// path is absent or byte-identical to the NAS copy, the NAS is unchanged,
// no process is left behind, and the daemon's exit status says it shut
// down in order.
TEST_F(HttpTest, FetchFaultsKeepTheInvariants) {
  struct Fault {
    std::string name;
    std::string dataset;
    size_t bytes;  // 0: the dataset is not on the NAS
    // Between the 202 and the shutdown signal.
    std::function<void(HttpTest&, Child&)> during;
  };
  const std::vector<Fault> faults = {
      {"shutdown during the copy", "big", 16u << 20, [](HttpTest&, Child&) {}},
      {"not on the NAS", "nowhere", 0,
       [](HttpTest&, Child& d) {
         EXPECT_TRUE(d.WaitForStderr("failed to fetch dataset", seconds(60))) << d.err();
       }},
      {"redis gone", "orphan", 1u << 20,
       [](HttpTest& t, Child&) {
         // Bookkeeping fails, the copy does not; the health says so.
         CurlReply h;
         const auto until = std::chrono::steady_clock::now() + seconds(60);
         do {
           h = t.Request("GET", "/healthz", "");
         } while (h.status != 503 && std::chrono::steady_clock::now() < until);
         EXPECT_EQ(h.status, 503) << h.Describe();
         EXPECT_THAT(h.body, HasSubstr(R"("reason":"redis did not answer PING within 1s")"));
         CurlReply t2 = t.Request("GET", "/v1/transfers/orphan", kViewerKey);
         EXPECT_EQ(t2.status, 503) << t2.Describe();
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    if (f.bytes > 0) MakeNasDataset(f.dataset, f.bytes);
    const std::map<std::string, std::string> nas_before = Tree(Path(kNasDir));
    std::unique_ptr<Child> daemon = StartDaemon(AuthSection());
    ASSERT_NE(daemon, nullptr);
    if (f.name == "redis gone") redis_->Kill();
    CurlReply r = Request("POST", "/v1/fetch", kEngineerKey,
                          R"({"job": "j", "datasets": [")" + f.dataset + R"("]})");
    EXPECT_EQ(r.status, 202) << r.Describe();
    f.during(*this, *daemon);
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(seconds(60)), 0) << daemon->err();

    const std::string ml_path = Path(std::string(kMlDir) + "/" + f.dataset);
    if (fs::exists(ml_path)) {
      EXPECT_EQ(Tree(ml_path), Tree(Path(std::string(kNasDir) + "/" + f.dataset)));
    }
    if (f.bytes == 0) {
      EXPECT_FALSE(fs::exists(ml_path));
    }
    EXPECT_EQ(Tree(Path(kNasDir)), nas_before);
    EXPECT_THAT(ProcessesUsing(dir_), ::testing::IsEmpty());
    if (!redis_->running()) {
      ASSERT_TRUE(redis_->Restart().ok());
    }
  }
}

// SIGTERM with API fetches queued: the daemon ends promptly with status 0,
// and every accepted fetch has an ending in its record (cancelled when it
// never ran); none is left queued or running, nothing is half moved.
TEST_F(HttpTest, QueuedFetchesEndCancelledAtShutdown) {
  std::string body = R"({"job": "j", "datasets": ["big")";
  MakeNasDataset("big", 16u << 20);
  for (int i = 0; i < 20; ++i) {
    MakeNasDataset("q" + std::to_string(i), 1000);
    body += ",\"q" + std::to_string(i) + "\"";
  }
  body += "]}";
  std::unique_ptr<Child> daemon = StartDaemon("http_fetch_workers: 1\n" + AuthSection());
  ASSERT_NE(daemon, nullptr);
  CurlReply r = Request("POST", "/v1/fetch", kEngineerKey, body);
  ASSERT_EQ(r.status, 202) << r.Describe();
  const ojson accepted = ojson::parse(r.body);
  ASSERT_EQ(accepted["fetches"].size(), 21u) << r.body;
  const auto t0 = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(seconds(30)), 0) << daemon->err();
  // Generous for a loaded machine; the hostile-client table prints the figure.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));

  int cancelled = 0;
  for (const ojson& f : accepted["fetches"]) {
    const std::string key = "ml:fetch:" + f["id"].get<std::string>();
    Result<std::string> state = redis_->RawCommand({"HGET", key, "state"});
    ASSERT_TRUE(state.ok()) << key;
    EXPECT_THAT(*state, ::testing::AnyOf("copied", "present", "failed", "cancelled")) << key;
    Result<std::string> ended = redis_->RawCommand({"HGET", key, "ended_at"});
    EXPECT_TRUE(ended.ok() && ended->size() > 10) << key;
    if (*state == "cancelled") ++cancelled;
    const std::string name = f["dataset"].get<std::string>();
    const std::string ml_path = Path(std::string(kMlDir) + "/" + name);
    if (fs::exists(ml_path)) {
      EXPECT_EQ(Tree(ml_path), Tree(Path(std::string(kNasDir) + "/" + name))) << name;
    }
  }
  // One worker, twenty behind a 16 MB copy: most never ran.
  EXPECT_GT(cancelled, 0);
  EXPECT_THAT(ProcessesUsing(dir_), ::testing::IsEmpty());

  // With Redis gone the records cannot be written, and that holds up
  // nothing: the shutdown is as prompt.
  fs::remove_all(Path(kMlDir));
  fs::create_directories(Path(kMlDir));
  daemon = StartDaemon("http_fetch_workers: 1\n" + AuthSection());
  ASSERT_NE(daemon, nullptr);
  ASSERT_EQ(Request("POST", "/v1/fetch", kEngineerKey, body).status, 202);
  redis_->Kill();
  const auto t1 = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(seconds(30)), 0) << daemon->err();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, seconds(5));
  EXPECT_THAT(ProcessesUsing(dir_), ::testing::IsEmpty());
  ASSERT_TRUE(redis_->Restart().ok());
}

}  // namespace
}  // namespace dm::testing_commands
