// TaskQueue is this program's client of the job system's Redis queue. It
// owns the Redis client (lent to the DatasetStore through GetRedisClient),
// enqueues, reads, retries and dead-letters tasks, and runs two background
// tasks from construction to Close: the metrics buffer, which writes
// per-job metric values to "ml:metrics:<job>", and the lease reclamation,
// which once a minute retries or dead-letters "running" tasks whose worker
// lease has run out: one pass per minute among all the processes on the
// Redis, run by the holder of a leader lease (reclaim_leader.h).
//
// Keys: "ml:task:<id>" (task JSON, 7 days), "ml:queue" (sorted set by
// priority), "ml:status:<job>" (hash), "task:dlq:<id>" (task JSON, 30 days).
//
// The reclamation writes each decision with a compare-and-set script
// (reclaim_pass.h), so it is safe beside workers renewing leases and beside
// other reclaimers on the same Redis. All methods may be called from any
// thread; Close and the destructor from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "logging/logger.h"
#include "queue/reclaim_leader.h"
#include "queue/reclaim_pass.h"
#include "queue/task.h"

namespace dm {

class RedisClient;
class MetricsBuffer;
struct TaskDecision;

struct QueueConfig {
  // host:port, or a redis:// URL (then password and db are not applied).
  std::string RedisAddr;
  std::string RedisPassword;
  int64_t RedisDB = 0;
  // When not empty, the master is found through these sentinels (host:port)
  // under RedisMasterName, and RedisAddr is not used.
  std::vector<std::string> RedisSentinels;
  std::string RedisMasterName;
  std::string RedisSentinelPassword;
  // At most this many connections dialled ahead to keep ready; unset: the
  // pool's own setting. With 0 the calls share the connection the first
  // one dialled, and another is dialled only while calls overlap.
  std::optional<int> RedisMaxReadyConns;
  // Flush period of the metrics buffer; 0 means 500 ms.
  Duration MetricsFlushInterval{0};

  // Period of the lease reclamation (first pass one period after
  // construction); 0 means 60 s. Tests shorten it.
  Duration ReclaimInterval{0};
  // Source of "now" for lease checks, retry times and stamps; null means
  // the system clock.
  const Clock* clock = nullptr;
  // The SCAN COUNT hint of a reclamation pass; 0 means 100.
  int64_t ReclaimScanCount = 0;
  // Where the reclamation's warn records go (a pass that took longer than
  // its period); none means an info-level logger on standard error.
  std::optional<Logger> logger;
};

class TaskQueue {
 public:
  ~TaskQueue();  // closes the queue if Close was not called
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // The queue's client; it stays owned (and is closed) by the queue.
  std::shared_ptr<RedisClient> GetRedisClient() const { return client_; }

  // Enqueues or re-enqueues `task` (max_retries 0 becomes 3).
  Status AddTask(Task& task);
  // The stored task; a missing key is the client's kRedisNil error.
  Result<Task> GetTask(std::string_view task_id);
  // Retries `task` per its failure class, or dead-letters it.
  Status RetryTask(Task& task);
  // Writes `task` as failed to "task:dlq:<id>" and removes it from
  // "ml:queue"; its own record stays.
  Status MoveToDeadLetterQueue(Task& task, std::string_view reason);

  // One lease-reclamation pass (the background task runs these), with its
  // figures; LastReclaim keeps them for whoever reports on the queue.
  ReclaimStats Reclaim();
  // Reclaim's error.
  Status ReclaimExpiredLeases();
  // The figures of the latest finished pass, background or not.
  std::optional<ReclaimStats> LastReclaim() const;
  // This queue's name as the background reclamation's leader lease knows
  // it (reclaim_leader.h).
  const std::string& reclaimer_token() const { return reclaimer_token_; }

  // Hands one per-job metric value to the metrics buffer. Never waits:
  // returns false (and drops the value) when the 256-event queue is full or
  // the queue is closed.
  bool PostMetric(std::string_view job_name, std::string_view metric, double value);
  // Metric values posted and not yet taken by the metrics buffer.
  size_t QueuedMetrics() const;

  // Cancels the queue's context, waits for the metrics buffer's final
  // flush, then closes the client. Later operations fail.
  Status Close();

 private:
  friend Result<std::unique_ptr<TaskQueue>> NewTaskQueue(const QueueConfig& cfg);
  TaskQueue(std::shared_ptr<RedisClient> client, Context ctx, CancelFunc cancel,
            const QueueConfig& cfg);
  void Start();
  void RunLeaseReclamation();
  Status SendDeadLetter(Task& task, const TaskDecision& d);

  std::shared_ptr<RedisClient> client_;
  Context ctx_;
  CancelFunc cancel_;
  const Clock* clock_;
  Duration reclaim_every_;
  Logger logger_;
  ReclaimPassOptions pass_options_;
  std::string reclaimer_token_ = NewReclaimerToken();
  mutable std::mutex last_mu_;
  std::optional<ReclaimStats> last_;
  std::unique_ptr<MetricsBuffer> metrics_;
  std::thread reclaimer_;
  bool closed_ = false;
  Status close_result_;
};

// Connects (PING), then starts the metrics buffer and the lease
// reclamation. Errors: "invalid redis url: %w", "redis connection failed: %w".
Result<std::unique_ptr<TaskQueue>> NewTaskQueue(const QueueConfig& cfg);

}  // namespace dm
