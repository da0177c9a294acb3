// Following a Sentinel-managed master through a failover, against a real
// master, replica and three sentinels: the lease reclamation carries on
// on the new master after the old one is killed, a fetch keeps its
// records when the master moves under it, and start-up without a
// reachable master names every sentinel it asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/manual_clock.h"
#include "core/data_manager.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "queue/task.h"
#include "queue/task_queue.h"
#include "redis/redis_client.h"
#include "redis_fixture/sentinel_cluster.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

constexpr milliseconds kBound{60000};  // generous: the machine is shared

const Time kPassTime = Time(seconds(1700000000));

// A task a worker leased and whose lease ran out before kPassTime.
std::string ExpiredTask(const std::string& id) {
  Task t;
  t.id = id;
  t.job_name = "job-" + id;
  t.status = "running";
  t.priority = 5;
  t.created_at = kPassTime - std::chrono::hours(1);
  t.leased_by = "w1";
  t.lease_expiry = kPassTime - std::chrono::minutes(1);
  t.max_retries = 3;
  return *EncodeTask(t);
}

// The status of the stored task `id` on a node ("" when missing).
std::string TaskStatus(RedisServer& node, const std::string& id) {
  Result<std::string> text = node.RawCommand({"GET", "ml:task:" + id});
  if (!text.ok() || *text == "(nil)") return "";
  Result<Task> t = DecodeTask(*text);
  return t.ok() ? t->status : "undecodable";
}

