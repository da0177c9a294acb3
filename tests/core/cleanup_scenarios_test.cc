// The retention cleanup at a fixed clock against a real Redis, with the ML
// side local and over a real sshd (logged in as the unprivileged test user
// when there is one): names used exactly as listed, records that name
// other datasets, failed lookups, held datasets, the dry run that plans
// exactly what the real run then does, the space check that cleans only
// where archiving frees space, and an archive on another file system that
// fills up or is interrupted mid-move.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_manager.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "queue/metrics_exposition.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"
#include "sshd_fixture.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr int64_t kGB = int64_t{1} << 30;

// 2024-01-31 23:59:59 UTC.
Time Now() { return Time::FromUnix(1706745599); }
Time Year2020() { return Time::FromUnix(1577836800); }

enum class Side { kLocal, kSsh };

// Gives `root` and everything below it to `user`, so that a login as that
// user owns the trees this (root) process wrote.
void GiveTo(const std::string& root, const std::string& user) {
  if (user == "root") return;
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(root.c_str(), pw->pw_uid, pw->pw_gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
  }
}

class CleanupScenarioTest : public ::testing::TestWithParam<Side> {
 public:
  void SetUp() override {
    if (GetParam() == Side::kSsh) {
      SshdOptions opts;
      if (TestUserUnavailableReason().empty()) opts.user = TestUserName();
      auto s = SshdServer::Start(opts);
      if (!s.ok()) GTEST_SKIP() << "no sshd: " << s.error().message();
      sshd_ = std::move(*s);
      // The login user reaches the scenarios' trees through this folder.
      fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    }
    config_.MaxAgeHours = 24;
    config_.MaxSizeGB = 100;
  }

  std::string user() const { return sshd_ ? sshd_->user() : "root"; }

  // A fresh data directory, NAS directory and Redis for one scenario.
  void Fresh(const std::string& label) {
    base_ = tmp_.Sub(label);
    ml_ = base_ + "/ml";
    fs::create_directories(ml_);
    fs::create_directories(base_ + "/nas");
    config_.MLDataDir = ml_;
    config_.NASDataDir = base_ + "/nas";
    config_.ArchiveDir.clear();
    auto r = RedisServer::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    redis_ = std::move(*r);
    logs_.Clear();
    clock_.Set(Now());
  }

  std::unique_ptr<DataManager> Make() {
    DataManagerParts parts;
    if (sshd_) {
      auto c = NewSSHClient("127.0.0.1", sshd_->user(), sshd_->ed25519_key(), sshd_->port(),
                            sshd_->known_hosts());
      EXPECT_TRUE(c.ok()) << c.error().message();
      if (!c.ok()) return nullptr;
      parts.ml = std::move(*c);
    } else {
      parts.ml = std::move(*NewSSHClient("", "", "", 22, ""));
    }
    parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
    QueueConfig qc;
    qc.RedisAddr = redis_->addr();
    auto q = NewTaskQueue(qc);
    EXPECT_TRUE(q.ok()) << q.error().message();
    if (!q.ok()) return nullptr;
    parts.queue = std::move(*q);
    parts.logger = logs_.MakeLogger();
    parts.clock = &clock_;
    parts.retry = FastRetry();
    parts.close_pause = Duration::zero();
    return NewDataManagerFromParts(config_, std::move(parts));
  }

  void Dir(const std::string& name, const std::string& content = "") {
    WriteTree(ml_ + "/" + name, {{"f", content.empty() ? "data of " + name : content},
                                 {"sub/g", std::string(100, 'g')}});
  }
  void Record(DataManager& m, const std::string& name, int64_t size, Time access) {
    DatasetInfo info{name, size, "ml", access};
    ASSERT_TRUE(m.dataset_store()->SaveDatasetInfo(m.context(), info).ok());
  }
  void Raw(DataManager& m, const std::string& key, const std::string& value) {
    ASSERT_TRUE(m.task_queue()->GetRedisClient()->Set(m.context(), key, value).ok());
  }
  void Hold(DataManager& m, const std::string& name, const std::string& job, Time expiry) {
    ASSERT_TRUE(m.dataset_store()->AddHolder(m.context(), name, job, expiry, clock_.Now()).ok());
  }
  bool HasRecord(DataManager& m, const std::string& name) {
    auto r = m.dataset_store()->GetDatasetInfo(m.context(), name);
    return r.ok() && r->has_value();
  }
  // Every key and string value in Redis (other types by key only).
  std::map<std::string, std::string> RedisState(DataManager& m) {
    std::map<std::string, std::string> out;
    RedisClient& c = *m.task_queue()->GetRedisClient();
    auto keys = c.Do(m.context(), {"KEYS", "*"});
    if (!keys.ok()) return out;
    for (const RedisReply& k : keys->elements) {
      auto v = c.Get(m.context(), k.str);
      out[k.str] = v.ok() ? *v : "";
    }
    return out;
  }

