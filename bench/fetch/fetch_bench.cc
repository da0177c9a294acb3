// Fetch benchmark: FetchDataset against the bare copy it wraps, on the same
// tree in the same run, and the peak memory of a fetch of many small files.
//
//   fetch_bench [--mode=local|ssh|both|rss|streams] [--files=1000] [--mb=1024]
//               [--reps=1] [--rss-files=200000] [--rss-bytes=512] [--redis=0|1]
//               [--bare-progress=0|1] [--ssh=0|1] [--streams=1,2,4,8]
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
// streams: the fetch at each of --streams (default 1,2,4,8) copies at once
//        against one bare copy (`cp -r` locally, `rsync -a` over sshd with
//        --ssh=1), the variants alternated over --reps rounds (at least 5):
//        min/median/max wall time and the median CPU time (this process
//        and its children; over sshd the copy's own CPU is the sshd's and
//        not counted).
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

void RunStreams(Env& env, int reps, long long files, long long mb,
                const std::vector<std::string>& streams) {
  MakeTree(env.nas + "/ds", files, mb * 1024 * 1024 / files);
  if (env.ml_sshd) HandOver(env.root, env.ml_sshd->user());
  Sh("sync");
  auto m = Manager(env);
  const bool ssh = env.ml_sshd != nullptr;
  const std::string bare_cmd = BareCopyCommand(env, "rsync -a ");
  m->ml_server().Exec(bare_cmd);  // warms the page cache
  std::vector<std::string> variants = {"bare"};
  for (const std::string& n : streams) variants.push_back(n);
  std::map<std::string, std::vector<Sample>> got;
  for (int r = 0; r < reps; ++r) {
    // Each round starts with another variant, so none gains from the order.
    for (size_t k = 0; k < variants.size(); ++k) {
      const std::string& v = variants[(k + static_cast<size_t>(r)) % variants.size()];
      Sh("rm -rf " + shellQuote(env.bare + "/ds") + " " + shellQuote(env.ml + "/ds") + " " +
         shellQuote(env.ml + "/.incoming") + "; sync");
      if (v == "bare") {
        got[v].push_back(Timed([&] {
          CommandResult res = m->ml_server().Exec(bare_cmd);
          if (!res.ok()) std::fprintf(stderr, "bare copy failed: %s\n", res.output.c_str());
        }));
      } else {
        env.config.TransferStreams = std::atoll(v.c_str());
        got[v].push_back(Timed([&] {
          Status st = m->FetchDataset("bench", "ds");
          if (!st.ok()) std::fprintf(stderr, "fetch failed: %s\n", st.error().message().c_str());
        }));
      }
    }
  }
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x.size() % 2 ? x[x.size() / 2] : (x[x.size() / 2 - 1] + x[x.size() / 2]) / 2;
  };
  auto summary = [&](const std::string& v) {
    std::vector<double> wall, cpu;
    for (const Sample& s : got[v]) {
      wall.push_back(s.wall);
      cpu.push_back(s.cpu);
    }
    return std::make_tuple(*std::min_element(wall.begin(), wall.end()), median(wall),
                           *std::max_element(wall.begin(), wall.end()), median(cpu));
  };
  const auto [bmin, bmed, bmax, bcpu] = summary("bare");
  const char* side = ssh ? "ssh, one rsync -a" : "local, one cp -r";
  std::printf(
      "streams (%lld files, %lld MiB, %d rounds) baseline %s: wall %.3f / %.3f / %.3f s "
      "(min/median/max), cpu %.3f s\n",
      files, mb, reps, side, bmin, bmed, bmax, bcpu);
  for (const std::string& v : streams) {
    const auto [mn, md, mx, cpu] = summary(v);
    std::printf(
        "  transfer_streams %s: wall %.3f / %.3f / %.3f s, cpu %.3f s, median %.2fx the "
        "baseline's\n",
        v.c_str(), mn, md, mx, cpu, md / bmed);
  }
  m->Close();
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
  if (mode == "streams") {
    Env env = MakeEnv(Flag(argc, argv, "ssh", "0") == "1", redis);
    if (Flag(argc, argv, "ssh", "0") == "1" && env.ml_sshd == nullptr) {
      std::printf("streams over ssh: skipped (no sshd)\n");
    } else {
      RunStreams(env, std::max(reps, 5), files, mb,
                 SplitList(Flag(argc, argv, "streams", "1,2,4,8")));
    }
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
