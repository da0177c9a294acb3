// The DataManager in local mode (both sides without a host) against a real
// redis-server: the whole road of fetch, list, validate and cleanup, the
// staged copy that never leaves a partial dataset behind, hostile names,
// the deadline, and the sizing and cleanup rules on a real file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/data_fetch_error.h"
#include "core/data_manager.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kGB = int64_t{1} << 30;

// 2024-01-31 23:59:59 UTC.
Time Jan31() { return Time(std::chrono::seconds(1706745599)); }

class LocalManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nas_ = tmp_.Sub("nas");
    ml_ = tmp_.Sub("ml");
    UseDataDirs(config_, nas_, ml_);
    config_.CleanupInterval = 60;
    config_.MLPort = config_.NASPort = 22;
  }

  void StartRedis() {
    auto server = RedisServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    redis_ = std::move(*server);
    config_.RedisAddr = redis_->addr();
  }

  struct Options {
    bool redis = true;
    Duration fetch_timeout = std::chrono::minutes(30);
    TransferObserver observer;
  };

  std::unique_ptr<DataManager> Make(Options opts) {
    DataManagerParts parts;
    auto ml = NewSSHClient("", "", "", 22, "");
    auto nas = NewSSHClient("", "", "", 22, "");
    EXPECT_TRUE(ml.ok() && nas.ok());
    parts.ml = std::move(*ml);
    parts.nas = std::move(*nas);
    if (opts.redis && redis_ != nullptr) {
      QueueConfig qc;
      qc.RedisAddr = redis_->addr();
      auto queue = NewTaskQueue(qc);
      EXPECT_TRUE(queue.ok()) << queue.error().message();
      if (queue.ok()) parts.queue = std::move(*queue);
    }
    parts.logger = logs_.MakeLogger();
    parts.clock = &clock_;
    parts.retry = FastRetry();
    parts.fetch_timeout = opts.fetch_timeout;
    parts.close_pause = std::chrono::milliseconds(1);
    parts.transfer_observer = std::move(opts.observer);
    return NewDataManagerFromParts(config_, std::move(parts));
  }
  std::unique_ptr<DataManager> Make() { return Make(Options{}); }
  static Options NoRedis() {
    Options o;
    o.redis = false;
    return o;
  }

  void SaveRecord(DataManager& m, const std::string& name, int64_t size, Time last_access) {
    DatasetInfo info{name, size, "ml", last_access};
    ASSERT_TRUE(m.dataset_store()->SaveDatasetInfo(m.context(), info).ok());
  }

  std::optional<DatasetInfo> Record(DataManager& m, const std::string& name) {
    auto r = m.dataset_store()->GetDatasetInfo(m.context(), name);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  TempDir tmp_;
  std::string nas_, ml_;
  DataConfig config_;
  std::unique_ptr<RedisServer> redis_;
  LogCapture logs_;
  ManualClock clock_{Jan31()};
};