  TempDir tmp_{"dm_scenarios"};
  std::unique_ptr<SshdServer> sshd_;
  std::unique_ptr<RedisServer> redis_;
  std::string base_, ml_;
  DataConfig config_;
  LogCapture logs_;
  ManualClock clock_{Now()};
};

using Moves = std::vector<std::pair<std::string, std::string>>;

Moves MovesOf(const CleanupReport& r) {
  Moves out;
  for (const CleanupReport::Archived& a : r.archived) out.emplace_back(a.name, a.reason);
  return out;
}

TEST_P(CleanupScenarioTest, FaultTable) {
  struct Scenario {
    std::string label;
    int64_t max_size_gb;
    std::function<void(CleanupScenarioTest&, DataManager&)> setup;
    Moves want;                      // archived, in order, with reasons
    std::vector<std::string> kept;   // still in the data directory
    std::vector<std::string> warns;  // messages logged
  };
  const Time now = Now();
  const std::vector<Scenario> scenarios = {
      {"a trimmed name is another dataset",
       100,
       [&](CleanupScenarioTest& t, DataManager& m) {
         t.Dir("victim");
         t.Record(m, "victim", kGB / 4, now - std::chrono::hours(1));
         t.Dir("victim ");
         t.Record(m, "victim ", kGB / 4, Year2020());
         t.Dir("zzz");
         t.Record(m, "zzz", kGB / 4, now - std::chrono::hours(1));
         t.Dir(" .");
       },
       {{"victim ", "max_age"}},
       {"victim", "zzz", " ."},
       {}},
      {"a record naming another dataset speaks only for its key",
       100,
       [&](CleanupScenarioTest& t, DataManager& m) {
         t.Dir("foo");
         t.Raw(
             m, "ml:dataset:foo",
             R"({"name":"bar","size_bytes":10,"location":"ml","last_access":"2020-01-01T00:00:00Z"})");
         t.Dir("bar");
         t.Record(m, "bar", 10, now - std::chrono::hours(1));
       },
       {{"foo", "max_age"}},
       {"bar"},
       {"dataset records name other datasets; using the directory names"}},
      {"an unreadable record is never judged",
       1,
       [&](CleanupScenarioTest& t, DataManager& m) {
         t.Dir("a");
         t.Raw(m, "ml:dataset:a", "not json");
         t.Dir("b");
         t.Dir("c");
         t.Record(m, "c", 2 * kGB, now - std::chrono::hours(1));
       },
       {{"b", "max_size"}, {"c", "max_size"}},
       {"a"},
       {"could not look up datasets; they are not archived in this run"}},
      {"Redis down archives nothing",
       1,
       [&](CleanupScenarioTest& t, DataManager& m) {
         t.Dir("old");
         t.Record(m, "old", 2 * kGB, Year2020());
         t.Dir("new");
         t.Record(m, "new", 2 * kGB, now - std::chrono::minutes(1));
         t.redis_->Kill();
       },
       {},
       {"old", "new"},
       {"could not look up datasets; they are not archived in this run",
        "every dataset lookup failed; nothing is archived"}},
      {"names with line breaks and blanks stay whole",
       100,
       [&](CleanupScenarioTest& t, DataManager& m) {
         for (const char* n : {"x\ny", "new\n$(touch C)", " lead"}) {
           t.Dir(n);
           t.Record(m, n, 1000, Year2020());
         }
         for (const char* n : {"x", "y", "new", "lead"}) {
           t.Dir(n);
           t.Record(m, n, 1000, now - std::chrono::hours(1));
         }
       },
       {{" lead", "max_age"}, {"new\n$(touch C)", "max_age"}, {"x\ny", "max_age"}},
       {"x", "y", "new", "lead"},
       {}},
      {"held, expired and released holds",
       100,
       [&](CleanupScenarioTest& t, DataManager& m) {
         t.Dir("held");
         t.Record(m, "held", 10, Year2020());
         t.Hold(m, "held", "job-1", now + std::chrono::hours(1));
         t.Hold(m, "held", "job-2", now + std::chrono::hours(2));
         t.Dir("expired");
         t.Record(m, "expired", 10, Year2020());
         t.Hold(m, "expired", "job-3", now - std::chrono::seconds(1));
         t.Dir("released");
         t.Record(m, "released", 10, Year2020());
         t.Hold(m, "released", "job-4", now + std::chrono::hours(1));
         Result<bool> r = m.ReleaseDataset("job-4", "released");
         ASSERT_TRUE(r.ok() && *r);
       },
       {{"expired", "max_age"}, {"released", "max_age"}},
       {"held"},
       {"skipping dataset in use"}},
      {"a fetched dataset is held against the size pass",
       1,
       [&](CleanupScenarioTest& t, DataManager& m) {
         WriteTree(t.base_ + "/nas/used", {{"f", "training data"}});
         t.clock_.Set(now - std::chrono::hours(2));
         if (t.sshd_) GiveTo(t.base_, t.user());
         ASSERT_TRUE(m.FetchDataset("trainer", "used").ok());
         t.clock_.Set(now);
         t.Dir("newer");
         t.Record(m, "newer", 2 * kGB, now - std::chrono::hours(1));
       },
       {{"newer", "max_size"}},
       {"used"},
       {"skipping dataset in use"}},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.label);
    Fresh(std::to_string(&s - scenarios.data()));
    config_.MaxSizeGB = s.max_size_gb;
    auto m = Make();
    ASSERT_NE(m, nullptr);
    // Commands run in the working directory, where an injected `touch`
    // would leave its canary; the guard restores it however the case ends.
    const fs::path old_cwd = fs::current_path();
    struct RestoreCwd {
      fs::path dir;
      ~RestoreCwd() { fs::current_path(dir); }
    } restore{old_cwd};
    fs::current_path(base_);
    s.setup(*this, *m);
    if (sshd_) GiveTo(base_, user());
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const auto& e : fs::directory_iterator(ml_)) {
      before[e.path().filename().string()] = Snapshot(e.path().string());
    }
    const auto redis_before = RedisState(*m);

    // The dry run plans and changes nothing.
    CleanupReport dry;
    ASSERT_TRUE(m->CleanupOldData(&dry, CleanupOptions{true}).ok());
    EXPECT_TRUE(dry.dry_run);
    for (const auto& [name, snap] : before) EXPECT_EQ(Snapshot(ml_ + "/" + name), snap) << name;
    EXPECT_FALSE(fs::exists(ml_ + "/.archive"));
    EXPECT_EQ(RedisState(*m), redis_before);

    CleanupReport real;
    ASSERT_TRUE(m->CleanupOldData(&real).ok());
    EXPECT_EQ(MovesOf(real), s.want);
    EXPECT_EQ(MovesOf(dry), MovesOf(real));
    EXPECT_EQ(dry.total_bytes_after, real.total_bytes_after);
    EXPECT_TRUE(real.failed.empty());
    for (const CleanupReport::Archived& a : real.archived) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(ml_ + "/" + a.name))) << a.name;
      EXPECT_EQ(a.destination, ml_ + "/.archive/20240131-235959/" + a.name);
      EXPECT_EQ(Snapshot(a.destination), before[a.name]) << a.name;
      if (s.label != "Redis down archives nothing") {
        EXPECT_FALSE(HasRecord(*m, a.name)) << a.name;
      }
    }
    for (const std::string& k : s.kept) {
      EXPECT_EQ(Snapshot(ml_ + "/" + k), before[k]) << k;
    }
    for (const std::string& w : s.warns) {
      // Once in the dry run, once in the real run.
      EXPECT_EQ(logs_.With(w).size(), 2u) << w;
    }
    EXPECT_FALSE(fs::exists(base_ + "/C"));
    EXPECT_FALSE(fs::exists(old_cwd / "C"));
    m->Close();
  }
}

