// The copy into staging: one cp or rsync, or for a dataset worth it
// several at once over shards of its file list (core/transfer_shards.h).
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/data_manager.h"
#include "core/transfer_shards.h"
#include "exec/local_executor.h"
#include "exec/local_tree_copy.h"

namespace dm {

namespace {

// Sessions one SSH connection may hold at once (OpenSSH's MaxSessions
// default); each running fetch also holds its lock on one.
constexpr size_t kSessionsPerConnection = 10;

}  // namespace

size_t DataManager::StreamsFor(int64_t size) const {
  size_t streams = static_cast<size_t>(std::max<int64_t>(1, config_.TransferStreams));
  if (size < kMinStreamedBytes) return 1;
  if (!ml_->IsLocal()) {
    // The copies running at once share the ML connection's sessions: each
    // keeps one for its lock and one spare (the progress line's).
    const size_t copies = std::max<size_t>(1, running_copies_.load());
    const size_t share = kSessionsPerConnection / copies;
    streams = std::min(streams, share > 2 ? share - 2 : 1);
  }
  return streams;
}

bool DataManager::CopyReadsFileList(const TransferPlan& plan) const {
  if (config_.TransferStreams < 2) return false;
  return UsesRsync(plan) || dynamic_cast<const LocalExecutor*>(ml_.get()) == nullptr;
}

CommandResult DataManager::ReadFileList(const Context& ctx, const TransferPlan& plan) {
  // Where the copy reads the NAS copy.
  Executor& source = UsesRsync(plan) ? *nas_ : *ml_;
  ExecOptions options;
  options.output_cap = kMaxFileListBytes + 1;
  return source.ExecContext(ctx, FileListCommand(plan.nas_path), options);
}

CommandResult DataManager::CopyIntoStaging(const Context& ctx, const TransferPlan& plan,
                                           int64_t size, const ExecOptions& options,
                                           const Logger& log,
                                           std::optional<CommandResult> listed) {
  struct Running {
    std::atomic<size_t>& n;
    explicit Running(std::atomic<size_t>& count) : n(count) { ++n; }
    ~Running() { --n; }
  } running(running_copies_);
  const size_t want = StreamsFor(size);
  if (want < 2) return ml_->ExecContext(ctx, TransferCommand(plan), options);

  // On this host the streams are threads of this process: one walk of the
  // NAS copy makes the directories while the others copy the files, with
  // what cp -r keeps (exec/local_tree_copy.h) and no file list to read.
  if (auto* local = dynamic_cast<LocalExecutor*>(ml_.get());
      local != nullptr && !UsesRsync(plan)) {
    log.Debug("copying in streams", "staging", plan.staging, "streams",
              static_cast<int64_t>(want), "in_process", true);
    LocalTreeCopyOptions copy;
    copy.threads = want;
    copy.before_entry = local_copy_hook_;
    Result<int64_t> copied =
        CopyTreeLocally(ctx, local->base_path(), plan.nas_path, plan.staging, copy);
    if (!copied.ok()) return {copied.error().message() + "\n", copied.error()};
    return {"", OkStatus()};
  }

  // The file list is read once (with the sizings, when the fetch read it
  // then), where the copy reads the NAS copy.
  if (!listed) listed = ReadFileList(ctx, plan);
  std::vector<std::string> shards;
  std::string dirs;  // the directory list the first command reads
  {
    if (ctx.Done()) return listed->ok() ? CommandResult{"", *ctx.Err()} : std::move(*listed);
    FileList list;
    if (listed->ok() && listed->output.size() <= kMaxFileListBytes &&
        ParseFileList(listed->output, list)) {
      listed->output = std::string();
      for (const std::string& d : list.dirs) {
        dirs += d;
        dirs += '\0';
      }
      // Every directory is under a stream's entry too, so that it gets the
      // attributes the single copy gives it.
      shards = ShardFileList(list, want);
    } else {
      log.Warn("could not list the dataset's files; copying them in one stream", "dataset",
               plan.nas_path, "error",
               listed->ok() ? Error("file list too long or malformed") : listed->status.error());
    }
  }
  if (shards.size() < 2) return ml_->ExecContext(ctx, TransferCommand(plan), options);
  log.Debug("copying in streams", "staging", plan.staging, "streams",
            static_cast<int64_t>(shards.size()));

  ExecOptions skeleton_options = options;
  skeleton_options.input = dirs;
  CommandResult skeleton =
      ml_->ExecContext(ctx, StreamSkeletonCommand(plan, dirs.size()), skeleton_options);
  if (!skeleton.ok()) return skeleton;

  // A failed stream ends the others: the attempt has failed, and the next
  // one resumes from what is staged.
  auto [streams_ctx, stop] = Context::WithCancel(ctx);
  std::vector<CommandResult> results(shards.size());
  std::mutex mu;
  std::optional<size_t> first_failure;
  std::vector<std::thread> threads;
  threads.reserve(shards.size());
  for (size_t k = 0; k < shards.size(); ++k) {
    threads.emplace_back([&, k, streams_ctx = streams_ctx] {
      ExecOptions o = options;
      const size_t bytes = shards[k].size();
      o.input = std::move(shards[k]);
      results[k] = ml_->ExecContext(streams_ctx, StreamCopyCommand(plan, bytes), o);
      if (results[k].ok()) return;
      std::lock_guard<std::mutex> lock(mu);
      if (!first_failure) first_failure = k;
      stop();
    });
  }
  for (std::thread& t : threads) t.join();
  stop();
  if (first_failure) return std::move(results[*first_failure]);
  CommandResult all{skeleton.output, OkStatus()};
  for (CommandResult& r : results) all.output += r.output;
  return all;
}

}  // namespace dm