TEST_F(LocalManagerTest, WholeRoadOfFetchListValidateAndCleanup) {
  StartRedis();
  std::mt19937 rng(7);
  auto tree = RandomTree(rng, 40, 5000);
  WriteTree(nas_ + "/ds1", tree);
  auto m = Make();
  RedisClient& redis = *m->task_queue()->GetRedisClient();

  // First fetch copies through the staging directory.
  ASSERT_TRUE(m->FetchDataset("train-1", "ds1").ok());
  EXPECT_EQ(Snapshot(ml_ + "/ds1"), Snapshot(nas_ + "/ds1"));
  // Only the dataset's lock file stays behind.
  EXPECT_THAT(Snapshot(ml_ + "/.incoming"), ElementsAre(::testing::Key("ds1:lock")));
  std::optional<DatasetInfo> rec = Record(*m, "ds1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->size_bytes, DuBytes(nas_ + "/ds1"));
  EXPECT_EQ(rec->location, "ml");
  EXPECT_EQ(rec->last_access, Jan31());
  auto transfer = TransferRecord(redis, "ds1");
  EXPECT_EQ(transfer["status"], "completed");
  EXPECT_EQ(transfer["job_name"], "train-1");
  EXPECT_EQ(transfer["size_bytes"], std::to_string(rec->size_bytes));
  EXPECT_TRUE(transfer.count("started_at") && transfer.count("completed_at") &&
              transfer.count("duration_seconds"));

  // An hour later a second fetch finds it present and refreshes the last
  // access only.
  clock_.Set(Jan31() + std::chrono::hours(1));
  logs_.Clear();
  ASSERT_TRUE(m->FetchDataset("train-2", "ds1").ok());
  EXPECT_EQ(logs_.With("dataset already on ML server").size(), 1u);
  EXPECT_TRUE(logs_.With("transferring dataset").empty());
  EXPECT_EQ(TransferRecord(redis, "ds1"), transfer);
  std::optional<DatasetInfo> touched = Record(*m, "ds1");
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->last_access, Jan31() + std::chrono::hours(1));
  EXPECT_EQ(touched->size_bytes, rec->size_bytes);

  // The listing takes the record; a dataset without one is measured.
  WriteTree(ml_ + "/loose", {{"a", "12345"}});
  auto list = m->ListDatasetsOnML();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "ds1");
  EXPECT_EQ((*list)[0].last_access, touched->last_access);
  EXPECT_EQ((*list)[1].name, "loose");
  EXPECT_EQ((*list)[1].size_bytes, DuBytes(ml_ + "/loose"));
  EXPECT_TRUE(IsZeroTime((*list)[1].last_access));

  EXPECT_TRUE(m->ValidateDatasetWithCleanup("ds1").ok());

  // Two days later the cleanup archives ds1 for age; "loose" has no record
  // and stays.
  clock_.Set(touched->last_access + std::chrono::hours(48));
  ASSERT_TRUE(m->CleanupOldData().ok());
  const std::string stamp = ArchiveStamp(clock_.Now());
  EXPECT_FALSE(fs::exists(ml_ + "/ds1"));
  EXPECT_EQ(Snapshot(ml_ + "/.archive/" + stamp + "/ds1"), Snapshot(nas_ + "/ds1"));
  EXPECT_TRUE(fs::exists(ml_ + "/loose"));
  EXPECT_FALSE(Record(*m, "ds1").has_value());
  EXPECT_EQ(TransferRecord(redis, "ds1"), transfer);
  auto archived = logs_.With("archiving dataset");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["reason"], "max_age");

  // A later fetch copies it anew.
  ASSERT_TRUE(m->FetchDataset("train-3", "ds1").ok());
  EXPECT_EQ(Snapshot(ml_ + "/ds1"), Snapshot(nas_ + "/ds1"));
  m->Close();
}

TEST_F(LocalManagerTest, WithoutRedisTheSameWorkWritesNoRecords) {
  StartRedis();  // running, but the manager is not told about it
  WriteTree(nas_ + "/ds", {{"x/y", "hello"}, {"z", std::string(3000, 'z')}});
  auto m = Make(NoRedis());
  ASSERT_EQ(m->dataset_store(), nullptr);
  ASSERT_TRUE(m->FetchDataset("j", "ds").ok());
  EXPECT_EQ(Snapshot(ml_ + "/ds"), Snapshot(nas_ + "/ds"));
  ASSERT_TRUE(m->FetchDataset("j", "ds").ok());
  auto list = m->ListDatasetsOnML();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].size_bytes, DuBytes(ml_ + "/ds"));
  EXPECT_TRUE(m->CleanupOldData().ok());
  EXPECT_TRUE(m->ValidateDatasetWithCleanup("ds").ok());
  auto client = RedisClient::Connect(*RedisOptionsFor(redis_->addr(), "", 0));
  ASSERT_TRUE(client.ok());
  auto keys = (*client)->Do(Context::Background(), {"KEYS", "*"});
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->elements.empty());
  m->Close();
}