// The held dataset's skip names its holders; the listing shows them.
TEST_P(CleanupScenarioTest, HoldsNameTheirJobsAndExpire) {
  Fresh("holds");
  auto m = Make();
  ASSERT_NE(m, nullptr);
  Dir("ds");
  Record(*m, "ds", 10, Year2020());
  Hold(*m, "ds", "job-b", Now() + std::chrono::hours(2));
  Hold(*m, "ds", "job-a", Now() + std::chrono::hours(1));
  if (sshd_) GiveTo(base_, user());
  auto entries = m->ListDatasetEntries();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_EQ((*entries)[0].holders.size(), 2u);
  EXPECT_EQ((*entries)[0].holders[0].job, "job-a");  // soonest end first
  EXPECT_EQ((*entries)[0].holders[0].expiry, Now() + std::chrono::hours(1));
  CleanupReport r;
  ASSERT_TRUE(m->CleanupOldData(&r).ok());
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].why, "held");
  EXPECT_EQ(r.skipped[0].holders, (std::vector<std::string>{"job-a", "job-b"}));
  auto skip = logs_.With("skipping dataset in use");
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0]["holders"], json::array({"job-a", "job-b"}));
  // An hour and a second later job-a's hold has ended; two hours later both.
  clock_.Set(Now() + std::chrono::hours(1) + std::chrono::seconds(1));
  entries = m->ListDatasetEntries();
  ASSERT_EQ((*entries)[0].holders.size(), 1u);
  clock_.Set(Now() + std::chrono::hours(2));
  ASSERT_TRUE(m->CleanupOldData(&r).ok());
  ASSERT_EQ(r.archived.size(), 1u);
  // The archive drops the ended holds with the record.
  auto left = m->task_queue()->GetRedisClient()->Do(
      m->context(), {"EXISTS", HoldsKey(m->dataset_store()->host_id(), "ds"), "ml:dataset:holders:ds"});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->integer, 0);
  m->Close();
}

