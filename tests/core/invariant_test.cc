// Whatever the datasets, their recorded sizes and access times, the
// budgets and where the archive lies (beside the data, elsewhere, on
// another file system), a cleanup only moves: the bytes under the data
// directory and the archive stay the same, every archived dataset is byte-identical
// to what was there, and every other dataset is left untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/data_manager.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGB = int64_t{1} << 30;

TEST(CleanupInvariantTest, RandomDatasetsAndBudgetsOnlyMoveData) {
  auto redis = RedisServer::Start();
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  const Time base = Time(std::chrono::seconds(1700000000));
  ManualClock clock(base);

  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TempDir tmp("dm_invariant");
    const std::string ml = tmp.Sub("ml");
    fs::create_directories(ml);

    DataConfig config;
    config.MLDataDir = ml;
    // The archive beside the data, or elsewhere (another directory; on a
    // tmpfs when this process may mount one, so that moves cross file
    // systems).
    std::optional<Tmpfs> other_fs;
    std::string archive = ml + "/.archive";
    if (seed % 3 != 0) {
      archive = tmp.Sub("archive");
      fs::create_directories(archive);
      if (seed % 3 == 2 && geteuid() == 0) other_fs.emplace(archive, "64m");
      config.ArchiveDir = archive;
    }
    config.NASDataDir = tmp.Sub("nas");
    config.MaxAgeHours = 1 + static_cast<int64_t>(rng() % 48);
    config.MaxSizeGB = 1 + static_cast<int64_t>(rng() % 3);

    DataManagerParts parts;
    parts.ml = std::move(*NewSSHClient("", "", "", 22, ""));
    parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
    QueueConfig qc;
    qc.RedisAddr = (*redis)->addr();
    auto queue = NewTaskQueue(qc);
    ASSERT_TRUE(queue.ok());
    parts.queue = std::move(*queue);
    LogCapture logs;
    parts.logger = logs.MakeLogger();
    parts.clock = &clock;
    parts.close_pause = Duration::zero();
    auto m = NewDataManagerFromParts(config, std::move(parts));
    ASSERT_TRUE(m->task_queue()->GetRedisClient()->Do(m->context(), {"FLUSHALL"}).ok());

    const int count = 1 + static_cast<int>(rng() % 9);
    std::map<std::string, std::map<std::string, std::string>> before;
    for (int i = 0; i < count; ++i) {
      std::string name = "ds " + std::to_string(i);
      if (rng() % 7 == 0) name += ":bad";
      if (rng() % 5 == 0) name = "it's " + name;
      WriteTree(ml + "/" + name, RandomTree(rng, 1 + static_cast<int>(rng() % 6), 3000));
      before[name] = Snapshot(ml + "/" + name);
      if (rng() % 4 != 0) {
        // Recorded sizes stand in for large datasets; the files are small.
        int64_t size = static_cast<int64_t>(rng() % static_cast<unsigned>(kGB)) *
                       static_cast<int64_t>(1 + rng() % 2);
        Time access =
            rng() % 6 == 0 ? kZeroTime : clock.Now() - std::chrono::minutes(rng() % (72 * 60));
        DatasetInfo info{name, size, "ml", access};
        ASSERT_TRUE(m->dataset_store()->SaveDatasetInfo(m->context(), info).ok());
      }
    }
    auto bytes_now = [&] { return FileBytes(ml) + (seed % 3 != 0 ? FileBytes(archive) : 0); };
    const int64_t bytes_before = bytes_now();

    // Two runs a second apart, the second with a smaller budget.
    ASSERT_TRUE(m->CleanupOldData().ok());
    clock.Set(clock.Now() + std::chrono::seconds(1));
    ASSERT_TRUE(m->CleanupOldData().ok());

    EXPECT_EQ(bytes_now(), bytes_before);
    for (const auto& [name, snap] : before) {
      std::vector<std::string> copies;
      if (fs::exists(ml + "/" + name)) copies.push_back(ml + "/" + name);
      if (fs::exists(archive)) {
        for (const auto& stamp : fs::directory_iterator(archive)) {
          if (stamp.path().filename().string()[0] == '.') continue;  // staging
          if (fs::exists(stamp.path() / name)) copies.push_back((stamp.path() / name).string());
        }
      }
      ASSERT_EQ(copies.size(), 1u) << name;
      EXPECT_EQ(Snapshot(copies[0]), snap) << name;
      if (name.find(':') != std::string::npos) {
        EXPECT_EQ(copies[0], ml + "/" + name);
      }
    }
    m->Close();
  }
}

}  // namespace
}  // namespace dm::testing
