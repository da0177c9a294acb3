// Fetch benchmark: FetchDataset against the bare copy it wraps, on the same
// tree in the same run, and the peak memory of a fetch of many small files.
//
//   fetch_bench [--mode=local|ssh|both|rss|streams|copy|datasets] [--files=1000]
//               [--mb=1024] [--file-bytes=N] [--reps=1] [--rss-files=200000]
//               [--rss-bytes=512] [--redis=0|1] [--bare-progress=0|1] [--ssh=0|1]
//               [--streams=1,2,4,8] [--drop-caches=auto|0|1] [--scratch-fs=loop|plain]
//               [--cases=small,large] [--small-files=100000] [--small-bytes=4096]
//               [--large-files=4] [--large-mb=2048]
//               [--datasets=4] [--dataset-mb=500] [--dataset-files=100]
//               [--parallel=1,2,4] [--dataset-streams=1,8] [--binary=path]
//               [--compress=0|1]
//
// local: a local-mode fetch (cp -r through the staging directory) against
//        `cp -r` of the same tree; then the dataset lock and the staged
//        tree's verification timed apart (as a share of the fetch), and a
//        fetch with verify_checksums.
// ssh:   a fetch over a real sshd pair (rsync pull from the "NAS" sshd run
//        on the "ML" sshd) against `rsync -avz` of the same tree over the
//        same connection.
// rss:   the peak resident memory of this process across one fetch of
//        --rss-files files of --rss-bytes (over sshd when available).
// streams: the fetch of --files files of --file-bytes (default --mb over
//        --files) at each of --streams copies at once against one bare copy
//        (`cp -r` locally, `rsync -a` over sshd with --ssh=1; with
//        --compress=1 the fetch's rsync_compress and the bare `rsync -az`).
// copy:  the local goals in one run: --small-files of --small-bytes, then
//        --large-mb in --large-files, each as in streams.
// datasets: --datasets datasets of --dataset-mb in --dataset-files files
//        each in one `data_manager fetch` (the built command, against a
//        private redis-server) at fetch_parallel 1 and transfer_streams 1,
//        the serial fetch and baseline, and at each pair of --parallel and
//        --dataset-streams; beside them `cp -r` of the datasets one after
//        another.
// In streams, copy and datasets the variants are alternated over --reps
// rounds (at least 5), each round starting with another; min/median/max
// wall time and the median CPU time (this process and its children; over
// sshd the copy's own CPU is the sshd's and not counted) are printed with
// the load average. Before each run the copies are removed and, as root
// (--drop-caches=auto, the default) the page cache is dropped after a
// sync; the figures say whether it was. The copies land on a fresh ext4
// image on a loop device per run (--scratch-fs=loop, the default, as root;
// see ScratchFs), else in the temporary directory.
// Figures go to standard output; nothing is asserted.
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_util.h"
#include "common/shell_quote.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "core/dataset_lock.h"
#include "exec/ssh_client.h"
#include "queue/task_queue.h"
#include "redis_fixture/redis_server.h"
#include "sshd_fixture.h"