// A hold ends as soon as its job's status hash holds one of
// hold_release_statuses: the size pass then takes the dataset. A live hold
// keeps it, and the run says by how much the budget stays exceeded (warn
// record, report, gauge).
TEST_P(CleanupScenarioTest, SizeBudgetIsKeptOrItsExcessReported) {
  struct Case {
    std::string status;  // of ml:status:<job>; empty: no status hash
    std::vector<std::string> release_statuses;  // empty: the default
    bool archived;
  };
  const Case cases[] = {
      {"completed", {}, true},  {"failed", {}, true},
      {"cancelled", {}, true},  {"running", {}, false},
      {"", {}, false},          {"finished", {"finished"}, true},
      {"completed", {"finished"}, false},
  };
  config_.MaxSizeGB = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " of " + std::to_string(c.release_statuses.size()));
    config_.HoldReleaseStatuses = c.release_statuses;
    Fresh("budget");
    auto m = Make();
    ASSERT_NE(m, nullptr);
    Dir("ds");
    Dir("small");
    // Recently used (never old), 2 GB: over the 1 GB budget on its own.
    Record(*m, "ds", 2 * kGB, Now() - std::chrono::hours(1));
    Record(*m, "small", 100, Now());
    Hold(*m, "ds", "job-1", Now() + std::chrono::hours(24));
    if (!c.status.empty()) {
      ASSERT_TRUE(m->task_queue()
                      ->GetRedisClient()
                      ->HSet(m->context(), "ml:status:job-1", {{"status", c.status}})
                      .ok());
    }
    if (sshd_) GiveTo(base_, user());
    CleanupReport r;
    ASSERT_TRUE(m->CleanupOldData(&r).ok());
    const std::string metrics = MetricsExposition();
    const auto warned = logs_.With("size budget exceeded by datasets in use");
    if (c.archived) {
      // The least recently used goes first, and then the total fits.
      ASSERT_EQ(r.archived.size(), 1u);
      EXPECT_EQ(r.archived[0].name, "ds");
      EXPECT_EQ(r.archived[0].reason, "max_size");
      EXPECT_FALSE(fs::exists(ml_ + "/ds"));
      EXPECT_EQ(r.over_budget_bytes, 0);
      EXPECT_TRUE(warned.empty());
      EXPECT_THAT(metrics, HasSubstr("\nskiffle_size_budget_exceeded_bytes 0\n"));
    } else {
      // Everything else went ("small"): the held dataset alone is 1 GB over.
      ASSERT_EQ(r.archived.size(), 1u);
      EXPECT_EQ(r.archived[0].name, "small");
      EXPECT_TRUE(fs::exists(ml_ + "/ds/f"));
      EXPECT_EQ(r.over_budget_bytes, kGB);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["level"], "WARN");
      EXPECT_EQ(warned[0]["over_gb"], 1.0);
      EXPECT_EQ(warned[0]["datasets"], json::array({"ds"}));
      EXPECT_EQ(warned[0]["jobs"], json::array({"job-1"}));
      EXPECT_THAT(metrics, HasSubstr("\nskiffle_size_budget_exceeded_bytes 1073741824\n"));
    }
    m->Close();
  }
}

