// Listing benchmark: ListDatasetsOnML of many datasets against `ls -1 <dir>`
// plus `du -sb <dir>/*`, in the same run.
//
//   list_bench [--mode=local|ssh|both] [--datasets=10000] [--reps=3] [--redis=1]
//              [--records=1] [--held=10]
//
// local: both sides in local mode; ssh: the ML side over a real sshd.
// With --redis=1 (the default) the manager has a store, and each listing
// reads the records and the holders of all names as in production. With
// --records=1 (the default) every dataset has a record (so its size comes
// from there) and one in every --held (0: none) has a live holder; with
// --records=0 none has either, and every size is measured.
// Figures go to standard output; nothing is asserted.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench_util.h"
#include "common/shell_quote.h"
#include "core/data_manager.h"
#include "exec/ssh_client.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"
#include "sshd_fixture.h"
#include "storage/dataset_store.h"

namespace dm {
namespace {

namespace fs = std::filesystem;

void Run(const std::string& label, bool ssh, long long datasets, int reps, bool redis, bool records,
         long long held_every) {
  std::string tmpl = (fs::temp_directory_path() / "dm_list_bench_XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  const std::string ml = root + "/ml";
  for (long long i = 0; i < datasets; ++i) {
    fs::path dir = fs::path(ml) / ("dataset-" + std::to_string(i));
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "data") << std::string(static_cast<size_t>(100 + i % 900), 'x');
  }

  std::unique_ptr<SshdServer> sshd;
  auto ml_side = MLSide(ssh, &sshd);
  if (!ml_side.ok()) {
    std::printf("%s: skipped (%s)\n", label.c_str(), ml_side.error().message().c_str());
    fs::remove_all(root);
    return;
  }
  if (sshd) HandOver(root, sshd->user());
  std::unique_ptr<RedisServer> redis_server;
  DataManagerParts parts;
  parts.ml = std::move(*ml_side);
  parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
  if (redis) {
    auto s = RedisServer::Start();
    if (s.ok()) {
      redis_server = std::move(*s);
      QueueConfig qc;
      qc.RedisAddr = redis_server->addr();
      auto q = NewTaskQueue(qc);
      if (q.ok()) parts.queue = std::move(*q);
    }
  }
  parts.logger = Logger::NewLogger(static_cast<int>(LogLevel::kWarn), false);
  parts.close_pause = Duration::zero();
  DataConfig config;
  config.MLDataDir = ml;
  config.NASDataDir = root + "/nas";
  auto m = NewDataManagerFromParts(config, std::move(parts));
  long long held = 0;
  if (DatasetStore* store = m->dataset_store(); store != nullptr && records) {
    const Context ctx = Context::Background();
    const Time now = Clock::Real().Now();
    for (long long i = 0; i < datasets; ++i) {
      const std::string name = "dataset-" + std::to_string(i);
      Status st = store->SaveDatasetInfo(ctx, DatasetInfo{name, 100 + i % 900, "ml", now});
      if (st.ok() && held_every > 0 && i % held_every == 0) {
        st = store->AddHolder(ctx, name, "job-" + std::to_string(i), now + std::chrono::hours(24),
                              now);
        ++held;
      }
      if (!st.ok()) {
        std::printf("%s: record failed: %s\n", label.c_str(), st.error().message().c_str());
        break;
      }
    }
  }

  const std::string bare =
      "ls -1 " + shellQuote(ml) + " >/dev/null && du -sb " + shellQuote(ml) + "/* >/dev/null";
  double best_bare = 1e18, best_list = 1e18;
  size_t entries = 0, marked = 0;
  int64_t total = 0;
  for (int r = 0; r < reps; ++r) {
    best_bare = std::min(best_bare, Seconds([&] { m->ml_server().Exec(bare); }));
    best_list = std::min(best_list, Seconds([&] {
                           auto list = m->ListDatasetEntries();
                           entries = list.ok() ? list->size() : 0;
                           total = 0;
                           marked = 0;
                           if (list.ok()) {
                             for (const DatasetEntry& e : *list) {
                               total += e.info.size_bytes;
                               marked += e.holders.empty() ? 0 : 1;
                             }
                           }
                         }));
  }
  std::printf(
      "%s (%lld datasets, %zu listed, %zu held of %lld, %.1f MiB, %s, best of %d): ls -1 + du "
      "-sb %.3f s, listing %.3f s, ratio %.2f (goal <= 1)\n",
      label.c_str(), datasets, entries, marked, held, static_cast<double>(total) / (1 << 20),
      m->dataset_store() ? "with store" : "no store", reps, best_bare, best_list,
      best_list / best_bare);
  m->Close();
  fs::remove_all(root);
}

int Main(int argc, char** argv) {
  const std::string mode = Flag(argc, argv, "mode", "both");
  const long long datasets = std::atoll(Flag(argc, argv, "datasets", "10000").c_str());
  const int reps = std::atoi(Flag(argc, argv, "reps", "3").c_str());
  const bool redis = Flag(argc, argv, "redis", "1") == "1";
  const bool records = Flag(argc, argv, "records", "1") == "1";
  const long long held_every = std::atoll(Flag(argc, argv, "held", "10").c_str());
  for (const bool remote : {false, true}) {
    if (mode != "both" && mode != (remote ? "ssh" : "local")) continue;
    Run(remote ? "ssh list" : "local list", remote, datasets, reps, redis, records, held_every);
  }
  return 0;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) { return dm::Main(argc, argv); }