// Names that a shell would split, expand or run, and one that looks like
// an option: each is copied, listed and archived intact, and the canary
// they try to create never appears.
TEST_F(LocalManagerTest, HostileNamesAreCopiedIntactAndInjectNothing) {
  const std::vector<std::string> names = {"my data",
                                          "it's",
                                          "a;b",
                                          "$(touch CANARY)",
                                          "`touch CANARY`",
                                          "-rf",
                                          "x'; touch CANARY; echo '",
                                          "tab\tand  spaces",
                                          "dollar$HOME"};
  for (const std::string& n : names) {
    WriteTree(nas_ + "/" + n, {{"inner " + n.substr(0, 2), "content of " + n}, {"d/f", n}});
  }
  // Commands run in the working directory, where an injected `touch` would
  // leave its canary.
  const fs::path old_cwd = fs::current_path();
  struct RestoreCwd {
    fs::path dir;
    ~RestoreCwd() { fs::current_path(dir); }
  } restore{old_cwd};
  fs::current_path(tmp_.path());
  auto m = Make(NoRedis());
  for (const std::string& n : names) {
    Status st = m->FetchDataset("job", n);
    EXPECT_TRUE(st.ok()) << n << ": " << st.error().message();
    EXPECT_EQ(Snapshot(ml_ + "/" + n), Snapshot(nas_ + "/" + n)) << n;
    Result<DatasetInfo> info = m->GetDatasetInfo(n);
    ASSERT_TRUE(info.ok()) << n;
    EXPECT_EQ(info->size_bytes, DuBytes(nas_ + "/" + n)) << n;
  }
  auto list = m->ListDatasetsOnML();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> listed;
  for (const DatasetInfo& e : *list) listed.push_back(e.name);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, sorted);
  for (const std::string& n : names) {
    auto dst = m->ArchiveDatasetOnML(n);
    ASSERT_TRUE(dst.ok()) << n << ": " << dst.error().message();
    EXPECT_EQ(Snapshot(*dst), Snapshot(nas_ + "/" + n)) << n;
    EXPECT_FALSE(fs::exists(ml_ + "/" + n)) << n;
  }
  m->Close();
  EXPECT_FALSE(fs::exists(tmp_.Sub("CANARY")));
  EXPECT_FALSE(fs::exists(old_cwd / "CANARY"));
  EXPECT_FALSE(fs::exists(fs::path(ml_) / "CANARY"));
  EXPECT_FALSE(fs::exists(fs::path(nas_) / "CANARY"));
}

// A copy that fails midway (the ML file system runs out of inodes) leaves
// nothing at the ML path; the next fetch resumes and completes.
TEST_F(LocalManagerTest, PartialCopyNeverCountsAsTheDataset) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string mnt = tmp_.Sub("mlfs");
  fs::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m,nr_inodes=40") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  StartRedis();
  config_.MLDataDir = mnt + "/data";
  fs::create_directories(config_.MLDataDir);
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 100; ++i) tree["part/f" + std::to_string(i)] = std::string(100, 'a' + i % 26);
  WriteTree(nas_ + "/big", tree);

  auto m = Make();
  Status st = m->FetchDataset("j", "big");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().As<DataFetchError>(), nullptr) << st.error().message();
  EXPECT_FALSE(fs::exists(config_.MLDataDir + "/big"));
  EXPECT_TRUE(fs::exists(config_.MLDataDir + "/.incoming/big"));
  EXPECT_EQ(TransferRecord(*m->task_queue()->GetRedisClient(), "big")["status"], "failed");
  EXPECT_FALSE(m->dataset_store()->GetDatasetInfo(m->context(), "big")->has_value());
  // Neither the listing nor the cleanup sees the partial copy.
  auto list = m->ListDatasetsOnML();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto failed = logs_.With("transfer failed");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_THAT(failed[0]["output"].get<std::string>(), HasSubstr("No space left on device"));

  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=4m,nr_inodes=1000"), 0);
  st = m->FetchDataset("j", "big");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Snapshot(config_.MLDataDir + "/big"), Snapshot(nas_ + "/big"));
  EXPECT_FALSE(fs::exists(config_.MLDataDir + "/.incoming/big"));
  EXPECT_EQ(TransferRecord(*m->task_queue()->GetRedisClient(), "big")["status"], "completed");
  m->Close();
}

// A copy that would nest into an ML path that appeared meanwhile fails
// instead; the dataset that is there stays as it was, and the next attempt
// finds it present.
TEST_F(LocalManagerTest, RenameNeverNestsIntoAnExistingDataset) {
  WriteTree(nas_ + "/ds", {{"new", "new"}});
  // Another process put a dataset there after the presence check: the
  // transfer observer runs between that check and the copy.
  Options opts = NoRedis();
  opts.observer = [&](const TransferEvent& e) {
    if (e.kind == TransferEvent::Kind::kStarted) WriteTree(ml_ + "/ds", {{"old", "old"}});
  };
  auto racing = Make(std::move(opts));
  Status st = racing->FetchDataset("j", "ds");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(logs_.With("transfer failed").size(), 1u);
  EXPECT_EQ(logs_.With("dataset already on ML server").size(), 1u);
  EXPECT_EQ(Snapshot(ml_ + "/ds"), (std::map<std::string, std::string>{{"old", "old"}}));
  racing->Close();
}