// A record with a negative size cannot lower the total (and so switch the
// size budget off): its entry is measured on the ML server, never archived
// that run, and one warning names it; the size pass goes on without it.
TEST_P(CleanupScenarioTest, ANegativeSizeIsMeasuredAndUnjudged) {
  config_.MaxSizeGB = 1;
  Fresh("negative");
  auto m = Make();
  ASSERT_NE(m, nullptr);
  Dir("neg");
  Dir("big");
  Raw(*m, "ml:dataset:neg",
      R"({"name":"neg","size_bytes":-9223372036854775808,"location":"ml",)"
      R"("last_access":"2020-01-01T00:00:00Z"})");
  Record(*m, "big", 2 * kGB, Now());
  if (sshd_) GiveTo(base_, user());
  CleanupReport r;
  ASSERT_TRUE(m->CleanupOldData(&r).ok());
  EXPECT_TRUE(fs::exists(ml_ + "/neg/f"));  // old by its record, but unjudged
  ASSERT_EQ(r.archived.size(), 1u);
  EXPECT_EQ(r.archived[0].name, "big");
  EXPECT_GT(r.total_bytes_before, 2 * kGB);  // big plus neg's measured bytes
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].name, "neg");
  EXPECT_EQ(r.skipped[0].why, kSkipUnjudged);
  const auto warned = logs_.With("dataset records with a negative size; measured on the ML server");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["datasets"], json::array({"neg"}));
  m->Close();
  config_.MaxSizeGB = 100;
}

// A fetch holds for hold_hours, not max_age_hours; fetching again renews.
TEST_P(CleanupScenarioTest, AFetchHoldsForHoldHours) {
  config_.HoldHours = 3;
  Fresh("hold-hours");
  WriteTree(base_ + "/nas/ds", {{"f", "data"}});
  auto m = Make();
  ASSERT_NE(m, nullptr);
  if (sshd_) GiveTo(base_, user());
  ASSERT_TRUE(m->FetchDataset("job-1", "ds").ok());
  auto held = m->ListDatasetEntries();
  ASSERT_TRUE(held.ok());
  ASSERT_EQ((*held)[0].holders.size(), 1u);
  EXPECT_EQ((*held)[0].holders[0].expiry, Now() + std::chrono::hours(3));
  clock_.Set(Now() + std::chrono::hours(2));
  ASSERT_TRUE(m->FetchDataset("job-1", "ds").ok());  // found present: renewed
  clock_.Set(Now() + std::chrono::hours(4));
  held = m->ListDatasetEntries();
  ASSERT_EQ((*held)[0].holders.size(), 1u);
  EXPECT_EQ((*held)[0].holders[0].expiry, Now() + std::chrono::hours(5));
  m->Close();
  config_.HoldHours = 0;
}

// The batched du over SSH: an entry with a subdirectory the login user
// cannot read gets size 0, as GetFileSize would; its neighbours keep
// theirs.
TEST_P(CleanupScenarioTest, UnreadablePartSizesTheEntryAtZero) {
  if (GetParam() != Side::kSsh || user() == "root") {
    GTEST_SKIP() << "needs a login that permissions bind";
  }
  Fresh("du");
  auto m = Make();
  ASSERT_NE(m, nullptr);
  Dir("a");
  Dir("part");
  Dir("z");
  fs::create_directories(ml_ + "/part/locked/deeper");
  WriteTree(ml_ + "/part/locked/deeper", {{"x", std::string(5000, 'x')}});
  GiveTo(base_, user());
  fs::permissions(ml_ + "/part/locked", fs::perms::none);
  auto list = m->ListDatasetsOnML();
  fs::permissions(ml_ + "/part/locked", fs::perms::owner_all);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].size_bytes, DuBytes(ml_ + "/a"));
  EXPECT_EQ((*list)[1].size_bytes, 0);
  EXPECT_EQ((*list)[2].size_bytes, DuBytes(ml_ + "/z"));
  m->Close();
}

