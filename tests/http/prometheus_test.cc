// A real Prometheus server scraping the daemon's HTTP server every second:
// after a reclamation pass that reclaims two planted tasks, its query API
// answers 2 for skiffle_lease_expirations_total; and one scrape passes
// `promtool check metrics`.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/http/daemon_http.h"
#include "core/data_manager.h"
#include "exec/local_executor.h"
#include "http_fixture/curl.h"
#include "http_fixture/prometheus_server.h"
#include "queue/task.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs the daemon's HTTP server in this process over a private Redis and two local directories,
// with LocalExecutor on both the ML and the NAS side. Tests plant task records straight into
// Redis, run a reclamation pass through queue_, and read the effect back over HTTP.
class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dm-prom-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and dir_
    // is taken only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/ml");
    fs::create_directories(dir_ + "/nas");
    auto server = RedisServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    redis_ = std::move(*server);

    config_.MLDataDir = dir_ + "/ml";
    config_.NASDataDir = dir_ + "/nas";
    config_.RedisAddr = redis_->addr();
    config_.MaxAgeHours = 24;
    config_.MaxSizeGB = 100;
    config_.CleanupInterval = 60;
    // Port 0 lets the kernel pick a free port; the tests read the real one from http_->address().
    config_.HTTPListen = "127.0.0.1:0";
    config_.HTTPFetchWorkers = 1;

    QueueConfig qc;
    qc.RedisAddr = redis_->addr();
    qc.ReclaimInterval = std::chrono::hours(1);  // passes run only when the test says
    Result<std::unique_ptr<TaskQueue>> queue = NewTaskQueue(qc);
    ASSERT_TRUE(queue.ok()) << queue.error().message();
    // Ownership of the queue moves into the manager below, so this plain pointer is valid only
    // while manager_ lives.
    queue_ = queue->get();
    DataManagerParts parts;
    parts.ml = std::make_unique<LocalExecutor>();
    parts.nas = std::make_unique<LocalExecutor>();
    parts.queue = std::move(*queue);
    manager_ = NewDataManagerFromParts(config_, std::move(parts));
    Result<std::unique_ptr<DaemonHTTP>> http = DaemonHTTP::Start(*manager_);
    ASSERT_TRUE(http.ok()) << http.error().message();
    http_ = std::move(*http);
  }

  // The HTTP server was started on *manager_, so it stops before the manager closes. The null
  // checks matter because TearDown also runs after a failed ASSERT in SetUp, when either may not
  // exist yet.
  void TearDown() override {
    if (http_) http_->Stop();
    if (manager_) manager_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A running task whose worker lease ran out a minute ago.
  void PlantExpiredTask(const std::string& id) {
    Task t;
    t.id = id;
    t.job_name = "job-" + id;
    t.status = "running";
    t.priority = 5;
    t.created_at = Clock::Real().Now() - std::chrono::hours(1);
    t.leased_by = "w-" + id;
    t.lease_expiry = Clock::Real().Now() - std::chrono::minutes(1);
    t.max_retries = 3;
    Result<std::string> json = EncodeTask(t);
    ASSERT_TRUE(json.ok());
    // The record goes in behind the queue's back, so no enqueue or lease call adds to the counters
    // the test reads. RawCommand hands back the status reply with its leading plus sign.
    Result<std::string> set = redis_->RawCommand({"SET", "ml:task:" + id, *json});
    ASSERT_TRUE(set.ok() && *set == "+OK");
  }

  std::string dir_;
  // Members are destroyed in reverse order: http_, then manager_ with the queue, and Redis last,
  // after its users.
  std::unique_ptr<RedisServer> redis_;
  DataConfig config_;
  TaskQueue* queue_ = nullptr;
  std::unique_ptr<DataManager> manager_;
  std::unique_ptr<DaemonHTTP> http_;
};

TEST_F(PrometheusTest, ScrapedLeaseExpirationsAfterAReclamationPass) {
  auto prom = PrometheusServer::Start(http_->address());
  ASSERT_TRUE(prom.ok()) << prom.error().message();

  // The target is scraped before anything happened.
  auto wait_for = [&](const std::string& query, double want) {
    // Holds the latest answer, so a timeout returns what was really seen and the failure message
    // shows it. A failed query leaves it unchanged and is tried again.
    std::optional<double> last;
    const auto until = std::chrono::steady_clock::now() + seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      Result<std::optional<double>> v = (*prom)->QueryValue(query);
      if (v.ok()) last = *v;
      if (last && *last == want) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last;
  };
  // Prometheus itself sets up to 1 when a scrape succeeds, so this proves the target is reached.
  // The zero read next is the baseline that ties the later 2 to this pass.
  EXPECT_EQ(wait_for("up{job=\"data_manager\"}", 1), std::optional<double>(1)) << (*prom)->Log();
  EXPECT_EQ(wait_for("skiffle_lease_expirations_total", 0), std::optional<double>(0));

  PlantExpiredTask("t1");
  PlantExpiredTask("t2");
  ASSERT_TRUE(queue_->ReclaimExpiredLeases().ok());
  EXPECT_EQ(wait_for("skiffle_lease_expirations_total", 2), std::optional<double>(2))
      << (*prom)->Log();
  // Both reclaimed tasks went back to the queue. Each value gets its own wait.
  EXPECT_EQ(wait_for("skiffle_tasks_queued_total", 2), std::optional<double>(2));
  // The pass itself: one observation, the two task keys walked.
  EXPECT_EQ(wait_for("skiffle_reclaim_pass_duration_seconds_count", 1), std::optional<double>(1));
  EXPECT_EQ(wait_for("skiffle_reclaim_keys_walked_total", 2), std::optional<double>(2));
}

TEST_F(PrometheusTest, OneScrapePassesPromtool) {
  CurlRequest r;
  r.url = "http://" + http_->address() + "/metrics";
  CurlReply scrape = Curl(r);
  ASSERT_EQ(scrape.status, 200) << scrape.Describe();
  const std::string path = dir_ + "/scrape.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(path, std::ios::binary) << scrape.body;
  const std::string command =
      "promtool check metrics < '" + path + "' > '" + dir_ + "/promtool.out' 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(dir_ + "/promtool.out");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // system returns a wait status, not an exit code. If the shell cannot find promtool it exits
  // with 127, and the test fails with the shell's message in out.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\n" << scrape.body;

  // The process metrics describe this process: started within the last
  // hour, not in the future; some memory resident.
  auto value = [&](const std::string& name) {
    // The leading newline and trailing space match only a sample line without labels, not the HELP
    // and TYPE lines or a longer name. The 2 skips those two characters: process_open_fds has 16,
    // so its number starts at at + 18. A missing metric also yields -1, which fails the lower
    // bounds below.
    size_t at = scrape.body.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? -1.0 : std::stod(scrape.body.substr(at + name.size() + 2));
  };
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = value("process_start_time_seconds");
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_open_fds"), 2);
}

}  // namespace
}  // namespace dm