TEST_F(LocalManagerTest, DeadlineCancelsTheCopyAndNoFurtherAttemptStarts) {
  StartRedis();
  WriteTree(nas_ + "/slow", {{"f", "data"}});
  // The rsync form with a remote shell that never answers in time.
  const std::string rsh = tmp_.Sub("slow-rsh");
  {
    std::ofstream out(rsh);
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(rsh, fs::perms::owner_all);
  setenv("RSYNC_RSH", rsh.c_str(), 1);
  config_.NASUser = "nobody";
  config_.NASHost = "127.0.0.1";
  int started = 0;
  Options opts;
  // Long enough for the steps before the copy on a loaded machine.
  opts.fetch_timeout = std::chrono::seconds(3);
  opts.observer = [&](const TransferEvent& e) {
    started += e.kind == TransferEvent::Kind::kStarted;
  };
  auto m = Make(std::move(opts));
  const auto t0 = std::chrono::steady_clock::now();
  Status st = m->FetchDataset("j", "slow");
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  unsetenv("RSYNC_RSH");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().message();
  EXPECT_EQ(started, 1);
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  EXPECT_EQ(TransferRecord(*m->task_queue()->GetRedisClient(), "slow")["status"], "failed");
  EXPECT_FALSE(fs::exists(ml_ + "/slow"));
  m->Close();
}

TEST_F(LocalManagerTest, SizingOnARealFileSystem) {
  WriteTree(nas_ + "/it's a b", {{"f", std::string(1234, 'x')}, {"d/g", "yy"}});
  { std::ofstream(nas_ + "/plain") << "not a directory"; }
  auto m = Make(NoRedis());

  Result<DatasetInfo> info = m->GetDatasetInfo("it's a b");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->size_bytes, DuBytes(nas_ + "/it's a b"));
  auto mtime = fs::last_write_time(nas_ + "/it's a b");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(mtime).time_since_epoch());
  EXPECT_EQ(info->last_access, Time(secs));

  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "failed to get dataset info: dataset plain not found on NAS"},
      {"missing", "failed to get dataset info: dataset missing not found on NAS"},
      {"../nas",
       "failed to get dataset info: invalid dataset name: job name contains invalid "
       "characters: ../nas"},
      {"x..y",
       "failed to get dataset info: invalid dataset name: job name contains path "
       "traversal: x..y"},
  };
  for (const Case& c : cases) {
    Status st = m->ValidateDatasetWithCleanup(c.name);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want);
  }

  EXPECT_GT(m->GetAvailableDiskSpace(), 0);
  m->Close();

  // A missing ML data directory: df fails inside the pipeline, awk prints
  // nothing, and the reading is 0.
  config_.MLDataDir = tmp_.Sub("no such dir");
  auto m2 = Make(NoRedis());
  logs_.Clear();
  EXPECT_EQ(m2->GetAvailableDiskSpace(), 0);
  auto recs = logs_.With("failed to parse disk space");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(recs[0]["output"].get<std::string>(), HasSubstr("No such file or directory"));
  m2->Close();
}