// The space check: with the archive on the data directory's file system
// archiving frees nothing, so the check fails at once and moves nothing;
// with the archive elsewhere the cleanup runs and makes room.
TEST_P(CleanupScenarioTest, SpaceCheckCleansOnlyWhereArchivingFreesSpace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  for (bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "archive elsewhere" : "archive beside the data");
    Fresh(elsewhere ? "space-elsewhere" : "space-beside");
    Tmpfs fs4(base_ + "/mlfs", "4m");
    if (!fs4.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << fs4.error();
    ml_ = base_ + "/mlfs/ml";
    config_.MLDataDir = ml_;
    if (elsewhere) config_.ArchiveDir = base_ + "/archive";
    WriteTree(base_ + "/nas/new", {{"f", std::string(3 << 20, 'n')}});
    WriteTree(ml_ + "/old", {{"f", std::string(2 << 20, 'o')}});
    auto m = Make();
    ASSERT_NE(m, nullptr);
    Record(*m, "old", 2 << 20, Year2020());
    if (sshd_) GiveTo(base_, user());
    const auto old_snap = Snapshot(ml_ + "/old");
    Status st = m->ValidateDatasetWithCleanup("new");
    if (!elsewhere) {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(),
                  ::testing::MatchesRegex("dataset new \\(0\\.00GB\\) too large for available "
                                          "space \\(0\\.00GB\\) even after cleanup"));
      EXPECT_EQ(Snapshot(ml_ + "/old"), old_snap);
      EXPECT_TRUE(logs_.With("running data cleanup").empty());
      EXPECT_EQ(
          logs_.With("insufficient space; no cleanup, archiving cannot free space here").size(),
          1u);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_FALSE(fs::exists(ml_ + "/old"));
      EXPECT_EQ(Snapshot(base_ + "/archive/20240131-235959/old"), old_snap);
      EXPECT_EQ(logs_.With("cleanup freed enough space").size(), 1u);
    }
    m->Close();
  }
}

// An archive on a small tmpfs fills up during the move: what fits is
// archived whole, the dataset that does not fit stays whole where it was,
// and nothing of it remains in the archive, visible or staged.
TEST_P(CleanupScenarioTest, ArchiveThatFillsUpMovesWhatFitsAndNoPartOfTheRest) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Fresh("full");
  Tmpfs small(base_ + "/archive", "1m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << small.error();
  config_.ArchiveDir = base_ + "/archive";
  auto m = Make();
  ASSERT_NE(m, nullptr);
  WriteTree(ml_ + "/a", {{"f", std::string(200 << 10, 'a')}});
  WriteTree(ml_ + "/b", {{"f", std::string(700 << 10, 'b')}, {"g", std::string(700 << 10, 'B')}});
  WriteTree(ml_ + "/c", {{"f", std::string(200 << 10, 'c')}});
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const char* n : {"a", "b", "c"}) {
    Record(*m, n, 1, Year2020());
    before[n] = Snapshot(ml_ + "/" + n);
  }
  if (sshd_) GiveTo(base_, user());
  CleanupReport r;
  ASSERT_TRUE(m->CleanupOldData(&r).ok());
  // Copies onto another file system run one at a time, so "b"'s partial
  // copy is gone before "c" is copied: only "b", which never fits, fails.
  std::set<std::string> failed;
  for (const CleanupReport::Failed& f : r.failed) {
    failed.insert(f.name);
    EXPECT_THAT(f.error, HasSubstr("No space left on device")) << f.name;
  }
  EXPECT_EQ(failed, std::set<std::string>{"b"});
  EXPECT_EQ(r.archived.size() + r.failed.size(), 3u);
  for (const char* n : {"a", "b", "c"}) {
    if (failed.count(n) != 0) {
      EXPECT_EQ(Snapshot(ml_ + "/" + n), before[n]) << n;
      EXPECT_TRUE(HasRecord(*m, n)) << n;
      for (const auto& e : fs::recursive_directory_iterator(base_ + "/archive")) {
        EXPECT_NE(e.path().filename().string(), n) << e.path();
      }
    } else {
      EXPECT_FALSE(fs::exists(ml_ + "/" + n)) << n;
      EXPECT_EQ(Snapshot(base_ + "/archive/20240131-235959/" + n), before[n]) << n;
    }
  }
  m->Close();
}