namespace dm {
namespace {

namespace fs = std::filesystem;

// `files` files of `bytes` random bytes, 100 to a directory.
void MakeTree(const std::string& root, long long files, long long bytes) {
  std::mt19937_64 rng(42);
  std::string buf(static_cast<size_t>(bytes), '\0');
  for (long long i = 0; i < files; ++i) {
    fs::path dir = fs::path(root) / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&buf[k], &v, 8);
    }
    std::ofstream out(dir / ("f" + std::to_string(i)), std::ios::binary);
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
}

long PeakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Env {
  std::string root, nas, ml, bare;
  DataConfig config;
  std::unique_ptr<SshdServer> nas_sshd, ml_sshd;
  std::unique_ptr<RedisServer> redis;
};

Env MakeEnv(bool ssh, bool redis) {
  Env env;
  std::string tmpl = (fs::temp_directory_path() / "dm_fetch_bench_XXXXXX").string();
  env.root = mkdtemp(tmpl.data());
  env.nas = env.root + "/nas";
  env.ml = env.root + "/ml";
  env.bare = env.root + "/bare";
  fs::create_directories(env.nas);
  fs::create_directories(env.ml);
  fs::create_directories(env.bare);
  env.config.MLDataDir = env.ml;
  env.config.NASDataDir = env.nas;
  env.config.MaxAgeHours = 24;
  env.config.MaxSizeGB = 100000;
  if (ssh) {
    SshdOptions nas_opts;
    nas_opts.user = LoginUser();
    auto nas = SshdServer::Start(nas_opts);
    if (!nas.ok()) {
      std::fprintf(stderr, "no sshd: %s\n", nas.error().message().c_str());
      return env;
    }
    env.nas_sshd = std::move(*nas);
    SshdOptions ml_opts;
    ml_opts.user = LoginUser();
    ml_opts.extra_config = {"SetEnv \"RSYNC_RSH=" + env.nas_sshd->ssh_command() + "\""};
    auto ml = SshdServer::Start(ml_opts);
    if (ml.ok()) env.ml_sshd = std::move(*ml);
    if (Status st = env.nas_sshd->ChownKeysTo(ml_opts.user); !st.ok()) {
      std::fprintf(stderr, "key hand-over: %s\n", st.error().message().c_str());
    }
    env.config.NASHost = "127.0.0.1";
    env.config.NASUser = env.nas_sshd->user();
  }
  if (redis) {
    auto server = RedisServer::Start();
    if (server.ok()) env.redis = std::move(*server);
  }
  return env;
}

std::unique_ptr<Executor> Client(SshdServer* s) {
  if (s == nullptr) return std::move(*NewSSHClient("", "", "", 22, ""));
  auto c = NewSSHClient("127.0.0.1", s->user(), s->ed25519_key(), s->port(), s->known_hosts());
  if (!c.ok()) {
    std::fprintf(stderr, "ssh: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

std::unique_ptr<DataManager> Manager(Env& env) {
  DataManagerParts parts;
  parts.ml = Client(env.ml_sshd.get());
  parts.nas = Client(env.nas_sshd.get());
  if (env.redis) {
    QueueConfig qc;
    qc.RedisAddr = env.redis->addr();
    auto q = NewTaskQueue(qc);
    if (q.ok()) parts.queue = std::move(*q);
  }
  parts.logger = Logger::NewLogger(
      static_cast<int>(getenv("DM_BENCH_LOG") ? LogLevel::kDebug : LogLevel::kWarn), false);
  parts.close_pause = Duration::zero();
  return NewDataManagerFromParts(env.config, std::move(parts));
}

void Cleanup(Env& env) {
  std::error_code ec;
  fs::remove_all(env.root, ec);
}

// The bare copy of the dataset "ds": `rsync` (as `rsync_head` starts it)
// from the NAS sshd over sshd, else `cp -r`.
std::string BareCopyCommand(const Env& env, const std::string& rsync_head) {
  if (env.ml_sshd == nullptr) {
    return "cp -r " + shellQuote(env.nas + "/ds") + " " + shellQuote(env.bare + "/ds");
  }
  return rsync_head + shellQuote(env.nas_sshd->user()) + "@" + shellQuote("127.0.0.1") + ":" +
         shellQuote(env.nas + "/ds") + "/ " + shellQuote(env.bare + "/ds") + "/";
}

void RunCopy(const std::string& label, Env& env, int reps, long long files, long long mb,
             bool bare_progress) {
  MakeTree(env.nas + "/ds", files, mb * 1024 * 1024 / files);
  if (env.ml_sshd) HandOver(env.root, env.ml_sshd->user());
  Sh("sync");
  auto m = Manager(env);
  const bool ssh = env.ml_sshd != nullptr;
  const std::string bare_cmd =
      BareCopyCommand(env, bare_progress ? "rsync -avz --progress " : "rsync -avz ");
  double best_bare = 1e18, best_fetch = 1e18;
  // A first bare copy warms the page cache for both.
  m->ml_server().Exec(bare_cmd);
  for (int r = 0; r < reps; ++r) {
    Sh("rm -rf " + shellQuote(env.bare + "/ds") + " " + shellQuote(env.ml + "/ds") + " " +
       shellQuote(env.ml + "/.incoming") + "; sync");
    // Alternate which copy goes first, so neither gains from the order.
    double bare = 0, fetch = 0;
    auto run_bare = [&] {
      bare = Seconds([&] {
        CommandResult res = m->ml_server().Exec(bare_cmd);
        if (!res.ok()) std::fprintf(stderr, "bare copy failed: %s\n", res.output.c_str());
      });
    };
    auto run_fetch = [&] {
      fetch = Seconds([&] {
        Status st = m->FetchDataset("bench", "ds");
        if (!st.ok()) std::fprintf(stderr, "fetch failed: %s\n", st.error().message().c_str());
      });
    };
    if (r % 2 == 0) {
      run_bare();
      Sh("sync");
      run_fetch();
    } else {
      run_fetch();
      Sh("sync");
      run_bare();
    }
    best_bare = std::min(best_bare, bare);
    best_fetch = std::min(best_fetch, fetch);
    std::printf("%s rep %d: bare %.3f s, FetchDataset %.3f s, ratio %.3f\n", label.c_str(), r + 1,
                bare, fetch, fetch / bare);
  }
  // What the lock and the verification add, timed apart on the same
  // trees: taking and releasing the lock, and the two digests (run at
  // once, as the fetch runs them) without and with checksums.
  double lock_s = 1e18, sizes_s = 1e18, sums_s = 1e18;
  const std::string nas_tree = env.nas + "/ds/.", ml_tree = env.ml + "/ds";
  Executor& source_host = ssh ? m->nas_server() : m->ml_server();
  auto digests = [&](bool checksums) {
    return Seconds([&] {
      std::thread other([&] { source_host.Exec(TreeDigestCommand(nas_tree, checksums)); });
      m->ml_server().Exec(TreeDigestCommand(ml_tree, checksums));
      other.join();
    });
  };
  for (int r = 0; r < std::max(reps, 3); ++r) {
    lock_s = std::min(lock_s, Seconds([&] {
                        auto l = TryLockDataset(m->ml_server(), Context::Background(),
                                                env.config.MLDataDir, "ds");
                        if (!l.ok() || !l->has_value()) std::fprintf(stderr, "lock failed\n");
                      }));
    sizes_s = std::min(sizes_s, digests(false));
    sums_s = std::min(sums_s, digests(true));
  }
  std::printf(
      "%s: lock take+release %.1f ms, verification by sizes %.1f ms, with checksums %.1f ms; "
      "lock and size verification %.1f%% of the fetch (goal <= 5%%), with checksums %.1f%%\n",
      label.c_str(), lock_s * 1e3, sizes_s * 1e3, sums_s * 1e3,
      100 * (lock_s + sizes_s) / best_fetch, 100 * (lock_s + sums_s) / best_fetch);
  // And a whole fetch with verify_checksums on, after the same warm-up.
  Sh("rm -rf " + shellQuote(env.ml + "/ds") + "; sync");
  env.config.VerifyChecksums = true;
  const double with_sums = Seconds([&] {
    Status st = m->FetchDataset("bench", "ds");
    if (!st.ok()) std::fprintf(stderr, "fetch failed: %s\n", st.error().message().c_str());
  });
  env.config.VerifyChecksums = false;
  std::printf("%s: FetchDataset with verify_checksums %.3f s (%.3f of the bare copy)\n",
              label.c_str(), with_sums, with_sums / best_bare);

  const std::string who = ssh ? " as " + env.ml_sshd->user() : "";
  std::printf(
      "%s%s (%lld files, %lld MiB, best of %d): bare %.3f s, FetchDataset %.3f s, ratio %.3f "
      "(goal <= 1.05)\n",
      label.c_str(), who.c_str(), files, mb, reps, best_bare, best_fetch, best_fetch / best_bare);
  m->Close();
}

struct Sample {
  double wall = 0, cpu = 0;
};

double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    getrusage(who, &ru);
    total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

Sample Timed(const std::function<void()>& fn) {
  const double cpu = CpuSeconds();
  Sample s;
  s.wall = Seconds(fn);
  s.cpu = CpuSeconds() - cpu;
  return s;
}

// The page cache dropped (as root, when the kernel lets us), after the
// dirty pages are written; false when it stays warm.
bool DropCaches(bool want) {
  Sh("sync");
  if (!want) return false;
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen + " on " +
         std::to_string(std::thread::hardware_concurrency()) + " CPUs";
}

// The ML data directory and the bare copy's target on a file system of
// their own, made afresh before each run: an ext4 image on a loop device
// (mounted without discard), so that no run pays for removing the last
// one's 100,000 files, which on a disk mounted with `discard` takes
// minutes. Without root (or with --scratch-fs=plain) both stay on the
// temporary directory's file system and are removed between runs.
class ScratchFs {
 public:
  ScratchFs(Env& env, bool loop) : env_(env), loop_(loop && geteuid() == 0) {
    image_ = env.root + "/scratch.img";
    mount_ = env.root + "/scratch";
    fs::create_directories(mount_);
  }
  ~ScratchFs() { Unmount(); }
  bool loop() const { return loop_; }
  // A fresh ML data directory and bare target, on a fresh file system.
  void Fresh() {
    if (!loop_) {
      Sh("find " + shellQuote(env_.bare) + " " + shellQuote(env_.ml) + " -mindepth 1 -delete");
      return;
    }
    Unmount();
    Sh("rm -f " + shellQuote(image_) + " && truncate -s 64G " + shellQuote(image_) +
       " && mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=1,lazy_journal_init=1 " +
       shellQuote(image_) + " && mount -o loop,nodiscard,noinit_itable " + shellQuote(image_) +
       " " + shellQuote(mount_));
    mounted_ = true;
    env_.ml = mount_ + "/ml";
    env_.bare = mount_ + "/bare";
    env_.config.MLDataDir = env_.ml;
    fs::create_directories(env_.bare);
    fs::create_directories(env_.ml);
  }

 private:
  void Unmount() {
    if (!mounted_) return;
    Sh("umount " + shellQuote(mount_) + " || umount -l " + shellQuote(mount_));
    mounted_ = false;
    Sh("rm -f " + shellQuote(image_));
  }
  Env& env_;
  bool loop_;
  bool mounted_ = false;
  std::string image_, mount_;
};

double Median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x.size() % 2 ? x[x.size() / 2] : (x[x.size() / 2 - 1] + x[x.size() / 2]) / 2;
}

// min/median/max wall and median CPU of one variant's samples.
struct Figures {
  double min = 0, median = 0, max = 0, cpu = 0;
};
Figures Summarize(const std::vector<Sample>& samples) {
  std::vector<double> wall, cpu;
  for (const Sample& s : samples) {
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
  }
  return {*std::min_element(wall.begin(), wall.end()), Median(wall),
          *std::max_element(wall.begin(), wall.end()), Median(cpu)};
}

// Runs every variant once a round, each round starting with another, so
// that none gains from the order; `prepare` runs untimed before each.
std::map<std::string, std::vector<Sample>> Alternate(
    const std::vector<std::string>& variants, int reps, const std::function<void()>& prepare,
    const std::function<void(const std::string&)>& run) {
  std::map<std::string, std::vector<Sample>> got;
  for (int r = 0; r < reps; ++r) {
    for (size_t k = 0; k < variants.size(); ++k) {
      const std::string& v = variants[(k + static_cast<size_t>(r)) % variants.size()];
      prepare();
      got[v].push_back(Timed([&] { run(v); }));
    }
  }
  return got;
}

void RunStreams(Env& env, int reps, long long files, long long file_bytes,
                const std::vector<std::string>& streams, bool drop, const std::string& goal,
                bool loop) {
  MakeTree(env.nas + "/ds", files, file_bytes);
  ScratchFs scratch(env, loop && env.ml_sshd == nullptr);
  if (env.ml_sshd) HandOver(env.root, env.ml_sshd->user());
  Sh("sync");
  auto m = Manager(env);
  const bool ssh = env.ml_sshd != nullptr;
  std::vector<std::string> variants = {"bare"};
  for (const std::string& n : streams) variants.push_back(n);
  const std::string load_before = LoadAverage();
  bool dropped = drop;
  auto got = Alternate(
      variants, reps,
      [&] {
        scratch.Fresh();
        dropped = DropCaches(drop) && dropped;
      },
      [&](const std::string& v) {
        if (v == "bare") {
          // Onto the fresh scratch file system.
          CommandResult res = m->ml_server().Exec(
              BareCopyCommand(env, env.config.RsyncCompress ? "rsync -az " : "rsync -a "));
          if (!res.ok()) std::fprintf(stderr, "bare copy failed: %s\n", res.output.c_str());
          return;
        }
        env.config.TransferStreams = std::atoll(v.c_str());
        Status st = m->FetchDataset("bench", "ds");
        if (!st.ok()) std::fprintf(stderr, "fetch failed: %s\n", st.error().message().c_str());
      });
  const Figures b = Summarize(got["bare"]);
  const char* side =
      !ssh ? "local, one cp -r" : env.config.RsyncCompress ? "ssh, one rsync -az" : "ssh, one rsync -a";
  std::printf(
      "streams (%lld files of %lld bytes, %d rounds, page cache %s, copies onto %s, load %s "
      "before, %s after)\n"
      "  baseline %s: wall %.3f / %.3f / %.3f s (min/median/max), cpu %.3f s\n",
      files, file_bytes, reps, dropped ? "dropped before each run" : "warm",
      scratch.loop() ? "a fresh ext4 per run" : "the temporary directory", load_before.c_str(),
      LoadAverage().c_str(), side, b.min, b.median, b.max, b.cpu);
  for (const std::string& v : streams) {
    const Figures f = Summarize(got[v]);
    std::printf(
        "  transfer_streams %s: wall %.3f / %.3f / %.3f s, cpu %.3f s, median %.2fx the "
        "baseline's (min %.2fx, max %.2fx)%s\n",
        v.c_str(), f.min, f.median, f.max, f.cpu, f.median / b.median, f.min / b.median,
        f.max / b.median, goal.c_str());
  }
  std::fflush(stdout);
  m->Close();
  Sh("rm -rf " + shellQuote(env.nas + "/ds"));
}

// `datasets` datasets in one `data_manager fetch` at fetch_parallel 1 (the
// serial fetch, the baseline) and at each of `parallel`, the command run
// whole against a private redis-server; beside them `cp -r` of the
// datasets one after another.
void RunDatasets(Env& env, int reps, int datasets, long long files, long long file_bytes,
                 const std::vector<std::string>& parallel, const std::vector<std::string>& streams,
                 bool drop,
                 const std::string& binary, bool loop) {
  if (!env.redis) {
    std::printf("datasets: skipped (no redis-server)\n");
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < datasets; ++i) {
    names.push_back("ds" + std::to_string(i));
    MakeTree(env.nas + "/" + names.back(), files, file_bytes);
  }
  ScratchFs scratch(env, loop);
  scratch.Fresh();
  // A variant "<fetch_parallel>/<transfer_streams>"; the baseline "1/1"
  // is the fetch one dataset after another, each in one copy.
  auto config_for = [&](const std::string& v) {
    const std::string p = v.substr(0, v.find('/')), n = v.substr(v.find('/') + 1);
    const std::string path = env.root + "/fetch-" + p + "-" + n + ".yaml";
    std::ofstream(path) << "ml_data_dir: \"" << env.ml << "\"\nnas_data_dir: \"" << env.nas
                        << "\"\nredis_addr: \"" << env.redis->addr() << "\"\nfetch_parallel: " << p
                        << "\ntransfer_streams: " << n << "\nmax_size_gb: 100000\n";
    return path;
  };
  std::string fetch_args;
  for (const std::string& n : names) fetch_args += " " + n;
  const std::string kBase = "1/1";
  std::vector<std::string> variants = {kBase, "serial cp -r"};
  for (const std::string& n : streams) {
    for (const std::string& p : parallel) {
      const std::string v = p + "/" + n;
      if (v != kBase && std::find(variants.begin(), variants.end(), v) == variants.end()) {
        variants.push_back(v);
      }
    }
  }
  std::map<std::string, std::string> commands;
  for (const std::string& v : variants) {
    if (v == "serial cp -r") {
      std::string cmd;
      for (const std::string& n : names) {
        cmd += (cmd.empty() ? "" : " && ") + std::string("cp -r ") + shellQuote(env.nas + "/" + n) +
               " " + shellQuote(env.bare + "/" + n);
      }
      commands[v] = cmd;
    } else {
      commands[v] = shellQuote(binary) + " --config " + shellQuote(config_for(v)) +
                    " fetch bench" + fetch_args;
    }
  }
  const std::string load_before = LoadAverage();
  bool dropped = drop;
  auto got = Alternate(
      variants, reps,
      [&] {
        scratch.Fresh();
        dropped = DropCaches(drop) && dropped;
      },
      [&](const std::string& v) {
        if (std::system((commands[v] + " >/dev/null 2>&1").c_str()) != 0) {
          std::fprintf(stderr, "%s failed\n", v.c_str());
        }
      });
  const Figures b = Summarize(got[kBase]);
  std::printf(
      "datasets (%d x %lld files of %lld bytes, %d rounds, page cache %s, copies onto %s, load "
      "%s before, %s after)\n"
      "  baseline, the serial fetch (fetch_parallel 1, transfer_streams 1): wall %.3f / %.3f / "
      "%.3f s (min/median/max), cpu %.3f s\n",
      datasets, files, file_bytes, reps, dropped ? "dropped before each run" : "warm",
      scratch.loop() ? "a fresh ext4 per run" : "the temporary directory", load_before.c_str(),
      LoadAverage().c_str(), b.min, b.median, b.max, b.cpu);
  for (const std::string& v : variants) {
    if (v == kBase) continue;
    const Figures f = Summarize(got[v]);
    const bool copy = v == "serial cp -r";
    const std::string label =
        copy ? v
             : "fetch_parallel " + v.substr(0, v.find('/')) + ", transfer_streams " +
                   v.substr(v.find('/') + 1);
    std::printf(
        "  %s: wall %.3f / %.3f / %.3f s, cpu %.3f s, median %.2fx the serial fetch's "
        "(min %.2fx, max %.2fx)%s\n",
        label.c_str(), f.min, f.median, f.max, f.cpu, f.median / b.median, f.min / b.median,
        f.max / b.median, copy || v[0] == '1' ? "" : " (goal <= 0.6x)");
  }
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  const std::string mode = Flag(argc, argv, "mode", "both");
  const long long files = std::atoll(Flag(argc, argv, "files", "1000").c_str());
  const long long mb = std::atoll(Flag(argc, argv, "mb", "1024").c_str());
  const int reps = std::atoi(Flag(argc, argv, "reps", "1").c_str());
  const long long rss_files = std::atoll(Flag(argc, argv, "rss-files", "200000").c_str());
  const bool redis = Flag(argc, argv, "redis", "0") == "1";
  // The fetch runs rsync with --progress; this gives the bare copy the same
  // flag, to tell the fetch's own cost from the flag's.
  const bool bare_progress = Flag(argc, argv, "bare-progress", "0") == "1";

  if (mode == "local" || mode == "both") {
    Env env = MakeEnv(false, redis);
    RunCopy("local cp -r", env, reps, files, mb, false);
    Cleanup(env);
  }
  if (mode == "ssh" || mode == "both") {
    Env env = MakeEnv(true, redis);
    if (env.ml_sshd == nullptr) {
      std::printf("ssh: skipped (no sshd)\n");
    } else {
      RunCopy(bare_progress ? "ssh rsync -avz --progress" : "ssh rsync -avz", env, reps, files, mb,
              bare_progress);
    }
    Cleanup(env);
  }
  // Dropping the page cache needs root; "auto" drops it when it can.
  const std::string drop_flag = Flag(argc, argv, "drop-caches", "auto");
  const bool drop = drop_flag == "1" || (drop_flag == "auto" && geteuid() == 0);
  const auto streams = SplitList(Flag(argc, argv, "streams", "1,2,4,8"));
  const bool loop = Flag(argc, argv, "scratch-fs", "loop") == "loop";
  if (mode == "streams") {
    Env env = MakeEnv(Flag(argc, argv, "ssh", "0") == "1", redis);
    if (Flag(argc, argv, "ssh", "0") == "1" && env.ml_sshd == nullptr) {
      std::printf("streams over ssh: skipped (no sshd)\n");
    } else {
      const long long bytes = std::atoll(
          Flag(argc, argv, "file-bytes", std::to_string(mb * 1024 * 1024 / files)).c_str());
      // The fetch and the bare rsync compress alike: both or neither.
      env.config.RsyncCompress = Flag(argc, argv, "compress", "0") == "1";
      RunStreams(env, std::max(reps, 5), files, bytes, streams, drop, "", loop);
    }
    Cleanup(env);
  }
  if (mode == "copy") {
    // The local goals: many small files at most 0.5x one cp -r, a few
    // large ones at most 1.0x.
    Env env = MakeEnv(false, redis);
    const auto cases = SplitList(Flag(argc, argv, "cases", "small,large"));
    for (const std::string& c : cases) {
      if (c == "small") {
        RunStreams(env, std::max(reps, 5),
                   std::atoll(Flag(argc, argv, "small-files", "100000").c_str()),
                   std::atoll(Flag(argc, argv, "small-bytes", "4096").c_str()), streams, drop,
                   " (goal <= 0.5x)", loop);
      } else if (c == "large") {
        const long long n = std::atoll(Flag(argc, argv, "large-files", "4").c_str());
        RunStreams(env, std::max(reps, 5), n,
                   std::atoll(Flag(argc, argv, "large-mb", "2048").c_str()) * 1024 * 1024 / n,
                   streams, drop, " (goal <= 1.0x)", loop);
      }
    }
    Cleanup(env);
  }
  if (mode == "datasets") {
    Env env = MakeEnv(false, true);
    const long long n = std::atoll(Flag(argc, argv, "dataset-files", "100").c_str());
    RunDatasets(env, std::max(reps, 5), std::atoi(Flag(argc, argv, "datasets", "4").c_str()), n,
                std::atoll(Flag(argc, argv, "dataset-mb", "500").c_str()) * 1024 * 1024 / n,
                SplitList(Flag(argc, argv, "parallel", "1,2,4")),
                SplitList(Flag(argc, argv, "dataset-streams", "1,8")), drop,
                Flag(argc, argv, "binary", DM_BINARY_PATH), loop);
    Cleanup(env);
  }
  if (mode == "rss") {
    Env env = MakeEnv(true, redis);
    // 512-byte files make 200,000 a dataset past the streamed copy's floor.
    MakeTree(env.nas + "/many", rss_files,
             std::atoll(Flag(argc, argv, "rss-bytes", "512").c_str()));
    if (env.ml_sshd) HandOver(env.root, env.ml_sshd->user());
    auto m = Manager(env);
    const long before = PeakRssKiB();
    double t = Seconds([&] {
      Status st = m->FetchDataset("bench", "many");
      if (!st.ok()) std::fprintf(stderr, "fetch failed: %s\n", st.error().message().c_str());
    });
    const long after = PeakRssKiB();
    std::printf(
        "rss (%lld files, %s): peak RSS %.1f MiB before, %.1f MiB after the fetch of "
        "%.1f s (goal <= 64 MiB)\n",
        rss_files, env.ml_sshd ? "rsync over sshd" : "local cp -r", before / 1024.0, after / 1024.0,
        t);
    m->Close();
    Cleanup(env);
  }
  return 0;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) { return dm::Main(argc, argv); }