TEST_F(LocalManagerTest, CleanupRulesWithRecordsAndAFixedClock) {
  StartRedis();
  auto m = Make();
  const Time now = clock_.Now();
  struct Entry {
    std::string name;
    int64_t record_size;  // -1: no record
    Time last_access;
  };
  const std::vector<Entry> entries = {
      {"exact", kGB / 8, now - std::chrono::hours(24)},
      {"older", kGB / 2, now - std::chrono::hours(24) - std::chrono::milliseconds(1)},
      {"recent-a", kGB * 3 / 8, now - std::chrono::hours(2)},
      {"recent-b", kGB * 3 / 8, now - std::chrono::hours(1)},
      {"z1", -1, kZeroTime},
      {"z0", -1, kZeroTime},
      {"bad:name", kGB + 1, now - std::chrono::hours(100)},
      // An access in the year 1000 is a real (old) one.
      {"ancient", 1, *ParseRFC3339("1000-01-01T00:00:00+05:30")},
  };
  for (const Entry& e : entries) {
    WriteTree(ml_ + "/" + e.name, {{"f", e.name}});
    if (e.record_size >= 0) SaveRecord(*m, e.name, e.record_size, e.last_access);
  }
  // Total: 1/8 + 1/2 + 3/8 + 3/8 + 1 GB + 1 byte + two small trees; budget
  // 1 GB, which the invalid name alone exceeds.
  config_.MaxSizeGB = 1;
  m->ApplyLiveConfig(config_);
  ASSERT_TRUE(m->CleanupOldData().ok());

  std::vector<std::pair<std::string, std::string>> moved;
  for (const json& r : logs_.With("archiving dataset")) {
    moved.emplace_back(r["dataset"], r["reason"]);
  }
  // Age: "ancient", then "older" (a moment past the limit). Size: the entries without
  // a record first in name order, then the least recently used, until the
  // total fits or the candidates run out; "bad:name" keeps counting.
  EXPECT_THAT(moved, ElementsAre(std::pair<std::string, std::string>{"ancient", "max_age"},
                                 std::pair<std::string, std::string>{"older", "max_age"},
                                 std::pair<std::string, std::string>{"z0", "max_size"},
                                 std::pair<std::string, std::string>{"z1", "max_size"},
                                 std::pair<std::string, std::string>{"exact", "max_size"},
                                 std::pair<std::string, std::string>{"recent-a", "max_size"},
                                 std::pair<std::string, std::string>{"recent-b", "max_size"}));
  EXPECT_TRUE(fs::exists(ml_ + "/bad:name"));
  EXPECT_EQ(logs_.With("skipping dataset with invalid name").size(), 1u);
  for (const auto& [name, reason] : moved) {
    EXPECT_FALSE(fs::exists(ml_ + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(ml_ + "/.archive/20240131-235959/" + name)) << name;
    EXPECT_FALSE(Record(*m, name).has_value()) << name;
  }
  EXPECT_TRUE(Record(*m, "bad:name").has_value());
  EXPECT_EQ(logs_.With("cleanup complete")[0]["archived_count"], 7);
  m->Close();
}

TEST_F(LocalManagerTest, CleanupStopsOnceTheTotalFits) {
  StartRedis();
  auto m = Make();
  const Time now = clock_.Now();
  config_.MaxSizeGB = 1;
  m->ApplyLiveConfig(config_);
  const std::vector<std::pair<std::string, int64_t>> sizes = {
      {"a", kGB / 2}, {"b", kGB / 2}, {"c", kGB / 2}};
  int hour = 10;
  for (const auto& [name, size] : sizes) {
    WriteTree(ml_ + "/" + name, {{"f", name}});
    SaveRecord(*m, name, size, now - std::chrono::hours(hour--));
  }
  ASSERT_TRUE(m->CleanupOldData().ok());
  auto moved = logs_.With("archiving dataset");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["dataset"], "a");  // least recently used
  EXPECT_TRUE(fs::exists(ml_ + "/b") && fs::exists(ml_ + "/c"));

  // Exactly the budget now: a second run archives nothing.
  logs_.Clear();
  ASSERT_TRUE(m->CleanupOldData().ok());
  EXPECT_TRUE(logs_.With("archiving dataset").empty());
  EXPECT_EQ(logs_.With("cleanup complete")[0]["archived_count"], 0);
  m->Close();
}

TEST_F(LocalManagerTest, ListingFallsBackToMeasuringWhenRedisFails) {
  StartRedis();
  WriteTree(ml_ + "/ds", {{"f", std::string(777, 'q')}});
  auto m = Make();
  SaveRecord(*m, "ds", 5 * kGB, clock_.Now());
  auto list = m->ListDatasetsOnML();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].size_bytes, 5 * kGB);
  redis_->Kill();
  list = m->ListDatasetsOnML();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].size_bytes, DuBytes(ml_ + "/ds"));
  EXPECT_TRUE(IsZeroTime((*list)[0].last_access));
  // Redis trouble never fails a fetch either.
  WriteTree(nas_ + "/other", {{"g", "g"}});
  EXPECT_TRUE(m->FetchDataset("j", "other").ok());
  EXPECT_FALSE(logs_.With("failed to record transfer start in Redis").empty());
  EXPECT_FALSE(logs_.With("failed to save dataset info to Redis").empty());
  m->Close();
}

}  // namespace
}  // namespace dm::testing

