/*
 * Connects to Redis, writes task state there, and runs lease reclamation on a thread of its own.
 * Enqueues and retries go through AddTask, dead letters through SendDeadLetter; both encode the
 * task first, send one pipeline and let Finish turn the replies into a status. The background work
 * hangs on one context, which Close cancels before it closes the client.
 */
#include "queue/task_queue.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/printf.h"
#include "common/ticker.h"
#include "queue/metrics_buffer.h"
#include "queue/program_metrics.h"
#include "queue/queue_metrics.h"
#include "queue/reclaim_leader.h"
#include "queue/task_decision.h"
#include "queue/task_writes.h"
#include "redis/redis_client.h"

namespace dm {

Result<std::unique_ptr<TaskQueue>> NewTaskQueue(const QueueConfig& cfg) {
  Result<RedisOptions> options =
      cfg.RedisSentinels.empty() ? RedisOptionsFor(cfg.RedisAddr, cfg.RedisPassword, cfg.RedisDB)
                                 : RedisSentinelOptionsFor({cfg.RedisSentinels, cfg.RedisMasterName,
                                                            cfg.RedisSentinelPassword},
                                                           cfg.RedisPassword, cfg.RedisDB);
  if (!options.ok()) return options.error();
  // The cap can only lower the pool's setting: 0 gives 0, and a cap above the setting changes
  // nothing.
  if (cfg.RedisMaxReadyConns)
    options->min_idle = std::min(options->min_idle, *cfg.RedisMaxReadyConns);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<std::shared_ptr<RedisClient>> client = RedisClient::Connect(*options);
  if (!client.ok()) {
    cancel();
    return Errorf("redis connection failed: %w", client.error());
  }
  Metrics();  // registers the metrics before any background work
  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<TaskQueue> q(new TaskQueue(*client, ctx, cancel, cfg));
  q->Start();
  return q;
}

// Zero or negative intervals fall back to the defaults. The clock is kept as a pointer, so a clock
// given in cfg must outlive the queue.
TaskQueue::TaskQueue(std::shared_ptr<RedisClient> client, Context ctx, CancelFunc cancel,
                     const QueueConfig& cfg)
    : client_(std::move(client)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      clock_(cfg.clock != nullptr ? cfg.clock : &Clock::Real()),
      reclaim_every_(cfg.ReclaimInterval > Duration::zero() ? cfg.ReclaimInterval
                                                            : std::chrono::seconds(60)),
      logger_(cfg.logger ? *cfg.logger
                         : Logger::NewLogger(static_cast<int>(LogLevel::kInfo), false)) {
  if (cfg.ReclaimScanCount > 0) pass_options_.scan_count = cfg.ReclaimScanCount;
  Duration flush = cfg.MetricsFlushInterval > Duration::zero() ? cfg.MetricsFlushInterval
                                                               : std::chrono::milliseconds(500);
  metrics_ = std::make_unique<MetricsBuffer>(client_, ctx_, flush, clock_);
}

// Call once: assigning to a std::thread that is still joinable ends the program.
void TaskQueue::Start() {
  metrics_->Start();
  reclaimer_ = std::thread([this] { RunLeaseReclamation(); });
}

TaskQueue::~TaskQueue() {
  (void)Close();
  // Close does not join this thread. It uses the members, so it must have ended before they are
  // destroyed.
  if (reclaimer_.joinable()) reclaimer_.join();
}

namespace {

// The outcome of a plain pipeline of `commands` (AddTask's when `enqueue`).
Status Finish(const PipelineResult& p, size_t commands, bool enqueue) {
  Status first = p.status;
  // This check keeps the index commands - 1 below in range.
  if (first.ok() && p.replies.size() < commands) first = Error("redis: missing pipeline reply");
  if (!enqueue) return first;
  if (!first.ok()) return Errorf("failed to enqueue task: %w", first.error());
  RecordTaskQueued();
  // The last enqueue command is ZCARD, so its reply is the queue length after the ZADD.
  UpdateQueueDepth(p.replies[commands - 1].integer);
  return OkStatus();
}

}  // namespace

// The default is set in the caller's task before encoding, so the stored record has it too. Adding
// an id that is already queued updates its score and makes no second entry.
Status TaskQueue::AddTask(Task& task) {
  if (task.max_retries == 0) task.max_retries = 3;
  Result<std::string> json = EncodeTask(task);
  if (!json.ok()) return Errorf("failed to marshal task: %w", json.error());
  std::vector<RedisArgs> commands = EnqueueCommands(task, std::move(*json), clock_->Now());
  return Finish(client_->Pipeline(ctx_, commands), commands.size(), true);
}

Result<Task> TaskQueue::GetTask(std::string_view task_id) {
  Result<std::string> text = client_->Get(ctx_, TaskKey(task_id));
  if (!text.ok()) return text.error();
  return DecodeTask(*text);
}

// A retry ends in AddTask, so a successful one also counts as a queued task and refreshes the
// queue depth.
Status TaskQueue::RetryTask(Task& task) {
  TaskDecision d = DecideRetry(task, clock_->Now());
  if (d.kind == TaskDecision::Kind::kDeadLetter) {
    if (d.dlq_addition) RecordDLQAddition(*d.dlq_addition);
    return SendDeadLetter(task, d);
  }
  RecordTaskRetry(task.job_name, d.failure_class);
  return AddTask(task);
}

Status TaskQueue::MoveToDeadLetterQueue(Task& task, std::string_view reason) {
  return SendDeadLetter(task, DecideDeadLetter(task, reason));
}

// Encoding comes first, so a task that cannot be written is not counted as failed. The dead-letter
// record is sent ahead of the removal from the queue.
Status TaskQueue::SendDeadLetter(Task& task, const TaskDecision& d) {
  Result<std::string> json = EncodeTask(task);
  if (!json.ok()) return json.error();
  RecordTaskFailure(task.job_name, d.failure_class);
  std::vector<RedisArgs> commands = DeadLetterCommands(task, std::move(*json));
  return Finish(client_->Pipeline(ctx_, commands), commands.size(), false);
}

// The pass runs without the lock, so LastReclaim never waits for it. The figures are kept even
// when their status is an error.
ReclaimStats TaskQueue::Reclaim() {
  ReclaimStats stats = RunReclaimPass(*client_, ctx_, *clock_, pass_options_);
  RecordReclaimPass(std::chrono::duration_cast<std::chrono::nanoseconds>(stats.duration),
                    stats.keys);
  std::lock_guard<std::mutex> lock(last_mu_);
  last_ = stats;
  return stats;
}

Status TaskQueue::ReclaimExpiredLeases() { return Reclaim().status; }

std::optional<ReclaimStats> TaskQueue::LastReclaim() const {
  std::lock_guard<std::mutex> lock(last_mu_);
  return last_;
}

void TaskQueue::RunLeaseReclamation() {
  // One pass per period among every process on this Redis: the leader's.
  ReclaimLeader leader(*client_, reclaimer_token_, reclaim_every_);
  Ticker ticker(leader.beat());
  while (ticker.Wait(ctx_)) {
    Result<LeaderBeat> beat = leader.Beat(ctx_);
    // A failed beat is not logged; the next tick tries again.
    if (!beat.ok() || !beat->pass_due) continue;
    // The lease outlives a pass longer than half a period.
    auto [renew_ctx, stop] = Context::WithCancel(ctx_);
    // Renews once per beat until renew_ctx is cancelled. It holds leader by reference, so it must
    // be joined before leader goes away.
    std::thread renewer([&leader, renew_ctx = renew_ctx] {
      while (!renew_ctx.WaitFor(leader.beat())) (void)leader.Renew(renew_ctx);
    });
    ReclaimStats stats = Reclaim();
    // Without stop first, join would wait for a loop that has no reason to end.
    stop();
    renewer.join();
    // Errors after cancellation are expected, as Close shuts the client, and are not logged.
    if (Status st = leader.NotePass(ctx_, beat->now_ms, stats); !st.ok() && !ctx_.Done()) {
      logger_.Warn("failed to record the lease reclamation pass", "error", st.error());
    }
    if (stats.duration > reclaim_every_ && !ctx_.Done()) {
      logger_.Warn("lease reclamation pass took longer than its period", "duration", stats.duration,
                   "keys", stats.keys, "period", reclaim_every_);
    }
  }
}

// The event owns copies of both names, since it may be handled after the caller's strings are
// gone.
bool TaskQueue::PostMetric(std::string_view job_name, std::string_view metric, double value) {
  if (ctx_.Done()) return false;
  return metrics_->Post(MetricEvent{std::string(job_name), std::string(metric), value});
}

size_t TaskQueue::QueuedMetrics() const { return metrics_->Queued(); }

// The client is closed last because the final metrics flush still needs it. Later calls return the
// first result.
Status TaskQueue::Close() {
  if (closed_) return close_result_;
  closed_ = true;
  cancel_();
  metrics_->WaitDone();
  close_result_ = client_->Close();
  return close_result_;
}

}  // namespace dm
