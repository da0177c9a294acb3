// Assembly and teardown of the DataManager.
#include "core/data_manager.h"

#include "common/plain_log.h"
#include "common/printf.h"
#include "config/host_id.h"
#include "core/commands.h"
#include "exec/ssh_client.h"

namespace dm {

namespace {

// At LOG_LEVEL (info by default), in LOG_FORMAT.
Logger DefaultLogger() {
  // The level has to be known before a logger can exist, so any complaint from reading it is held
  // in `warning` and logged through the logger it helped to build.
  std::string warning;
  Logger logger = Logger::NewLogger(static_cast<int>(LogLevelFromEnv(&warning)), false);
  if (!warning.empty()) logger.Warn(warning);
  return logger;
}

}  // namespace

// `config_` is a reference to the caller's object, while `live_` starts as a separate copy that
// can be replaced at run time. A null clock or an unset logger falls back to the default here, so
// both members are usable afterwards. Each initializer moves a different field out of `parts`, so
// their order does not matter.
DataManager::DataManager(const DataConfig& config, DataManagerParts parts, Context ctx,
                         CancelFunc cancel)
    : config_(config),
      ml_(std::move(parts.ml)),
      nas_(std::move(parts.nas)),
      queue_(std::move(parts.queue)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      logger_(parts.logger ? *parts.logger : DefaultLogger()),
      clock_(parts.clock != nullptr ? parts.clock : &Clock::Real()),
      fetch_timeout_(parts.fetch_timeout),
      retry_(parts.retry),
      retry_waiter_(std::move(parts.retry_waiter)),
      close_pause_(parts.close_pause),
      local_copy_hook_(std::move(parts.local_copy_hook)),
      transfer_observer_(std::move(parts.transfer_observer)),
      cleanup_period_(parts.cleanup_period),
      live_(std::make_shared<const DataConfig>(config)) {
  // The store borrows the queue's client and shares the manager's clock.
  if (queue_ != nullptr) {
    // Uses the member `ctx_`, since the parameter `ctx` has already been moved from. These three
    // members are declared after `queue_` and so are destroyed before it, which keeps the client
    // they were given alive. Without a queue all three stay null.
    store_ =
        std::make_unique<DatasetStore>(queue_->GetRedisClient(), ctx_, HostIDOf(config_), clock_);
    versions_ = std::make_unique<DatasetVersions>(queue_->GetRedisClient());
    registry_ = std::make_unique<HostRegistry>(queue_->GetRedisClient());
  }
  host_id_ = HostIDOf(config_);
}

DataManager::~DataManager() {
  // Cancelling must come before the joins: the background loops run until the lifetime context
  // ends, so joining first could block forever. The joins themselves are required because
  // destroying a joinable std::thread terminates the process.
  if (cancel_) cancel_();
  // A cleanup still running when the context was cancelled goes on until
  // it ends; the manager outlives it.
  if (cleanup_loop_.joinable()) cleanup_loop_.join();
  if (host_reports_.joinable()) host_reports_.join();
}

Logger DataManager::ManagerJobLogger() const { return logger_.Job(ctx_, "data_manager", ""); }

std::unique_ptr<DataManager> NewDataManagerFromParts(const DataConfig& config,
                                                     DataManagerParts parts) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The constructor is private and open only to friends, so std::make_unique could not call it.
  return std::unique_ptr<DataManager>(
      new DataManager(config, std::move(parts), std::move(ctx), std::move(cancel)));
}

Result<std::unique_ptr<DataManager>> NewDataManager(const DataConfig& config, std::string,
                                                    ManagerUse use) {
  auto ml = NewSSHClient(config.MLHost, config.MLUser, config.MLSSHKey, config.MLPort,
                         config.KnownHostsFile);
  if (!ml.ok()) return Errorf("ML server connection failed: %w", ml.error());

  auto nas = NewSSHClient(config.NASHost, config.NASUser, config.NASSSHKey, config.NASPort,
                          config.KnownHostsFile);
  if (!nas.ok()) {
    // Only the ML connection is open at this point. A failure to close it is logged, and the
    // caller still gets the NAS error.
    if (Status st = (*ml)->Close(); !st.ok()) {
      PlainLogf("Warning: failed to close ML server connection: %v", st.error());
    }
    return Errorf("NAS connection failed: %w", nas.error());
  }

  if (!config.MLDataDir.empty()) {
    CommandResult mk = (*ml)->Exec(MkdirCommand(config.MLDataDir));
    // A failed mkdir is logged but does not stop construction; the manager is still returned.
    if (!mk.ok()) {
      DefaultLogger()
          .Job(Context::Background(), "data_manager", "")
          .Error("Failed to create ML data directory", "dir", config.MLDataDir, "error",
                 mk.status.error());
    }
  }

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Logger logger = DefaultLogger();
  // The configured level is set before the logger is handed to the manager and the queue.
  logger.SetLevel(LogLevelOf(config));

  DataManagerParts parts;
  parts.ml = std::move(*ml);
  parts.nas = std::move(*nas);
  parts.logger = logger;
  // Either an address or a sentinel list turns Redis on. With neither, `parts.queue` stays null
  // and the manager runs without a store.
  if (!config.RedisAddr.empty() || !config.RedisSentinels.empty()) {
    QueueConfig qc;
    qc.RedisAddr = config.RedisAddr;
    qc.RedisPassword = config.RedisPassword;
    qc.RedisDB = config.RedisDB;
    qc.RedisSentinels = config.RedisSentinels;
    qc.RedisMasterName = config.RedisMasterName;
    qc.RedisSentinelPassword = config.RedisSentinelPassword;
    if (!config.RedisSentinels.empty()) {
      logger.Job(Context::Background(), "data_manager", "")
          .Info("using Redis Sentinel; redis_addr is not used", "sentinels", config.RedisSentinels,
                "master_name", config.RedisMasterName);
    }
    qc.MetricsFlushInterval = Duration::zero();
    qc.ReclaimInterval = std::chrono::seconds(config.ReclaimIntervalSeconds);
    if (use == ManagerUse::kOneShot) qc.RedisMaxReadyConns = 0;
    qc.logger = logger;
    auto queue = NewTaskQueue(qc);
    if (!queue.ok()) {
      // Both executors were moved into `parts` above, so they must be closed through it; `ml` and
      // `nas` now hold null pointers.
      if (Status st = parts.ml->Close(); !st.ok()) {
        logger.Warn("failed to close ML server during error cleanup", "error", st.error());
      }
      if (Status st = parts.nas->Close(); !st.ok()) {
        logger.Warn("failed to close NAS server during error cleanup", "error", st.error());
      }
      cancel();
      return Errorf("redis connection failed: %w", queue.error());
    }
    parts.queue = std::move(*queue);
  }
  return std::unique_ptr<DataManager>(
      new DataManager(config, std::move(parts), std::move(ctx), std::move(cancel)));
}

void DataManager::Close() {
  // A second call returns here, so the connections are closed once.
  if (closed_) return;
  closed_ = true;
  cancel_();
  {
    // The cancelled background tasks see the cancellation and end; only a
    // cleanup in the middle of a move may outlast the wait.
    std::unique_lock<std::mutex> lock(background_mu_);
    // The wait releases the lock so that tasks can count themselves out, and returns at once when
    // none run. Its result is ignored: with a 100 ms pause and a 5 s cleanup, the connections
    // below close after about 100 ms and the destructor joins the thread later.
    background_cv_.wait_for(lock, close_pause_, [&] { return background_tasks_ == 0; });
  }
  Logger log = ManagerJobLogger();
  if (ml_ != nullptr) {
    // Each close failure is only logged, so one bad connection does not keep the others open.
    if (Status st = ml_->Close(); !st.ok()) {
      log.Warn("error closing ML server connection", "error", st.error());
    }
  }
  if (nas_ != nullptr) {
    if (Status st = nas_->Close(); !st.ok()) {
      log.Warn("error closing NAS server connection", "error", st.error());
    }
  }
  if (queue_ != nullptr) {
    if (Status st = queue_->Close(); !st.ok()) {
      log.Warn("error closing Redis connection", "error", st.error());
    }
  }
}

}  // namespace dm