// A partial copy goes once its last attempt is older than max_age_hours,
// for any max_age_hours: one set far beyond any age ("never") keeps it.
TEST_P(CleanupScenarioTest, AbandonedPartialCopyGoesOnlyPastTheAgeLimit) {
  struct Case {
    int64_t max_age_hours;
    bool removed;
  };
  for (const Case& c : {Case{24, true}, Case{10'000'000, false}, Case{INT64_MAX / 2, false}}) {
    SCOPED_TRACE(c.max_age_hours);
    Fresh("partial-" + std::to_string(c.removed) + std::to_string(c.max_age_hours % 1000));
    config_.MaxAgeHours = c.max_age_hours;
    auto m = Make();
    ASSERT_NE(m, nullptr);
    const std::string staging = ml_ + "/.incoming/half";
    WriteTree(staging, {{"f", "half a copy"}});
    // Its last attempt: the year 2000.
    const struct timespec then[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, staging.c_str(), then, 0), 0);
    if (sshd_) GiveTo(base_, user());
    ASSERT_TRUE(m->CleanupOldData().ok());
    EXPECT_EQ(fs::exists(staging), !c.removed);
    EXPECT_EQ(logs_.With("removed abandoned partial copy").size(), c.removed ? 1u : 0u);
    m->Close();
  }
  config_.MaxAgeHours = 24;
}

// A job fetches a dataset (found present, held from then on) while a
// cleanup that listed it without a holder is on its way to move it: the
// cleanup leaves it where it is and says why; the other dataset goes.
TEST_P(CleanupScenarioTest, ADatasetFetchedDuringTheCleanupStays) {
  Fresh("fetched");
  auto m = Make();
  ASSERT_NE(m, nullptr);
  auto job = Make();
  ASSERT_NE(job, nullptr);
  Dir("a");
  Dir("b");
  WriteTree(base_ + "/nas/a", {{"f", "data of a"}});
  Record(*m, "a", 1, Year2020());
  Record(*m, "b", 1, Year2020());
  const auto a_before = Snapshot(ml_ + "/a");
  if (sshd_) GiveTo(base_, user());
  // The fetch runs once the cleanup has listed "a", before it moves it.
  Status fetched = Error("not run");
  logs_.OnRecord([&](const json& r) {
    if (r.value("msg", "") != "current storage usage") return;
    logs_.OnRecord(nullptr);
    fetched = job->FetchDataset("job-9", "a");
  });
  CleanupReport r;
  ASSERT_TRUE(m->CleanupOldData(&r).ok());
  logs_.OnRecord(nullptr);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(logs_.With("dataset already on ML server").size(), 1u);
  EXPECT_EQ(Snapshot(ml_ + "/a"), a_before);
  ASSERT_EQ(r.archived.size(), 1u);
  EXPECT_EQ(r.archived[0].name, "b");
  EXPECT_FALSE(fs::exists(ml_ + "/b"));
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].name, "a");
  EXPECT_EQ(r.skipped[0].why, kSkipFetched);
  EXPECT_EQ(logs_.With("skipping dataset fetched during the cleanup").size(), 1u);
  // "archiving dataset" counts the moves: the dataset left in place has
  // its skip record only.
  const auto moves = logs_.With("archiving dataset");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["dataset"], "b");
  EXPECT_EQ(moves[0]["reason"], "max_age");
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(HasRecord(*m, "a"));
  std::vector<DatasetLookup> held =
      m->dataset_store()->LookupDatasets(m->context(), {"a"}, clock_.Now());
  ASSERT_TRUE(held[0].holders.ok());
  ASSERT_EQ(held[0].holders->size(), 1u);
  EXPECT_EQ((*held[0].holders)[0].job, "job-9");
  // The next cleanup leaves it too: the fetch made it fresh, and held.
  CleanupReport again;
  ASSERT_TRUE(m->CleanupOldData(&again).ok());
  EXPECT_TRUE(again.archived.empty());
  EXPECT_EQ(Snapshot(ml_ + "/a"), a_before);
  job->Close();
  m->Close();
}

