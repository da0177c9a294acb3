// Cleanup benchmark: a cleanup whose age pass archives every second of N
// datasets (records in a real Redis, half of them years old) against a
// plain shell loop of `mv` over the same names, in the same run.
//
//   cleanup_bench [--mode=local|ssh|both] [--datasets=10000[,50000...]] [--reps=3]
//                 [--archive=<dir>]
//
// local: both sides in local mode; ssh: the ML side over a real sshd.
// Every timed run starts from a freshly built tree. --archive puts the
// archive directory elsewhere (another filesystem, say); by default it is
// the data directory's own .archive, as in a default configuration. The
// cleanup is timed whole: the clock read, listing, lookups, moves (each
// dataset's lock file checked against the listing's time) and record
// deletion.
// Figures go to standard output; nothing is asserted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/shell_quote.h"
#include "core/cleanup_report.h"
#include "core/data_manager.h"
#include "exec/ssh_client.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"
#include "sshd_fixture.h"
#include "storage/dataset_store.h"

namespace dm {
namespace {

namespace fs = std::filesystem;

std::string DatasetName(long long i) { return "dataset-" + std::to_string(i); }

// N datasets of one small file each under `ml`, each with the lock file
// its fetch left (last touched in 2020), nothing else.
void BuildTree(const std::string& ml, long long datasets) {
  fs::remove_all(ml);
  fs::create_directories(fs::path(ml) / ".incoming");
  const struct timespec fetched[2] = {{1577836800, 0}, {1577836800, 0}};
  for (long long i = 0; i < datasets; ++i) {
    fs::path dir = fs::path(ml) / DatasetName(i);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "data") << std::string(static_cast<size_t>(100 + i % 900), 'x');
    const fs::path lock = fs::path(ml) / ".incoming" / (DatasetName(i) + ":lock");
    std::ofstream(lock).close();
    ::utimensat(AT_FDCWD, lock.c_str(), fetched, 0);
  }
}

// Datasets left: the entries of `dir` whose names do not begin with a dot.
long long CountDatasets(const fs::path& dir) {
  std::error_code ec;
  long long n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().front() != '.') ++n;
  }
  return n;
}

struct Figures {
  double loop = 1e18;
  double cleanup = 1e18;
  long long archived = 0;
  long long left = 0;
};

Figures Run(const std::string& label, bool ssh, long long datasets, int reps,
            const std::string& archive_flag) {
  Figures f;
  std::string tmpl = (fs::temp_directory_path() / "dm_cleanup_bench_XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  const std::string ml = root + "/ml";
  const std::string archive = archive_flag.empty() ? ml + "/.archive" : archive_flag;

  std::unique_ptr<SshdServer> sshd;
  auto ml_side = MLSide(ssh, &sshd);
  if (!ml_side.ok()) {
    std::printf("%s: skipped (%s)\n", label.c_str(), ml_side.error().message().c_str());
    fs::remove_all(root);
    return f;
  }
  auto redis_server = RedisServer::Start();
  if (!redis_server.ok()) {
    std::printf("%s: skipped (no redis-server: %s)\n", label.c_str(),
                redis_server.error().message().c_str());
    fs::remove_all(root);
    return f;
  }

  DataManagerParts parts;
  parts.ml = std::move(*ml_side);
  parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
  QueueConfig qc;
  qc.RedisAddr = (*redis_server)->addr();
  auto q = NewTaskQueue(qc);
  if (!q.ok()) {
    std::printf("%s: redis failed: %s\n", label.c_str(), q.error().message().c_str());
    fs::remove_all(root);
    return f;
  }
  parts.queue = std::move(*q);
  const bool verbose = std::getenv("DM_BENCH_LOG") != nullptr;
  parts.logger =
      Logger::NewLogger(static_cast<int>(verbose ? LogLevel::kInfo : LogLevel::kError), false);
  parts.close_pause = Duration::zero();
  DataConfig config;
  config.MLDataDir = ml;
  config.NASDataDir = root + "/nas";
  config.ArchiveDir = archive_flag;
  config.MaxAgeHours = 24;
  config.MaxSizeGB = int64_t{1} << 20;  // the age pass alone decides
  auto m = NewDataManagerFromParts(config, std::move(parts));
  DatasetStore& store = *m->dataset_store();
  const Context ctx = Context::Background();

  // Every second dataset is years old, the rest were used just now. The
  // loop reads the same names from a file: tens of thousands of them do
  // not fit on one command line.
  const std::string names_file = root + "/names";
  {
    std::ofstream names(names_file);
    for (long long i = 0; i < datasets; i += 2) names << DatasetName(i) << '\n';
  }
  const std::string loop = "cd " + shellQuote(ml) + " && mkdir -p " +
                           shellQuote(archive + "/loop") +
                           " && while IFS= read -r n; do mv -- \"$n\" " +
                           shellQuote(archive + "/loop") + "/; done < " + shellQuote(names_file);

  const Time old = Time::FromUnix(1577836800);  // 2020-01-01T00:00:00Z
  const Time fresh = Clock::Real().Now();
  for (int r = 0; r < reps; ++r) {
    BuildTree(ml, datasets);
    fs::remove_all(archive);
    if (sshd) HandOver(root, sshd->user());
    f.loop = std::min(f.loop, Seconds([&] {
                        CommandResult res = m->ml_server().Exec(loop);
                        if (!res.ok()) {
                          std::printf("loop failed: %s\n", res.status.error().message().c_str());
                        }
                      }));

    BuildTree(ml, datasets);
    fs::remove_all(archive);
    if (sshd) HandOver(root, sshd->user());
    for (long long i = 0; i < datasets; ++i) {
      DatasetInfo info{DatasetName(i), 1000, "ml", i % 2 == 0 ? old : fresh};
      if (Status st = store.SaveDatasetInfo(ctx, info); !st.ok()) {
        std::printf("record failed: %s\n", st.error().message().c_str());
        break;
      }
    }
    CleanupReport report;
    f.cleanup = std::min(f.cleanup, Seconds([&] {
                           if (Status st = m->CleanupOldData(&report); !st.ok()) {
                             std::printf("cleanup failed: %s\n", st.error().message().c_str());
                           }
                         }));
    f.archived = static_cast<long long>(report.archived.size());
    f.left = CountDatasets(ml);
  }
  std::printf(
      "%s (%lld datasets, %lld archived, %lld left, best of %d): mv loop over %lld %.3f s, "
      "cleanup %.3f s, ratio %.2f (goal <= 1)\n",
      label.c_str(), datasets, f.archived, f.left, reps, (datasets + 1) / 2, f.loop, f.cleanup,
      f.cleanup / f.loop);
  std::fflush(stdout);
  m->Close();
  fs::remove_all(root);
  if (!archive_flag.empty()) fs::remove_all(archive_flag);
  return f;
}

int Main(int argc, char** argv) {
  const std::string mode = Flag(argc, argv, "mode", "both");
  const std::vector<std::string> counts = SplitList(Flag(argc, argv, "datasets", "10000"));
  const int reps = std::atoi(Flag(argc, argv, "reps", "3").c_str());
  const std::string archive = Flag(argc, argv, "archive", "");
  for (const std::string& c : counts) {
    const long long n = std::atoll(c.c_str());
    if (mode == "local" || mode == "both") Run("local cleanup", false, n, reps, archive);
    if (mode == "ssh" || mode == "both") Run("ssh cleanup", true, n, reps, archive);
  }
  return 0;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) { return dm::Main(argc, argv); }