namespace dm::testing {
namespace {

// NewDataManager and Close in local mode, against a real Redis and
// against a Redis that is not there.
class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.MLDataDir = tmp_.Sub("ml");
    config_.NASDataDir = tmp_.Sub("nas");
    config_.MLPort = config_.NASPort = 22;
    config_.MaxAgeHours = 24;
    config_.MaxSizeGB = 100;
    config_.CleanupInterval = 60;
  }
  TempDir tmp_;
  DataConfig config_;
};

TEST_F(AssemblyTest, LocalManagerWithRedisOpensQueueAndStoreAndClosesThem) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  config_.RedisAddr = (*redis)->addr();
  config_.MLDataDir = tmp_.Sub("it's a dir/active data");
  auto m = NewDataManager(config_, "");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(fs::is_directory(config_.MLDataDir));
  EXPECT_TRUE((*m)->ml_server().IsLocal());
  EXPECT_TRUE((*m)->nas_server().IsLocal());
  ASSERT_NE((*m)->task_queue(), nullptr);
  ASSERT_NE((*m)->dataset_store(), nullptr);
  WriteTree(config_.NASDataDir + "/ds", {{"f", "x"}});
  ASSERT_TRUE((*m)->FetchDataset("j", "ds").ok());
  auto rec = (*m)->dataset_store()->GetDatasetInfo((*m)->context(), "ds");
  ASSERT_TRUE(rec.ok() && rec->has_value());

  const Context ctx = (*m)->context();
  ::testing::internal::CaptureStderr();
  (*m)->Close();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Local clients close silently, after the lifetime context ended.
  EXPECT_EQ(err, "");
  EXPECT_TRUE(ctx.Done());
  // The store's calls end with the lifetime context and the closed client.
  EXPECT_FALSE((*m)->dataset_store()->GetDatasetInfo(Context::Background(), "ds").ok());
}

// A one-shot command dials the one Redis connection it uses; the daemon's
// pool keeps more ready.
TEST_F(AssemblyTest, OneShotManagerDialsOneRedisConnection) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  config_.RedisAddr = (*redis)->addr();
  config_.MLDataDir = tmp_.Sub("ml");
  auto dials = [&]() -> int64_t {
    Result<std::string> info = (*redis)->RawCommand({"INFO", "stats"});
    if (!info.ok()) return -1;
    const std::string key = "total_connections_received:";
    const size_t at = info->find(key);
    return at == std::string::npos ? -1 : std::stoll(info->substr(at + key.size()));
  };
  const int64_t before = dials();
  ASSERT_GE(before, 0);
  auto m = NewDataManager(config_, "", ManagerUse::kOneShot);
  ASSERT_TRUE(m.ok()) << m.error().message();
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_TRUE((*m)->dataset_store()->GetDatasetInfo((*m)->context(), name).ok());
  }
  (*m)->Close();
  // The fixture's own INFO is one connection of its own.
  EXPECT_EQ(dials() - before, 2);
}

TEST_F(AssemblyTest, WithoutRedisAddressThereIsNoQueue) {
  auto m = NewDataManager(config_, "");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->task_queue(), nullptr);
  EXPECT_EQ((*m)->dataset_store(), nullptr);
  (*m)->Close();
}

TEST_F(AssemblyTest, UnreachableRedisFailsConstruction) {
  // A port that was free a moment ago: nothing listens there.
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis.ok());
  config_.RedisAddr = (*redis)->addr();
  (*redis)->Kill();
  auto m = NewDataManager(config_, "");
  ASSERT_FALSE(m.ok());
  // The queue's own failure to ping begins with the same words.
  EXPECT_THAT(m.error().message(),
              ::testing::StartsWith("redis connection failed: redis connection failed: "));
}

TEST_F(AssemblyTest, DataDirectoryThatCannotBeCreatedIsLoggedAndConstructionGoesOn) {
  { std::ofstream(tmp_.Sub("file")) << "x"; }
  config_.MLDataDir = tmp_.Sub("file/data");
  ::testing::internal::CaptureStderr();
  auto m = NewDataManager(config_, "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_THAT(err, HasSubstr("Failed to create ML data directory"));
  EXPECT_THAT(err, HasSubstr(config_.MLDataDir));
  EXPECT_THAT(err, HasSubstr("job_name=data_manager"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  (*m)->Close();
}

}  // namespace
}  // namespace dm::testing