// Waits until `probe` holds, polling; false when `bound` passes.
bool Eventually(const std::function<bool()>& probe, milliseconds bound = kBound) {
  const auto deadline = SteadyClock::now() + bound;
  while (!probe()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The connections of this program's pool on a node: plain clients without
// a name (sentinels name theirs, replication links carry flags M or S),
// leaving out the CLIENT LIST that asks.
int PoolConnectionsOn(RedisServer& node) {
  Result<std::string> list = node.RawCommand({"CLIENT", "LIST"});
  if (!list.ok()) return -1;
  int n = 0;
  size_t pos = 0;
  while (pos < list->size()) {
    size_t nl = list->find('\n', pos);
    std::string line = list->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.find(" name= ") != std::string::npos && line.find(" flags=N ") != std::string::npos &&
        line.find("cmd=client|list") == std::string::npos) {
      ++n;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return n;
}

long Ms(SteadyClock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

QueueConfig SentinelQueueConfig(const SentinelCluster& cluster) {
  QueueConfig qc;
  qc.RedisSentinels = cluster.sentinel_addrs();
  qc.RedisMasterName = cluster.master_name();
  return qc;
}

TEST(SentinelFailoverTest, ReclamationPassesGoOnOnTheNewMasterAfterTheOldIsKilled) {
  auto cluster = SentinelCluster::Start();
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  SentinelCluster& c = **cluster;
  auto events = SentinelEvents::Subscribe(c.sentinel(1).port(), {"+odown", "+switch-master"});
  ASSERT_TRUE(events.ok()) << events.error().message();

  ManualClock clock{kPassTime};
  QueueConfig qc = SentinelQueueConfig(c);
  qc.ReclaimInterval = milliseconds(100);
  qc.MetricsFlushInterval = std::chrono::hours(1);
  qc.clock = &clock;
  auto queue = NewTaskQueue(qc);
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  RedisClient& client = *(*queue)->GetRedisClient();
  EXPECT_EQ(client.current_addr(), c.node(0).addr());

  // The passes run against the first master.
  ASSERT_EQ(c.node(0).RawCommand({"SET", "ml:task:before", ExpiredTask("before")}).value(), "+OK");
  ASSERT_TRUE(Eventually([&] { return TaskStatus(c.node(0), "before") == "queued"; }));

  const auto killed = SteadyClock::now();
  c.node(0).Kill();
  // Commands fail while no master is to be found, then reach the new one.
  ASSERT_TRUE(Eventually([&] {
    return client.Ping(Context::Background()).ok() && client.current_addr() == c.node(1).addr();
  })) << client.current_addr();
  const auto first_success = SteadyClock::now();
  auto switched = (*events)->WaitFor("+switch-master", c.master_name(), kBound);
  ASSERT_TRUE(switched.ok()) << switched.error().message();
  auto odown = (*events)->WaitFor("+odown", "master " + c.master_name(), milliseconds(0));
  ASSERT_TRUE(c.WaitForMaster(c.node(1).addr(), kBound).ok());

  // Tasks planted on the new master are reclaimed by the next passes.
  const std::vector<std::string> planted = {"after-1", "after-2", "after-3"};
  for (const std::string& id : planted) {
    ASSERT_EQ(c.node(1).RawCommand({"SET", "ml:task:" + id, ExpiredTask(id)}).value(), "+OK");
  }
  for (const std::string& id : planted) {
    EXPECT_TRUE(Eventually([&] { return TaskStatus(c.node(1), id) == "queued"; })) << id;
  }
  EXPECT_EQ(c.node(1).RawCommand({"ZCARD", "ml:queue"}).value(), ":4");
  EXPECT_EQ(TaskStatus(c.node(1), "before"), "queued");  // replicated before the kill

  const std::string figures =
      "kill to first successful command on the new master: " +
      std::to_string(Ms(first_success - killed)) +
      " ms; kill to Sentinel's +switch-master: " + std::to_string(Ms(switched->at - killed)) +
      " ms" + (odown.ok() ? " (+odown " + std::to_string(Ms(odown->at - killed)) + " ms)" : "");
  std::cout << figures << "\n";
  ::testing::Test::RecordProperty("failover", figures);
  EXPECT_TRUE((*queue)->Close().ok());
}

// A master demoted behind the back of the sentinel the client listens to:
// no "+switch-master" reaches the client, so the READONLY replies of the
// old node must move every pooled connection, under concurrent writers,
// to the master the other sentinels name.
TEST(SentinelFailoverTest, ReadOnlyRepliesMoveThePoolWhenNoAnnouncementCame) {
  auto cluster = SentinelCluster::Start();
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  SentinelCluster& c = **cluster;
  QueueConfig qc = SentinelQueueConfig(c);
  qc.ReclaimInterval = std::chrono::hours(1);
  qc.MetricsFlushInterval = std::chrono::hours(1);
  auto queue = NewTaskQueue(qc);
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  RedisClient& client = *(*queue)->GetRedisClient();
  const Context ctx = Context::Background();
  // Fill the pool with connections to the first master.
  std::vector<std::thread> warm;
  for (int i = 0; i < 8; ++i) {
    warm.emplace_back(
        [&, i] { EXPECT_TRUE(client.Set(ctx, "warm:" + std::to_string(i), "x").ok()); });
  }
  for (std::thread& t : warm) t.join();

  // The client's watch is on sentinel 0, the first listed; the others
  // move the master and the old one becomes a replica.
  ASSERT_TRUE(Eventually([&] {
    Result<std::string> clients = c.sentinel(0).RawCommand({"CLIENT", "LIST"});
    return clients.ok() && clients->find(" sub=1 ") != std::string::npos;
  }));
  c.sentinel(0).Pause();
  ASSERT_TRUE(c.ForceFailover(kBound, 1).ok());
  ASSERT_TRUE(c.WaitForMaster(c.node(1).addr(), kBound).ok());
  if (c.Role(0).value() == "master") {
    ASSERT_EQ(
        c.node(0).RawCommand({"REPLICAOF", "127.0.0.1", std::to_string(c.node(1).port())}).value(),
        "+OK");
  }
  ASSERT_EQ(c.node(0).RawCommand({"SET", "probe", "x"}).value().rfind("-READONLY", 0), 0u);
  EXPECT_EQ(client.current_addr(), c.node(0).addr());  // nothing told it yet

  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        const std::string key = "after:" + std::to_string(i) + ":" + std::to_string(j);
        if (!client.Set(ctx, key, "v").ok()) ++failed;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(client.current_addr(), c.node(1).addr());
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 5; ++j) {
      const std::string key = "after:" + std::to_string(i) + ":" + std::to_string(j);
      EXPECT_EQ(c.node(1).RawCommand({"GET", key}).value(), "v") << key;
    }
  }
  c.sentinel(0).Resume();
  EXPECT_TRUE((*queue)->Close().ok());
}

// Start-up when no sentinel names a reachable master: construction fails
// at once with every sentinel tried and its reason.
TEST(SentinelStartupTest, NoReachableMasterNamesEverySentinelTried) {
  // A sentinel that is up but watches another name.
  auto other = RedisServer::StartSentinel("sentinel monitor other 127.0.0.1 1 2\n", {});
  ASSERT_TRUE(other.ok()) << other.error().message();
  struct Case {
    std::string name;
    std::vector<std::string> sentinels;
    std::vector<std::string> reasons;  // one per sentinel, in order
  };
  const std::vector<Case> cases = {
      {"none listening",
       {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"},
       {"127.0.0.1:1 (dial tcp 127.0.0.1:1: connection refused)",
        "127.0.0.1:2 (dial tcp 127.0.0.1:2: connection refused)",
        "127.0.0.1:3 (dial tcp 127.0.0.1:3: connection refused)"}},
      {"a sentinel without that master",
       {(*other)->addr(), "127.0.0.1:1"},
       {(*other)->addr() + " (no master named \"mymaster\")",
        "127.0.0.1:1 (dial tcp 127.0.0.1:1: connection refused)"}},
  };
  for (const Case& tc : cases) {
    TempDir tmp;
    DataConfig config;
    config.MLDataDir = tmp.Sub("ml");
    config.NASDataDir = tmp.Sub("nas");
    config.RedisAddr = "localhost:6379";
    config.RedisSentinels = tc.sentinels;
    config.RedisMasterName = "mymaster";
    const auto t0 = SteadyClock::now();
    auto m = NewDataManager(config, "");
    ASSERT_FALSE(m.ok()) << tc.name;
    std::string want =
        "redis connection failed: redis connection failed: redis sentinel: no master "
        "\"mymaster\" found; tried ";
    for (size_t i = 0; i < tc.reasons.size(); ++i) want += (i ? ", " : "") + tc.reasons[i];
    EXPECT_EQ(m.error().message(), want) << tc.name;
    std::cout << tc.name << ": failed in " << Ms(SteadyClock::now() - t0) << " ms\n";
  }
}

// A fetch whose Redis master goes away while it copies: the start record
// is written on the first master, the move happens while the copy runs
// (from the observer, so it lies between the start and the completion
// records), and the copy itself never depends on Redis.
enum class Move { kForcedFailover, kMasterKilled, kEveryNodeKilled };

struct FetchCase {
  std::string name;
  Move move;
  bool records_on_new_master;  // else: the fetch logs warnings, the copy still lands
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class SentinelFetchTest : public ::testing::TestWithParam<FetchCase> {};

TEST_P(SentinelFetchTest, CopyLandsAndRecordsFollowTheMaster) {
  const FetchCase& fc = GetParam();
  SentinelCluster::Options co;
  co.node_password = "node pw";
  co.sentinel_password = "watch pw";
  auto cluster = SentinelCluster::Start(co);
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  SentinelCluster& c = **cluster;

  TempDir tmp;
  const std::string nas = tmp.Sub("nas"), ml = tmp.Sub("ml");
  WriteTree(nas + "/ds", {{"a.bin", std::string(100000, 'a')}, {"sub/b.txt", "bee"}});
  std::filesystem::create_directories(ml);
  const auto nas_before = Snapshot(nas);

  DataConfig config;
  config.MLDataDir = ml;
  config.NASDataDir = nas;
  config.MaxAgeHours = 24;
  config.MaxSizeGB = 100;
  config.CleanupInterval = 60;
  QueueConfig qc = SentinelQueueConfig(c);
  qc.RedisPassword = "node pw";
  qc.RedisSentinelPassword = "watch pw";
  qc.RedisDB = 2;
  auto queue = NewTaskQueue(qc);
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  std::shared_ptr<RedisClient> client = (*queue)->GetRedisClient();

  LogCapture logs;
  DataManagerParts parts;
  parts.ml = std::move(*NewSSHClient("", "", "", 22, ""));
  parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
  parts.queue = std::move(*queue);
  parts.logger = logs.MakeLogger();
  parts.retry = FastRetry();
  parts.close_pause = milliseconds(1);
  parts.transfer_observer = [&](const TransferEvent& e) {
    if (e.kind != TransferEvent::Kind::kStarted) return;
    // The start record has reached the replica before the master moves.
    EXPECT_EQ(c.node(0).RawCommand({"WAIT", "1", "10000"}).value(), ":1");
    switch (fc.move) {
      case Move::kForcedFailover:
        EXPECT_GT(PoolConnectionsOn(c.node(0)), 0);
        ASSERT_TRUE(c.ForceFailover(kBound).ok());
        ASSERT_TRUE(c.WaitForMaster(c.node(1).addr(), kBound).ok());
        // The old master is still up and may take writes until Sentinel
        // turns it into a replica: the client moves on the sentinels'
        // announcement, before that.
        EXPECT_TRUE(Eventually([&] { return client->current_addr() == c.node(1).addr(); }))
            << client->current_addr();
        break;
      case Move::kMasterKilled:
        c.node(0).Kill();
        ASSERT_TRUE(c.WaitForMaster(c.node(1).addr(), kBound).ok());
        break;
      case Move::kEveryNodeKilled:
        c.node(0).Kill();
        c.node(1).Kill();
        break;
    }
  };
  std::unique_ptr<DataManager> m = NewDataManagerFromParts(config, std::move(parts));

  Status fetched = m->FetchDataset("job-7", "ds");
  EXPECT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(Snapshot(ml + "/ds"), Snapshot(nas + "/ds"));
  EXPECT_FALSE(std::filesystem::exists(ml + "/.incoming/ds"));
  EXPECT_EQ(Snapshot(nas), nas_before);
  const std::vector<json> warnings = [&] {
    std::vector<json> out;
    for (const char* msg : {"failed to record transfer completion in Redis",
                            "failed to save dataset info to Redis"}) {
      for (json& r : logs.With(msg)) out.push_back(r);
    }
    return out;
  }();

  if (fc.records_on_new_master) {
    EXPECT_TRUE(warnings.empty()) << warnings.size() << " Redis warnings";
    auto reader = RedisClient::Connect(*RedisOptionsFor(c.node(1).addr(), "node pw", 2));
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto record = TransferRecord(**reader, "ds");
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["job_name"], "job-7");
    EXPECT_FALSE(record["started_at"].empty());
    EXPECT_FALSE(record["duration_seconds"].empty());
    Result<std::string> info = (*reader)->Get(Context::Background(), "ml:dataset:ds");
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_THAT(*info, HasSubstr("\"name\":\"ds\""));
    EXPECT_EQ(client->current_addr(), c.node(1).addr());
    // Nothing of the pool stays on the old node.
    if (c.node(0).running()) {
      EXPECT_TRUE(Eventually([&] { return PoolConnectionsOn(c.node(0)) == 0; }))
          << c.node(0).RawCommand({"CLIENT", "LIST"}).value();
    }
  } else {
    EXPECT_EQ(warnings.size(), 2u);
  }
  m->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Moves, SentinelFetchTest,
    ::testing::Values(FetchCase{"ForcedFailover", Move::kForcedFailover, true},
                      FetchCase{"MasterKilled", Move::kMasterKilled, true},
                      FetchCase{"EveryNodeKilled", Move::kEveryNodeKilled, false}),
    [](const ::testing::TestParamInfo<FetchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dm::testing
