// Cleanup benchmark: a cleanup whose age pass archives every second of N
// datasets (records in a real Redis, half of them years old) against a
// plain shell loop of `mv` over the same names, in the same run.
//
//   cleanup_bench [--mode=local|ssh|both] [--datasets=10000[,50000...]] [--reps=3]
//                 [--archive=<dir>]
//
// local: both sides in local mode; ssh: the ML side over a real sshd, and
// beside it an ML host without perl (its sessions' PATH lacks it), whose
// archive batch locks and moves with a process per dataset: the program
// before the one-process mover, as the baseline of the same run.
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

#include <algorithm>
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

// A directory of links to every program of the standard directories but
// perl: the PATH of an ML host without perl, whose archive batch locks and
// moves with an flock per dataset and an mv per six (the program before
// archive_mover.pl), the baseline of the one-process mover.
std::string PathWithoutPerl(const std::string& dir) {
  fs::create_directories(dir);
  for (const char* from : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("perl", 0) == 0 || fs::exists(fs::symlink_status(dir + "/" + name))) {
        continue;
      }
      fs::create_symlink(it->path(), dir + "/" + name, ec);
    }
  }
  return dir;
}

// One way of running the cleanup: its own ML side and DataManager.
struct Variant {
  std::string label;
  std::unique_ptr<SshdServer> sshd;
  // The manager keeps a reference to its configuration.
  std::unique_ptr<DataConfig> config = std::make_unique<DataConfig>();
  std::unique_ptr<DataManager> manager;
  std::vector<double> seconds;
  long long archived = 0;
  long long left = 0;
};

std::string Spread(std::vector<double> v) {
  if (v.empty()) return "no run";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3f/%.3f/%.3f s", v.front(), v[v.size() / 2], v.back());
  return buf;
}

void Run(const std::string& label, bool ssh, long long datasets, int reps,
         const std::string& archive_flag) {
  std::string tmpl = (fs::temp_directory_path() / "dm_cleanup_bench_XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  const std::string ml = root + "/ml";
  const std::string archive = archive_flag.empty() ? ml + "/.archive" : archive_flag;

  auto redis_server = RedisServer::Start();
  if (!redis_server.ok()) {
    std::printf("%s: skipped (no redis-server: %s)\n", label.c_str(),
                redis_server.error().message().c_str());
    fs::remove_all(root);
    return;
  }
  std::vector<Variant> variants;
  std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {{"cleanup", {}}};
  if (ssh) {
    kinds.push_back({"cleanup on a host without perl",
                     {"PATH=" + PathWithoutPerl(root + "/bin-without-perl")}});
  }
  for (auto& [kind, env] : kinds) {
    Variant v;
    v.label = kind;
    auto ml_side = MLSide(ssh, &v.sshd, env);
    if (!ml_side.ok()) {
      std::printf("%s: skipped (%s)\n", label.c_str(), ml_side.error().message().c_str());
      fs::remove_all(root);
      return;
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
      return;
    }
    parts.queue = std::move(*q);
    const bool verbose = std::getenv("DM_BENCH_LOG") != nullptr;
    parts.logger =
        Logger::NewLogger(static_cast<int>(verbose ? LogLevel::kInfo : LogLevel::kError), false);
    parts.close_pause = Duration::zero();
    DataConfig& config = *v.config;
    config.MLDataDir = ml;
    config.NASDataDir = root + "/nas";
    config.ArchiveDir = archive_flag;
    config.MaxAgeHours = 24;
    config.MaxSizeGB = int64_t{1} << 20;  // the age pass alone decides
    v.manager = NewDataManagerFromParts(config, std::move(parts));
    variants.push_back(std::move(v));
  }
  const std::string user = variants.front().sshd ? variants.front().sshd->user() : "";
  DataManager& first = *variants.front().manager;
  DatasetStore& store = *first.dataset_store();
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
  std::vector<double> loop_seconds;
  // Alternated: the loop, then each variant, each from a fresh tree.
  for (int r = 0; r < reps; ++r) {
    BuildTree(ml, datasets);
    fs::remove_all(archive);
    if (!user.empty()) HandOver(root, user);
    loop_seconds.push_back(Seconds([&] {
      CommandResult res = first.ml_server().Exec(loop);
      if (!res.ok()) std::printf("loop failed: %s\n", res.status.error().message().c_str());
    }));
    for (Variant& v : variants) {
      BuildTree(ml, datasets);
      fs::remove_all(archive);
      if (!user.empty()) HandOver(root, user);
      for (long long i = 0; i < datasets; ++i) {
        DatasetInfo info{DatasetName(i), 1000, "ml", i % 2 == 0 ? old : fresh};
        if (Status st = store.SaveDatasetInfo(ctx, info); !st.ok()) {
          std::printf("record failed: %s\n", st.error().message().c_str());
          break;
        }
      }
      CleanupReport report;
      v.seconds.push_back(Seconds([&] {
        if (Status st = v.manager->CleanupOldData(&report); !st.ok()) {
          std::printf("cleanup failed: %s\n", st.error().message().c_str());
        }
      }));
      v.archived = static_cast<long long>(report.archived.size());
      v.left = CountDatasets(ml);
    }
  }
  std::vector<double> sorted_loop = loop_seconds;
  std::sort(sorted_loop.begin(), sorted_loop.end());
  const double loop_median = sorted_loop[sorted_loop.size() / 2];
  std::printf("%s, %lld datasets, %d runs each, min/median/max: mv loop over %lld: %s\n",
              label.c_str(), datasets, reps, (datasets + 1) / 2, Spread(loop_seconds).c_str());
  for (Variant& v : variants) {
    std::vector<double> sorted = v.seconds;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  %s (%lld archived, %lld left): %s, median ratio %.2f (goal <= 0.3)\n",
                v.label.c_str(), v.archived, v.left, Spread(v.seconds).c_str(),
                sorted[sorted.size() / 2] / loop_median);
  }
  std::fflush(stdout);
  for (Variant& v : variants) v.manager->Close();
  fs::remove_all(root);
  if (!archive_flag.empty()) fs::remove_all(archive_flag);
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
