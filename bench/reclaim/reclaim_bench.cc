// Times lease-reclamation passes against a private redis-server and prints
// them beside `redis-benchmark -P 100 -t get` on the same server.
//
//   reclaim_bench [--tasks=N] [--expired-percent=P] [--others=N]
//                 [--runs=N] [--counts=100,1000,...] [--adds=N]
//                 [--daemons=1,16] [--period=S] [--window=S]
//
// First, the pipelined pass against the one-round-trip-per-page baseline,
// each over the same records, --runs times (default 3) at COUNT 100, the two
// taking turns: per pass its wall time, the server's CPU time (INFO cpu,
// used_cpu_user + used_cpu_sys of the redis-server), this process's CPU time
// (getrusage), and the wall time over the larger of the two CPU times, as
// min/median/max. A pass with expired leases (they are put back before each)
// and an idle one.
//
// Then, for each count in --daemons (default 1,16), that many reclaimer
// processes (this program, re-run as "--reclaimer=<redis addr>", each a task
// queue running the daemon's reclamation loop with the leader election and
// a --period of S seconds, default 20) share the server; after the first
// pass is recorded, the server's CPU time over --window seconds (default
// 60) per minute, and the passes recorded meanwhile.
//
// The store holds N task records (default 1,000,000), all "running" with a
// 7-day expiry, P percent of them (default 1) with a lease that ran out and
// the rest with a live one, plus N others unrelated keys. For each SCAN
// COUNT, the expired records are put back, then one
// pass reclaims them and a second pass finds nothing to do, as most minutes
// do. Beside each pass: the server's CPU time during it, the task keys it
// walked per second, that rate as a share of the GET rates, the longest
// single SCAN, MGET and EVALSHA the
// server logged during the pass (SLOWLOG, every command), and the worst
// round trip `redis-cli --latency` saw meanwhile from another client. Two
// floors per COUNT: the bare SCAN walk, and the walk with each page's MGET.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/manual_clock.h"
#include "common/printf.h"
#include "queue/reclaim_pass.h"
#include "queue/reclaim_leader.h"
#include "queue/task_queue.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsOf(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const Time kNow = Time(std::chrono::seconds(1700000000));

Task MakeTask(int i, bool expired) {
  Task t;
  t.id = "bench-" + std::to_string(i);
  t.job_name = "job-" + std::to_string(i % 100);
  t.args = "--epochs=10 --lr=0.001";
  t.status = "running";
  t.priority = i % 10;
  t.created_at = Time(std::chrono::seconds(1699990000));
  t.started_at = Time(std::chrono::seconds(1699995000));
  t.worker_id = "worker-" + std::to_string(i % 16);
  t.datasets = {"imagenet", "coco"};
  t.metadata = {{"team", "vision"}, {"queue", "gpu"}};
  t.gpu = 1;
  t.user_id = "u-1";
  t.username = "alice";
  t.created_by = "scheduler";
  t.leased_by = t.worker_id;
  t.lease_expiry = kNow + std::chrono::seconds(expired ? -60 : 600);
  t.max_retries = 3;
  return t;
}

bool Send(RedisClient& c, std::vector<RedisArgs>& batch) {
  PipelineResult p = c.Pipeline(Context::Background(), batch);
  batch.clear();
  if (!p.status.ok()) {
    std::fprintf(stderr, "populate: %s\n", p.status.error().message().c_str());
    return false;
  }
  return true;
}

// Writes the task records (all of them, or only the expired ones) and the
// other keys.
bool Populate(RedisClient& c, int tasks, int every, int others, bool expired_only) {
  std::vector<RedisArgs> batch;
  for (int i = 0; i < tasks; ++i) {
    const bool expired = every > 0 && i % every == 0;
    if (expired_only && !expired) continue;
    Task t = MakeTask(i, expired);
    batch.push_back({"SET", "ml:task:" + t.id, *EncodeTask(t), "EX", "604800"});
    if (batch.size() == 1000 && !Send(c, batch)) return false;
  }
  for (int i = 0; i < others; ++i) {
    batch.push_back({"SET", "other:data:" + std::to_string(i), "some value of moderate size"});
    if (batch.size() == 1000 && !Send(c, batch)) return false;
  }
  return batch.empty() || Send(c, batch);
}