// Copies onto another file system never run side by side: a `cp` on PATH
// notes any copy that starts while another is still running (each lasts a
// good while), and eight datasets, enough for several batches, are
// archived without one such note.
TEST_P(CleanupScenarioTest, CopiesOntoAnotherFileSystemRunOneAtATime) {
  if (GetParam() != Side::kLocal) GTEST_SKIP() << "the local PATH is the one the test sets";
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Fresh("serial");
  Tmpfs other(base_ + "/archive", "64m");
  if (!other.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << other.error();
  config_.ArchiveDir = base_ + "/archive";
  const std::string watch = base_ + "/watch";
  const std::string shim =
      "#!/bin/sh\n"
      "if mkdir '" +
      watch +
      "/busy' 2>/dev/null; then\n"
      "  sleep 0.2; /bin/cp \"$@\"; s=$?; rmdir '" +
      watch +
      "/busy'; exit $s\n"
      "fi\n"
      "echo overlap >>'" +
      watch +
      "/overlaps'\n"
      "exec /bin/cp \"$@\"\n";
  WriteTree(base_ + "/bin", {{"cp", shim}});
  fs::permissions(base_ + "/bin/cp", fs::perms::owner_all);
  fs::create_directories(watch);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "/usr/bin:/bin";
  ::setenv("PATH", (base_ + "/bin:" + saved).c_str(), 1);
  auto m = Make();
  ASSERT_NE(m, nullptr);
  std::map<std::string, std::map<std::string, std::string>> before;
  for (int i = 0; i < 8; ++i) {
    const std::string n = "d" + std::to_string(i);
    WriteTree(ml_ + "/" + n, {{"f", std::string(4 << 10, static_cast<char>('a' + i))}});
    Record(*m, n, 1, Year2020());
    before[n] = Snapshot(ml_ + "/" + n);
  }
  CleanupReport r;
  Status st = m->CleanupOldData(&r);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(fs::exists(watch + "/overlaps"));
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(r.archived.size(), before.size());
  for (const auto& [n, snap] : before) {
    EXPECT_FALSE(fs::exists(ml_ + "/" + n)) << n;
    EXPECT_EQ(Snapshot(base_ + "/archive/20240131-235959/" + n), snap) << n;
  }
  m->Close();
}

// A move across file systems ended at some point by closing the manager
// (its commands are killed): whichever point it reached, each dataset is
// whole at the data directory, or whole in the archive, or both, and never
// partly visible at either end. The next run completes the archive.
TEST_P(CleanupScenarioTest, InterruptedMoveLeavesNoHalfDataset) {
  if (GetParam() != Side::kLocal) GTEST_SKIP() << "the local copy is the one killed with us";
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fresh("cut" + std::to_string(round));
    Tmpfs big(base_ + "/archive", "256m");
    if (!big.mounted()) GTEST_SKIP() << "cannot mount tmpfs: " << big.error();
    config_.ArchiveDir = base_ + "/archive";
    auto m = Make();
    ASSERT_NE(m, nullptr);
    std::map<std::string, std::string> tree;
    for (int i = 0; i < 200; ++i)
      tree["d" + std::to_string(i % 20) + "/f" + std::to_string(i)] =
          std::string(64 << 10, static_cast<char>('a' + i % 26));
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const char* n : {"big", "second"}) {
      WriteTree(ml_ + "/" + n, tree);
      Record(*m, n, 1, Year2020());
      before[n] = Snapshot(ml_ + "/" + n);
    }
    // Round 0 cuts as soon as the staging copy appears, the others a bit
    // later; which step the move reached does not matter.
    std::thread cutter([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(base_ + "/archive/.incoming/big") &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
      m->Close();
    });
    CleanupReport r;
    (void)m->CleanupOldData(&r);
    cutter.join();
    for (const auto& [name, snap] : before) {
      const std::string at_data = ml_ + "/" + name;
      const std::string at_archive = base_ + "/archive/20240131-235959/" + name;
      const bool in_data = fs::exists(at_data), in_archive = fs::exists(at_archive);
      EXPECT_TRUE(in_data || in_archive) << name;
      if (in_data) {
        EXPECT_EQ(Snapshot(at_data), snap) << name;
      }
      if (in_archive) {
        EXPECT_EQ(Snapshot(at_archive), snap) << name;
      }
    }
    m.reset();
    // A fresh run finishes the job; the staging folders end empty.
    auto again = Make();
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->CleanupOldData().ok());
    for (const auto& [name, snap] : before) {
      EXPECT_FALSE(fs::exists(ml_ + "/" + name)) << name;
      bool found = false;
      for (const auto& stamp : fs::directory_iterator(base_ + "/archive")) {
        if (stamp.path().filename().string()[0] == '.') continue;
        if (fs::exists(stamp.path() / name)) {
          EXPECT_EQ(Snapshot((stamp.path() / name).string()), snap) << name;
          found = true;
        }
      }
      EXPECT_TRUE(found) << name;
    }
    EXPECT_TRUE(Snapshot(base_ + "/archive/.incoming").empty());
    // A batch killed while it removed a source it had already archived
    // leaves the rest of it in its hidden removal folder under .incoming,
    // which the cleanup of abandoned partial copies takes after
    // max_age_hours; neither end shows any of it.
    again->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, CleanupScenarioTest, ::testing::Values(Side::kLocal, Side::kSsh),
                         [](const ::testing::TestParamInfo<Side>& p) {
                           return p.param == Side::kLocal ? "Local" : "Ssh";
                         });

}  // namespace
}  // namespace dm::testing
