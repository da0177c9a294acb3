#include "queue/task_queue.h"

#include <chrono>
#include <iterator>

#include "common/printf.h"
#include "common/ticker.h"
#include "queue/failure_class.h"
#include "queue/lease_peek.h"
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

// RFC 3339 to whole seconds in the zone of `t` (the host's, for the clock's
// times).
std::string StampSeconds(Time t) { return FormatRFC3339Nano(t.WholeSeconds()); }

}  // namespace

Result<std::unique_ptr<TaskQueue>> NewTaskQueue(const QueueConfig& cfg) {
  Result<RedisOptions> options =
      cfg.RedisSentinels.empty() ? RedisOptionsFor(cfg.RedisAddr, cfg.RedisPassword, cfg.RedisDB)
                                 : RedisSentinelOptionsFor({cfg.RedisSentinels, cfg.RedisMasterName,
                                                            cfg.RedisSentinelPassword},
                                                           cfg.RedisPassword, cfg.RedisDB);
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

namespace {

// The Redis writes of one queue operation, planned before they are sent so
// that the reclamation can send the writes of a whole SCAN page in one
// round trip. Each operation's commands stay together and in order; their
// outcome is judged on their own replies alone.
struct TaskWrite {
  enum class Kind { kAdd, kDeadLetter };
  Kind kind = Kind::kAdd;
  std::vector<RedisArgs> commands;
};

Result<TaskWrite> PlanAdd(Task& task, const Clock& clock) {
  if (task.max_retries == 0) task.max_retries = 3;
  Result<std::string> json = EncodeTask(task);
  if (!json.ok()) return Errorf("failed to marshal task: %w", json.error());
  TaskWrite w;
  w.kind = TaskWrite::Kind::kAdd;
  w.commands = {
      {"SET", TaskKey(task.id), std::move(*json), "EX", std::to_string(kTaskExpirySeconds)},
      {"ZADD", std::string(kQueueKey), FormatRedisFloat(static_cast<double>(task.priority)),
       task.id},
      {"HSET", "ml:status:" + task.job_name, "status", task.status, "task_id", task.id,
       "updated_at", StampSeconds(clock.Now())},
      {"ZCARD", std::string(kQueueKey)},
  };
  return w;
}

Result<TaskWrite> PlanDeadLetter(Task& task, std::string_view reason) {
  task.status = "failed";
  task.error = Sprintf("DLQ: %s. Last error: %s", reason, task.last_error);
  Result<std::string> json = EncodeTask(task);
  if (!json.ok()) return json.error();
  RecordTaskFailure(task.job_name, ClassifyFailure(0, std::nullopt, task.last_error));
  TaskWrite w;
  w.kind = TaskWrite::Kind::kDeadLetter;
  w.commands = {
      {"SET", "task:dlq:" + task.id, std::move(*json), "EX", std::to_string(kDLQExpirySeconds)},
      {"ZREM", std::string(kQueueKey), task.id},
  };
  return w;
}

Result<TaskWrite> PlanRetry(Task& task, const Clock& clock) {
  if (task.retry_count >= task.max_retries) {
    RecordDLQAddition("max_retries");
    return PlanDeadLetter(task, "max retries exceeded");
  }
  const FailureClass cls = task.error.empty() ? FailureClass(kFailureUnknown)
                                              : ClassifyFailure(0, std::nullopt, task.error);
  if (!ShouldAutoRetry(cls, task.retry_count)) {
    RecordDLQAddition(cls);
    return PlanDeadLetter(task, Sprintf("non-retryable error: %s", cls));
  }
  task.retry_count += 1;
  task.status = "queued";
  task.last_error = task.error;
  task.error.clear();
  task.next_retry = clock.Now() + std::chrono::seconds(RetryDelayForClass(cls, task.retry_count));
  task.lease_expiry.reset();
  task.leased_by.clear();
  RecordTaskRetry(task.job_name, cls);
  return PlanAdd(task, clock);
}

// The outcome of one planned write, given the replies to its commands (a
// reply missing because the connection failed counts as `sent`'s error).
Status Finish(const TaskWrite& w, const RedisReply* replies, size_t have, const Status& sent) {
  Status first;
  for (size_t i = 0; i < w.commands.size(); ++i) {
    if (i >= have) {
      first = sent.ok() ? Status(Error("redis: missing pipeline reply")) : sent;
      break;
    }
    if (replies[i].is_error()) {
      first = Error(replies[i].str);
      break;
    }
  }
  if (w.kind == TaskWrite::Kind::kDeadLetter) return first;
  if (!first.ok()) return Errorf("failed to enqueue task: %w", first.error());
  RecordTaskQueued();
  UpdateQueueDepth(replies[w.commands.size() - 1].integer);
  return OkStatus();
}

Status Send(RedisClient& client, const Context& ctx, const Result<TaskWrite>& w) {
  if (!w.ok()) return w.error();
  PipelineResult p = client.Pipeline(ctx, w->commands);
  return Finish(*w, p.replies.data(), p.replies.size(), p.status);
}

}  // namespace

Status TaskQueue::AddTask(Task& task) { return Send(*client_, ctx_, PlanAdd(task, *clock_)); }

Result<Task> TaskQueue::GetTask(std::string_view task_id) {
  Result<std::string> text = client_->Get(ctx_, TaskKey(task_id));
  if (!text.ok()) return text.error();
  return DecodeTask(*text);
}

Status TaskQueue::RetryTask(Task& task) { return Send(*client_, ctx_, PlanRetry(task, *clock_)); }

Status TaskQueue::MoveToDeadLetterQueue(Task& task, std::string_view reason) {
  return Send(*client_, ctx_, PlanDeadLetter(task, reason));
}

// One pass. Each round trip carries the writes decided for the previous
// SCAN page, the MGET of the current page's records and the SCAN of the
// next page, so a pass costs about one round trip per page. The keys, the
// decisions and the commands per task are those of reading each key with
// GetTask and acting on it at once: MGET shows a missing key and a key of
// another type as nil where GET fails, and either way the key is skipped;
// a page's writes still reach Redis before the next page is read.
Status TaskQueue::ReclaimExpiredLeases() {
  Result<ScanPage> first = client_->Scan(ctx_, 0, "ml:task:*", 100);
  if (!first.ok()) return first.error();
  const Time now = clock_->Now();

  ScanPage page = std::move(*first);
  std::vector<TaskWrite> writes;  // decided for the page before `page`
  std::optional<Error> scan_error;
  for (;;) {
    const bool more = page.cursor != 0 && !scan_error;
    std::vector<RedisArgs> commands;
    for (TaskWrite& w : writes) {
      // Moved out; Finish below needs only the number of commands.
      for (RedisArgs& c : w.commands) commands.push_back(std::move(c));
    }
    const size_t mget_at = commands.size();
    if (!page.keys.empty()) {
      RedisArgs mget;
      mget.reserve(page.keys.size() + 1);
      mget.push_back("MGET");
      // The keys are not needed after this; only their number is.
      mget.insert(mget.end(), std::make_move_iterator(page.keys.begin()),
                  std::make_move_iterator(page.keys.end()));
      commands.push_back(std::move(mget));
    }
    const size_t scan_at = commands.size();
    if (more) {
      commands.push_back(
          {"SCAN", std::to_string(page.cursor), "MATCH", "ml:task:*", "COUNT", "100"});
    }
    if (commands.empty()) break;

    PipelineResult p = client_->Pipeline(ctx_, commands);
    size_t at = 0;
    for (const TaskWrite& w : writes) {
      size_t have = p.replies.size() > at ? std::min(w.commands.size(), p.replies.size() - at) : 0;
      (void)Finish(w, p.replies.data() + std::min(at, p.replies.size()), have, p.status);
      at += w.commands.size();
    }
    writes.clear();

    // Records of this page.
    if (!page.keys.empty() && mget_at < p.replies.size() &&
        p.replies[mget_at].kind == RedisReply::Kind::kArray &&
        p.replies[mget_at].elements.size() == page.keys.size()) {
      for (const RedisReply& value : p.replies[mget_at].elements) {
        if (value.kind != RedisReply::Kind::kString ||
            PeekLease(value.str, now) == LeasePeek::kNotExpired) {
          continue;
        }
        Result<Task> decoded = DecodeTask(value.str);
        if (!decoded.ok() || !HoldsExpiredLease(*decoded, now)) continue;
        Task& task = *decoded;
        task.error = Sprintf("worker %s lease expired", task.leased_by);
        RecordLeaseExpiration();
        Result<TaskWrite> w = task.retry_count < task.max_retries
                                  ? PlanRetry(task, *clock_)
                                  : PlanDeadLetter(task, "lease expiry after max retries");
        if (w.ok()) writes.push_back(std::move(*w));
      }
    }

    // The next page, or the end of the iteration.
    page = ScanPage{};
    if (more) {
      if (scan_at >= p.replies.size()) {
        scan_error = p.status.ok() ? Error("redis: missing SCAN reply") : p.status.error();
      } else if (p.replies[scan_at].is_error()) {
        scan_error = Error(p.replies[scan_at].str);
      } else {
        Result<ScanPage> next = ParseScanReply(p.replies[scan_at]);
        if (next.ok()) {
          page = std::move(*next);
        } else {
          scan_error = next.error();
        }
      }
    }
  }
  if (scan_error) return *scan_error;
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