// The last "<test>: <rate> requests per second" of a redis-benchmark run
// with 100 commands per pipeline; 0 when it is not installed.
double RedisBenchmarkRate(const RedisServer& server, const std::string& test,
                          const std::string& args) {
  std::string bin = FindRedisBinary("redis-benchmark");
  if (bin.empty()) return 0;
  std::string cmd = bin + " -h 127.0.0.1 -p " + std::to_string(server.port()) + " -P 100 -t " +
                    test + " " + args + " -q 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  std::string label = test;
  for (char& ch : label) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  label += ": ";
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    for (char* s = line; (s = std::strstr(s, label.c_str())) != nullptr; s += label.size()) {
      rate = std::atof(s + label.size());
    }
  }
  pclose(p);
  return rate;
}

double RedisBenchmarkGetRate(const RedisServer& server, int clients) {
  return RedisBenchmarkRate(server, "get", "-n 2000000 -c " + std::to_string(clients));
}

// Runs `redis-cli --latency` (one second of samples each time, when its
// output is not a terminal) over and over until stopped, keeping the worst
// round trip in milliseconds; -1 when redis-cli is not installed.
class LatencyProbe {
 public:
  explicit LatencyProbe(int port) {
    const std::string bin = FindRedisBinary("redis-cli");
    if (bin.empty()) return;
    const std::string cmd = bin + " -p " + std::to_string(port) + " --latency 2>/dev/null";
    thread_ = std::thread([this, cmd] {
      while (!stop_) {
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return;
        char line[256];
        while (std::fgets(line, sizeof(line), p) != nullptr) {
          double min = 0, max = 0;
          if (std::sscanf(line, "%lf %lf", &min, &max) == 2) worst_ = std::max(worst_.load(), max);
        }
        pclose(p);
      }
    });
  }
  // Waits for the sample second in progress.
  double Stop() {
    stop_ = true;
    if (!thread_.joinable()) return -1;
    thread_.join();
    return worst_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_{0};
  std::thread thread_;
};

// The longest duration (microseconds) per command name in the slow log.
std::map<std::string, int64_t> LongestCommands(RedisClient& c) {
  std::map<std::string, int64_t> out;
  Result<RedisReply> r = c.Do(Context::Background(), {"SLOWLOG", "GET", "-1"});
  if (!r.ok()) return out;
  for (const RedisReply& e : r->elements) {
    if (e.elements.size() < 4 || e.elements[3].elements.empty()) continue;
    std::string name = e.elements[3].elements[0].str;
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out[name] = std::max(out[name], e.elements[2].integer);
  }
  return out;
}

// CPU seconds the server has used so far (INFO cpu, all threads).
double ServerCpu(RedisClient& c) {
  Result<RedisReply> r = c.Do(Context::Background(), {"INFO", "cpu"});
  if (!r.ok()) return 0;
  auto field = [&](const char* name) {
    size_t at = r->str.find(name);
    return at == std::string::npos ? 0.0 : std::atof(r->str.c_str() + at + std::strlen(name));
  };
  return field("used_cpu_sys:") + field("used_cpu_user:");
}


// The server's process id (INFO server).
int ServerPid(RedisClient& c) {
  Result<RedisReply> r = c.Do(Context::Background(), {"INFO", "server"});
  if (!r.ok()) return -1;
  const size_t at = r->str.find("process_id:");
  return at == std::string::npos ? -1 : std::atoi(r->str.c_str() + at + 11);
}

// Seconds the server's main thread has spent waiting for a CPU while
// runnable (schedstat), so that a loaded machine shows in the figures.
double RunqueueWait(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (f == nullptr) return 0;
  unsigned long long run = 0, wait = 0;
  const int n = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  return n == 2 ? static_cast<double>(wait) / 1e9 : 0;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> x) {
  if (x.empty()) return {};
  std::sort(x.begin(), x.end());
  const size_t n = x.size();
  const double median = n % 2 == 1 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
  return {x.front(), median, x.back()};
}

std::string Show(const Spread& s, const char* fmt = "%.3f") {
  return Sprintf(fmt, s.min) + "/" + Sprintf(fmt, s.median) + "/" + Sprintf(fmt, s.max);
}

// One pass's figures.
struct PassFigures {
  std::vector<double> wall, server, client, ratio, waited;
  int64_t applied = 0, keys = 0;
};

// The pipelined pass against the baseline, taking turns, `runs` times each.
bool ComparePipelining(RedisClient& client, const Clock& clock, int tasks, int every, int runs) {
  const Context bg = Context::Background();
  // [mode][0: expired, 1: idle]
  PassFigures figures[2][2];
  const int pid = ServerPid(client);
  for (int run = 0; run < runs; ++run) {
    for (int mode = 0; mode < 2; ++mode) {
      if (!Populate(client, tasks, every, 0, true)) return false;  // expired again
      for (int kind = 0; kind < 2; ++kind) {
        const double cpu0 = CpuSeconds();
        const double server0 = ServerCpu(client);
        const double wait0 = RunqueueWait(pid);
        ReclaimStats s =
            RunReclaimPass(client, bg, clock, {.scan_count = 100, .pipelined = mode == 1});
        const double cpu = CpuSeconds() - cpu0;
        const double server = ServerCpu(client) - server0;
        figures[mode][kind].waited.push_back(RunqueueWait(pid) - wait0);
        if (!s.status.ok()) {
          std::fprintf(stderr, "pass: %s\n", s.status.error().message().c_str());
          return false;
        }
        const double wall = SecondsOf(s.duration);
        PassFigures& f = figures[mode][kind];
        f.wall.push_back(wall);
        f.server.push_back(server);
        f.client.push_back(cpu);
        f.ratio.push_back(wall / std::max(server, cpu));
        f.applied = s.applied;
        f.keys = s.keys;
      }
    }
  }
  std::printf("\nthe pass at COUNT 100, %d runs each, min/median/max:\n", runs);
  std::printf("%-11s %-8s %9s %-23s %-23s %-23s %-17s %s\n", "mode", "pass", "applied", "wall s",
              "redis cpu s", "client cpu s", "wall / max(cpu)", "redis runqueue wait s");
  for (int kind = 0; kind < 2; ++kind) {
    for (int mode = 0; mode < 2; ++mode) {
      const PassFigures& f = figures[mode][kind];
      std::printf("%-11s %-8s %9lld %-23s %-23s %-23s %-17s %s\n",
                  mode == 1 ? "pipelined" : "sequential", kind == 0 ? "expired" : "idle",
                  static_cast<long long>(f.applied), Show(SpreadOf(f.wall)).c_str(),
                  Show(SpreadOf(f.server)).c_str(), Show(SpreadOf(f.client)).c_str(),
                  Show(SpreadOf(f.ratio), "%.2f").c_str(), Show(SpreadOf(f.waited)).c_str());
    }
  }
  return true;
}

// A reclaimer process: a task queue on `addr` running the daemon's
// reclamation loop (leader election and all) until it is signalled. Lease
// times are compared with the records' own clock.
int RunReclaimer(const std::string& addr, int period_seconds) {
  ManualClock clock{kNow};
  QueueConfig cfg;
  cfg.RedisAddr = addr;
  cfg.ReclaimInterval = std::chrono::seconds(period_seconds);
  cfg.clock = &clock;
  auto queue = NewTaskQueue(cfg);
  if (!queue.ok()) {
    std::fprintf(stderr, "reclaimer: %s\n", queue.error().message().c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return (*queue)->Close().ok() ? 0 : 1;
}

int64_t PassCount(RedisClient& c) {
  Result<RedisReply> r = c.Do(Context::Background(), {"LLEN", "ml:reclaim:passes"});
  return r.ok() ? r->integer : -1;
}

// `n` reclaimer processes on the server; its CPU per minute over `window`
// once the first pass of theirs is recorded.
bool MeasureDaemons(RedisClient& client, const std::string& addr, int n, int period,
                    int window) {
  const Context bg = Context::Background();
  // Each phase starts afresh: no leader, no pass claimed, no records.
  (void)client.Do(bg, {"DEL", "ml:reclaim:leader", "ml:reclaim:last_pass", "ml:reclaim:passes"});
  std::vector<pid_t> children;
  const std::string self = "/proc/self/exe";
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string a = "--reclaimer=" + addr;
      const std::string p = "--period=" + std::to_string(period);
      execl(self.c_str(), "reclaim_bench", a.c_str(), p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) children.push_back(pid);
  }
  auto stop = [&] {
    for (pid_t pid : children) kill(pid, SIGTERM);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
  };
  // The first pass ends within about a period (plus a beat) and its pass.
  const auto first_by = SteadyClock::now() + std::chrono::seconds(4 * period + 120);
  while (PassCount(client) < 1) {
    if (SteadyClock::now() > first_by) {
      std::fprintf(stderr, "%d reclaimers: no pass recorded\n", n);
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int64_t passes0 = PassCount(client);
  const double server0 = ServerCpu(client);
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double server = ServerCpu(client) - server0;
  const double secs = SecondsOf(SteadyClock::now() - start);
  const int64_t passes = PassCount(client) - passes0;
  stop();
  std::printf("%3d reclaimer process(es), period %d s: redis cpu %.3f s per minute over %.0f s, "
              "%lld passes recorded meanwhile\n",
              n, period, server * 60 / secs, secs, static_cast<long long>(passes));
  return true;
}

int Run(int argc, char** argv) {
  if (std::string r = Flag(argc, argv, "reclaimer", ""); !r.empty()) {
    return RunReclaimer(r, std::atoi(Flag(argc, argv, "period", "20").c_str()));
  }
  const int tasks = std::atoi(Flag(argc, argv, "tasks", "1000000").c_str());
  const double percent = std::atof(Flag(argc, argv, "expired-percent", "1").c_str());
  const int others = std::atoi(Flag(argc, argv, "others", "0").c_str());
  std::vector<int> counts;
  for (const std::string& c : SplitList(Flag(argc, argv, "counts", "100,1000,5000"))) {
    counts.push_back(std::atoi(c.c_str()));
  }
  const int adds = std::atoi(Flag(argc, argv, "adds", "0").c_str());
  const int runs = std::atoi(Flag(argc, argv, "runs", "3").c_str());
  std::vector<int> daemons;
  for (const std::string& d : SplitList(Flag(argc, argv, "daemons", "1,16"))) {
    daemons.push_back(std::atoi(d.c_str()));
  }
  const int period = std::max(1, std::atoi(Flag(argc, argv, "period", "20").c_str()));
  const int window = std::max(1, std::atoi(Flag(argc, argv, "window", "60").c_str()));
  const int every = percent > 0 ? std::max(1, static_cast<int>(100 / percent)) : 0;
  const int expired = every > 0 ? (tasks + every - 1) / every : 0;

  auto server = RedisServer::Start();
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  ManualClock clock{kNow};
  QueueConfig cfg;
  cfg.RedisAddr = (*server)->addr();
  cfg.ReclaimInterval = std::chrono::hours(24);
  cfg.clock = &clock;
  auto queue = NewTaskQueue(cfg);
  if (!queue.ok()) {
    std::fprintf(stderr, "%s\n", queue.error().message().c_str());
    return 1;
  }
  TaskQueue& q = **queue;
  RedisClient& client = *q.GetRedisClient();
  const Context bg = Context::Background();
  std::printf("redis-server on %s: %d task keys (%d expired, %.3g%%), %d other keys\n",
              (*server)->addr().c_str(), tasks, expired, percent, others);
  if (!Populate(client, tasks, every, others, false)) return 1;

  const double get50 = RedisBenchmarkGetRate(**server, 50);
  const double get1 = RedisBenchmarkGetRate(**server, 1);
  if (get50 > 0) {
    std::printf("redis-benchmark -P 100 -t get -c 50: %.0f keys/s; -c 1: %.0f keys/s\n", get50,
                get1);
  } else {
    std::printf("redis-benchmark not found; no baseline\n");
  }
  if (runs > 0 && !ComparePipelining(client, clock, tasks, every, runs)) return 1;
  (void)client.Do(bg, {"CONFIG", "SET", "slowlog-log-slower-than", "0"});
  (void)client.Do(bg, {"CONFIG", "SET", "slowlog-max-len", "1000000"});

  std::printf("\n%-5s %-10s %8s %8s %13s %12s %8s %8s %9s %9s %9s %8s\n", "COUNT", "pass",
              "seconds", "server", "task keys/s", "of GET 50/1", "applied", "skipped", "max SCAN",
              "max MGET", "max EVAL", "cli max");
  for (int count : counts) {
    // The floors: the SCAN walk alone, nothing read; then reading every
    // record, each SCAN page and its MGET, nothing decoded.
    auto floor = [&](const char* label, bool read) {
      (void)client.Do(bg, {"SLOWLOG", "RESET"});
      const double server0 = ServerCpu(client);
      const auto start = SteadyClock::now();
      uint64_t cursor = 0;
      int64_t keys = 0;
      do {
        Result<ScanPage> page = client.Scan(bg, cursor, "ml:task:*", count);
        if (!page.ok() || (read && !client.MGet(bg, page->keys).ok())) return false;
        keys += static_cast<int64_t>(page->keys.size());
        cursor = page->cursor;
      } while (cursor != 0);
      const double secs = SecondsOf(SteadyClock::now() - start);
      const double server = ServerCpu(client) - server0;
      auto longest = LongestCommands(client);
      const std::string mget = read ? Sprintf("%7.2fms", longest["MGET"] / 1000.0) : "";
      std::printf("%-5d %-10s %8.3f %7.3fs %13.0f %5.1f%%/%4.1f%% %8s %8s %7.2fms %9s %9s %8s\n",
                  count, label, secs, server, keys / secs,
                  get50 > 0 ? 100 * keys / secs / get50 : 0,
                  get1 > 0 ? 100 * keys / secs / get1 : 0, "", "", longest["SCAN"] / 1000.0,
                  mget.c_str(), "", "");
      return true;
    };
    if (!floor("bare SCAN", false) || !floor("SCAN+MGET", true)) return 1;
    {
      if (!Populate(client, tasks, every, 0, true)) return 1;  // expired again
      for (const char* label : {"expired", "idle"}) {
        (void)client.Do(bg, {"SLOWLOG", "RESET"});
        LatencyProbe probe((*server)->port());
        const double cpu0 = CpuSeconds();
        const double server0 = ServerCpu(client);
        ReclaimStats s = RunReclaimPass(client, bg, clock, {.scan_count = count});
        const double cpu = CpuSeconds() - cpu0;
        const double server = ServerCpu(client) - server0;
        const double cli_max = probe.Stop();
        if (!s.status.ok()) {
          std::fprintf(stderr, "pass: %s\n", s.status.error().message().c_str());
          return 1;
        }
        auto longest = LongestCommands(client);
        const double secs = SecondsOf(s.duration);
        const double rate = static_cast<double>(s.keys) / secs;
        std::printf(
            "%-5d %-10s %8.3f %7.3fs %13.0f %5.1f%%/%4.1f%% %8lld %8lld %7.2fms %7.2fms "
            "%7.2fms %6.0fms  (client cpu %.2f s)\n",
            count, label, secs, server, rate, get50 > 0 ? 100 * rate / get50 : 0,
            get1 > 0 ? 100 * rate / get1 : 0, static_cast<long long>(s.applied),
            static_cast<long long>(s.skipped), longest["SCAN"] / 1000.0, longest["MGET"] / 1000.0,
            longest["EVALSHA"] / 1000.0, cli_max, cpu);
      }
    }
  }
  (void)client.Do(bg, {"CONFIG", "SET", "slowlog-log-slower-than", "10000"});

  if (!daemons.empty()) {
    std::printf("\nreclaimer processes sharing the server (one pass per period among them):\n");
    for (int n : daemons) {
      if (n > 0 && !MeasureDaemons(client, (*server)->addr(), n, period, window)) return 1;
    }
  }

  // A fairer floor for reading every record: GETs of random keys among as
  // many values of the records' size, after the passes so that these keys
  // do not sit in their walk.
  if (get50 > 0) {
    const std::string n = std::to_string(tasks);
    const std::string size = std::to_string(EncodeTask(MakeTask(0, false))->size());
    RedisBenchmarkRate(**server, "set", "-n " + n + " -r " + n + " -d " + size + " -c 50");
    const double r50 =
        RedisBenchmarkRate(**server, "get", "-n " + n + " -r " + n + " -d " + size + " -c 50");
    const double r1 =
        RedisBenchmarkRate(**server, "get", "-n " + n + " -r " + n + " -d " + size + " -c 1");
    std::printf(
        "\nredis-benchmark -P 100 -t get -r %s over %s values of %s bytes: %.0f keys/s (50 "
        "clients), %.0f keys/s (1 client)\n",
        n.c_str(), n.c_str(), size.c_str(), r50, r1);
  }

  for (int threads : {1, 8}) {
    if (adds <= 0) break;
    std::vector<std::thread> workers;
    const auto start = SteadyClock::now();
    const int per = adds / threads;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < per; ++i) {
          Task t = MakeTask(tasks + w * per + i, false);
          t.status = "queued";
          (void)q.AddTask(t);
        }
      });
    }
    for (auto& th : workers) th.join();
    const double secs = SecondsOf(SteadyClock::now() - start);
    std::printf("AddTask, %d thread(s): %.0f tasks/s\n", threads, per * threads / secs);
  }
  return q.Close().ok() ? 0 : 1;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) { return dm::Run(argc, argv); }
