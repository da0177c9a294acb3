// Times lease-reclamation passes and AddTask against a private
// redis-server and prints them beside `redis-benchmark -P 100 -t get` on the
// same server.
//
//   reclaim_bench [--tasks N] [--others N] [--adds N] [--idle-passes N]
//
// The store holds N task keys (half of them running with an expired lease,
// half running with a live one) and N others unrelated keys. The first pass
// reclaims the expired half; the passes after it (one by default) find
// nothing to do, as most minutes do. Each pass shows two rates: the task
// keys it examined per second, and the keys its SCAN walked per second
// (every key of the database, since MATCH filters on the server after the
// walk). The percentages compare the keys walked with the GET rates.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/manual_clock.h"
#include "queue/task_queue.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using Clock_ = std::chrono::steady_clock;

double Seconds(Clock_::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this process so far (all threads).
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
  t.lease_expiry = Time(std::chrono::seconds(1700000000 + (expired ? -60 : 600)));
  t.max_retries = 3;
  return t;
}

int Populate(RedisClient& c, int tasks, int others) {
  const Context ctx = Context::Background();
  std::vector<RedisArgs> batch;
  auto flush = [&] {
    PipelineResult p = c.Pipeline(ctx, batch);
    batch.clear();
    if (!p.status.ok()) {
      std::fprintf(stderr, "populate: %s\n", p.status.error().message().c_str());
      return false;
    }
    return true;
  };
  for (int i = 0; i < tasks; ++i) {
    Task t = MakeTask(i, i % 2 == 0);
    batch.push_back({"SET", "ml:task:" + t.id, *EncodeTask(t)});
    if (batch.size() == 1000 && !flush()) return 1;
  }
  for (int i = 0; i < others; ++i) {
    batch.push_back({"SET", "other:data:" + std::to_string(i), "some value of moderate size"});
    if (batch.size() == 1000 && !flush()) return 1;
  }
  if (!batch.empty() && !flush()) return 1;
  return 0;
}

// redis-benchmark's GET rate with 100 commands per pipeline and `clients`
// connections (its default is 50); 0 when it is not installed.
double RedisBenchmarkGetRate(const RedisServer& server, int clients) {
  std::string bin = FindRedisBinary("redis-benchmark");
  if (bin.empty()) return 0;
  std::string cmd = bin + " -h 127.0.0.1 -p " + std::to_string(server.port()) +
                    " -P 100 -t get -n 2000000 -c " + std::to_string(clients) + " -q 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    // The last "GET: <rate> requests per second" line wins (-q rewrites it).
    for (char* s = line; (s = std::strstr(s, "GET: ")) != nullptr; s += 5) rate = std::atof(s + 5);
  }
  pclose(p);
  return rate;
}

int Run(int tasks, int others, int adds, int idle_passes) {
  auto server = RedisServer::Start();
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  ManualClock clock{Time(std::chrono::seconds(1700000000))};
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
  std::printf("redis-server on %s: %d task keys (half expired), %d other keys\n",
              (*server)->addr().c_str(), tasks, others);
  if (Populate(*q.GetRedisClient(), tasks, others) != 0) return 1;

  const double get_rate = RedisBenchmarkGetRate(**server, 50);
  const double get_rate_1 = RedisBenchmarkGetRate(**server, 1);
  if (get_rate > 0) {
    std::printf("%-44s %12.0f keys/s\n", "redis-benchmark -P 100 -t get (50 clients)", get_rate);
    std::printf("%-44s %12.0f keys/s\n", "redis-benchmark -P 100 -t get -c 1", get_rate_1);
  } else {
    std::printf("redis-benchmark not found; no baseline\n");
  }

  RedisClient& client = *q.GetRedisClient();
  auto db_size = [&] {
    Result<RedisReply> r = client.Do(Context::Background(), {"DBSIZE"});
    return r.ok() ? static_cast<double>(r->integer) : 0.0;
  };
  auto report = [&](const char* label, double secs, double task_keys, double walked) {
    std::printf("%-36s %7.3f s %9.0f task keys/s %9.0f keys walked/s", label, secs,
                task_keys / secs, walked / secs);
    if (get_rate > 0) {
      std::printf("  %5.1f%% / %5.1f%% of the GET rates", 100 * walked / secs / get_rate,
                  100 * walked / secs / get_rate_1);
    }
  };

  // The floor for any pass: the bare SCAN iteration, no records read.
  {
    const double walked = db_size();
    auto start = Clock_::now();
    uint64_t cursor = 0;
    size_t keys = 0;
    do {
      Result<ScanPage> page =
          q.GetRedisClient()->Scan(Context::Background(), cursor, "ml:task:*", 100);
      if (!page.ok()) return 1;
      keys += page->keys.size();
      cursor = page->cursor;
    } while (cursor != 0);
    report("bare SCAN MATCH ml:task:* COUNT 100", Seconds(Clock_::now() - start),
           static_cast<double>(keys), walked);
    std::printf("\n");
  }

  for (int pass = 1; pass <= 1 + idle_passes; ++pass) {
    const double walked = db_size();
    auto start = Clock_::now();
    const double cpu0 = CpuSeconds();
    Status st = q.ReclaimExpiredLeases();
    double secs = Seconds(Clock_::now() - start);
    const double cpu = CpuSeconds() - cpu0;
    if (!st.ok()) {
      std::fprintf(stderr, "pass %d: %s\n", pass, st.error().message().c_str());
      return 1;
    }
    report(pass == 1 ? "pass 1 (reclaims the expired half)" : "later pass (nothing expired)", secs,
           tasks, walked);
    std::printf("  (client cpu %.3f s)\n", cpu);
  }

  for (int threads : {1, 8}) {
    std::vector<std::thread> workers;
    auto start = Clock_::now();
    const int per = adds / threads;
    for (int w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < per; ++i) {
          Task t = MakeTask(1000000 + w * per + i, false);
          t.status = "queued";
          (void)q.AddTask(t);
        }
      });
    }
    for (auto& th : workers) th.join();
    double secs = Seconds(Clock_::now() - start);
    const std::string label =
        "AddTask, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    std::printf("%-36s %7.3f s %9.0f tasks/s\n", label.c_str(), secs, per * threads / secs);
  }
  return q.Close().ok() ? 0 : 1;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) {
  int tasks = 100000, others = 200000, adds = 20000, idle_passes = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (flag == "--tasks")
      tasks = v;
    else if (flag == "--others")
      others = v;
    else if (flag == "--adds")
      adds = v;
    else if (flag == "--idle-passes")
      idle_passes = v;
    else {
      std::fprintf(stderr, "usage: %s [--tasks N] [--others N] [--adds N] [--idle-passes N]\n",
                   argv[0]);
      return 2;
    }
  }
  return dm::Run(tasks, others, adds, idle_passes);
}
