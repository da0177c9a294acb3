#include "queue/task_queue.h"

#include <chrono>

#include "common/printf.h"
#include "common/ticker.h"
#include "queue/failure_class.h"
#include "queue/metrics_buffer.h"
#include "queue/queue_metrics.h"
#include "redis/redis_client.h"

namespace dm {

namespace {

constexpr int64_t kTaskExpirySeconds = 604800;  // 7 days
constexpr int64_t kDLQExpirySeconds = 2592000;  // 30 days
constexpr std::string_view kTaskPrefix = "ml:task:";
constexpr std::string_view kQueueKey = "ml:queue";

std::string TaskKey(std::string_view id) { return std::string(kTaskPrefix) + std::string(id); }

// RFC 3339 to whole seconds in the local zone.
std::string StampSeconds(Time t) {
  return FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

Result<std::unique_ptr<TaskQueue>> NewTaskQueue(const QueueConfig& cfg) {
  Result<RedisOptions> options = RedisOptionsFor(cfg.RedisAddr, cfg.RedisPassword, cfg.RedisDB);
  if (!options.ok()) return options.error();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<std::shared_ptr<RedisClient>> client = RedisClient::Connect(*options);
  if (!client.ok()) {
    cancel();
    return Errorf("redis connection failed: %w", client.error());
  }
  Metrics();  // registers the metrics before any background work
  std::unique_ptr<TaskQueue> q(new TaskQueue(*client, ctx, cancel, cfg));
  q->Start();
  return q;
}

TaskQueue::TaskQueue(std::shared_ptr<RedisClient> client, Context ctx, CancelFunc cancel,
                     const QueueConfig& cfg)
    : client_(std::move(client)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      clock_(cfg.clock != nullptr ? cfg.clock : &Clock::Real()),
      reclaim_every_(cfg.ReclaimInterval > Duration::zero() ? cfg.ReclaimInterval
                                                            : std::chrono::seconds(60)) {
  Duration flush = cfg.MetricsFlushInterval > Duration::zero() ? cfg.MetricsFlushInterval
                                                               : std::chrono::milliseconds(500);
  metrics_ = std::make_unique<MetricsBuffer>(client_, ctx_, flush, clock_);
}

void TaskQueue::Start() {
  metrics_->Start();
  reclaimer_ = std::thread([this] { RunLeaseReclamation(); });
}

TaskQueue::~TaskQueue() {
  (void)Close();
  if (reclaimer_.joinable()) reclaimer_.join();
}

Status TaskQueue::AddTask(Task& task) {
  if (task.max_retries == 0) task.max_retries = 3;
  Result<std::string> json = EncodeTask(task);
  if (!json.ok()) return Errorf("failed to marshal task: %w", json.error());
  PipelineResult p = client_->Pipeline(
      ctx_, {
                {"SET", TaskKey(task.id), *json, "EX", std::to_string(kTaskExpirySeconds)},
                {"ZADD", std::string(kQueueKey),
                 FormatRedisFloat(static_cast<double>(task.priority)), task.id},
                {"HSET", "ml:status:" + task.job_name, "status", task.status, "task_id", task.id,
                 "updated_at", StampSeconds(clock_->Now())},
                {"ZCARD", std::string(kQueueKey)},
            });
  if (!p.status.ok()) return Errorf("failed to enqueue task: %w", p.status.error());
  RecordTaskQueued();
  UpdateQueueDepth(p.replies.size() == 4 ? p.replies[3].integer : 0);
  return OkStatus();
}

Result<Task> TaskQueue::GetTask(std::string_view task_id) {
  Result<std::string> text = client_->Get(ctx_, TaskKey(task_id));
  if (!text.ok()) return text.error();
  return DecodeTask(*text);
}

Status TaskQueue::RetryTask(Task& task) {
  if (task.retry_count >= task.max_retries) {
    RecordDLQAddition("max_retries");
    return MoveToDeadLetterQueue(task, "max retries exceeded");
  }
  const FailureClass cls = task.error.empty() ? FailureClass(kFailureUnknown)
                                              : ClassifyFailure(0, std::nullopt, task.error);
  if (!ShouldAutoRetry(cls, task.retry_count)) {
    RecordDLQAddition(cls);
    return MoveToDeadLetterQueue(task, Sprintf("non-retryable error: %s", cls));
  }
  task.retry_count += 1;
  task.status = "queued";
  task.last_error = task.error;
  task.error.clear();
  task.next_retry = clock_->Now() + std::chrono::seconds(RetryDelayForClass(cls, task.retry_count));
  task.lease_expiry.reset();
  task.leased_by.clear();
  RecordTaskRetry(task.job_name, cls);
  return AddTask(task);
}

Status TaskQueue::MoveToDeadLetterQueue(Task& task, std::string_view reason) {
  task.status = "failed";
  task.error = Sprintf("DLQ: %s. Last error: %s", reason, task.last_error);
  Result<std::string> json = EncodeTask(task);
  if (!json.ok()) return json.error();
  RecordTaskFailure(task.job_name, ClassifyFailure(0, std::nullopt, task.last_error));
  PipelineResult p = client_->Pipeline(
      ctx_, {
                {"SET", "task:dlq:" + task.id, *json, "EX", std::to_string(kDLQExpirySeconds)},
                {"ZREM", std::string(kQueueKey), task.id},
            });
  return p.status;
}

Status TaskQueue::ReclaimExpiredLeases() {
  uint64_t cursor = 0;
  bool first_page = true;
  Time now{};
  do {
    Result<ScanPage> page = client_->Scan(ctx_, cursor, "ml:task:*", 100);
    if (!page.ok()) return page.error();
    if (first_page) {
      now = clock_->Now();
      first_page = false;
    }
    cursor = page->cursor;
    if (page->keys.empty()) continue;
    // The page's records in one round trip. MGET shows a missing key and a
    // key of another type as nil, where GET would fail: either way the key
    // is skipped.
    Result<std::vector<std::optional<std::string>>> values = client_->MGet(ctx_, page->keys);
    if (!values.ok()) continue;
    for (size_t i = 0; i < page->keys.size() && i < values->size(); ++i) {
      const std::optional<std::string>& text = (*values)[i];
      if (!text.has_value()) continue;
      Result<Task> decoded = DecodeTask(*text);
      if (!decoded.ok()) continue;
      Task& task = *decoded;
      if (!task.lease_expiry.has_value() || !(*task.lease_expiry < now) ||
          task.status != "running") {
        continue;
      }
      task.error = Sprintf("worker %s lease expired", task.leased_by);
      RecordLeaseExpiration();
      if (task.retry_count < task.max_retries) {
        (void)RetryTask(task);
      } else {
        (void)MoveToDeadLetterQueue(task, "lease expiry after max retries");
      }
    }
  } while (cursor != 0);
  return OkStatus();
}

void TaskQueue::RunLeaseReclamation() {
  Ticker ticker(reclaim_every_);
  while (ticker.Wait(ctx_)) (void)ReclaimExpiredLeases();
}

bool TaskQueue::PostMetric(std::string_view job_name, std::string_view metric, double value) {
  if (ctx_.Done()) return false;
  return metrics_->Post(MetricEvent{std::string(job_name), std::string(metric), value});
}

Status TaskQueue::Close() {
  if (closed_) return close_result_;
  closed_ = true;
  cancel_();
  metrics_->WaitDone();
  close_result_ = client_->Close();
  return close_result_;
}

}  // namespace dm
