/*
 * Lists the staging directories of unfinished fetches and deletes those that have been left alone
 * too long. The listing comes either from an in-process read of the directory or from the text
 * output of a command; both ways build records with MakePartialCopy and end in SortPartialCopies,
 * so they follow the same rules. RemoveAbandonedPartialCopies then goes through that list, picks
 * the old ones by last_attempt, locks each dataset and hands the listed mtimes to the removal
 * command.
 */
#include "core/partial_copies.h"

#include <algorithm>
#include <chrono>

#include "common/printf.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "core/dataset_lock.h"
#include "core/dataset_name.h"
#include "exec/local_executor.h"

namespace dm {

// The lock's mtime wins whenever there is one, even if the directory changed later: a directory at
// 200 with a lock at 160 gives 160, and without a lock 200. Negative sizes count as 0.
PartialCopy MakePartialCopy(std::string name, int64_t dir_mtime, std::optional<int64_t> lock_mtime,
                            int64_t bytes) {
  PartialCopy c;
  c.name = std::move(name);
  c.size_bytes = std::max<int64_t>(0, bytes);
  c.dir_mtime = dir_mtime;
  c.lock_mtime = lock_mtime;
  c.last_attempt = Time(std::chrono::seconds(c.lock_mtime.value_or(c.dir_mtime)));
  return c;
}

// Dropping invalid names here keeps them out of the lock and removal commands that are later built
// from this list.
std::vector<PartialCopy> SortPartialCopies(std::vector<PartialCopy> copies) {
  copies.erase(std::remove_if(copies.begin(), copies.end(),
                              [](const PartialCopy& c) { return !ValidateDatasetName(c.name).ok(); }),
               copies.end());
  std::sort(copies.begin(), copies.end(),
            [](const PartialCopy& a, const PartialCopy& b) { return a.name < b.name; });
  return copies;
}

std::vector<PartialCopy> PartialCopiesOf(std::vector<LocalStagingDir> dirs) {
  std::vector<PartialCopy> copies;
  copies.reserve(dirs.size());
  for (LocalStagingDir& d : dirs) {
    copies.push_back(MakePartialCopy(std::move(d.name), d.dir_mtime, d.lock_mtime, d.bytes));
  }
  return SortPartialCopies(std::move(copies));
}

// Records end in a NUL byte, so a newline in a name does not split one. A last record without its
// NUL is still read.
std::vector<PartialCopy> ParsePartialCopies(std::string_view output) {
  std::vector<PartialCopy> copies;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view rec = output.substr(pos, end - pos);
    pos = end + 1;
    // <dir mtime>\t<lock mtime or ->\t<bytes>\t./<name>
    size_t t1 = rec.find('\t');
    // Each search needs the one before to have succeeded: npos + 1 wraps to 0 and would find the
    // first tab again.
    size_t t2 = t1 == std::string_view::npos ? t1 : rec.find('\t', t1 + 1);
    size_t t3 = t2 == std::string_view::npos ? t2 : rec.find('\t', t2 + 1);
    // Only the first three tabs separate fields; later ones belong to the name.
    // "1700\t-\t4096\t./a" has its tabs at 4, 6 and 11 and gives directory mtime 1700, no lock,
    // 4096 bytes and the name "a".
    if (t3 == std::string_view::npos) continue;
    Result<int64_t> dir_mtime = ParseLeadingInt(rec.substr(0, t1));
    Result<int64_t> bytes = ParseLeadingInt(rec.substr(t2 + 1, t3 - t2 - 1));
    std::string_view lock_field = rec.substr(t1 + 1, t2 - t1 - 1);
    std::string_view path = rec.substr(t3 + 1);
    if (!dir_mtime.ok() || !bytes.ok() || path.substr(0, 2) != "./") continue;
    std::optional<int64_t> lock;
    if (lock_field != "-") {
      Result<int64_t> lock_mtime = ParseLeadingInt(lock_field);
      // An unreadable lock time drops the record. Treating it as no lock would date the attempt by
      // the directory instead.
      if (!lock_mtime.ok()) continue;
      lock = *lock_mtime;
    }
    copies.push_back(MakePartialCopy(std::string(path.substr(2)), *dir_mtime, lock, *bytes));
  }
  return SortPartialCopies(std::move(copies));
}

Result<std::vector<PartialCopy>> DataManager::ListPartialCopies() {
  if (const LocalExecutor* local = InProcessML(); local != nullptr) {
    Result<std::vector<LocalStagingDir>> dirs =
        ListStagingLocally(local->base_path(), IncomingDir(config_.MLDataDir));
    if (!dirs.ok()) return Errorf("failed to list partial copies: %w", dirs.error());
    return PartialCopiesOf(std::move(*dirs));
  }
  CommandResult r = ml_->ExecContext(ctx_, PartialCopiesCommand(config_.MLDataDir));
  if (!r.ok()) return Errorf("failed to list partial copies: %w", r.status.error());
  return ParsePartialCopies(r.output);
}

// Trouble with one copy is logged and the loop moves on to the next; only a failed listing ends
// the run.
void DataManager::RemoveAbandonedPartialCopies() {
  Logger log = ManagerJobLogger();
  Result<std::vector<PartialCopy>> copies = ListPartialCopies();
  if (!copies.ok()) {
    log.Warn("failed to list partial copies", "error", copies.error());
    return;
  }
  const Time now = clock_->Now();
  // Read from the live snapshot, so a reloaded max_age_hours applies from the next run; one value
  // and one `now` serve the whole list.
  const int64_t max_age_hours = LiveConfig()->MaxAgeHours;
  for (const PartialCopy& c : *copies) {
    // The age is checked before locking, so recent copies cost no lock attempt.
    if (!OlderThan(now, c.last_attempt, max_age_hours)) continue;
    const double age_hours =
        std::chrono::duration<double, std::ratio<3600>>(now - c.last_attempt).count();
    Result<std::optional<DatasetLock>> lock = TryLockDataset(*ml_, ctx_, config_.MLDataDir, c.name);
    if (!lock.ok()) {
      log.Warn("failed to lock partial copy", "dataset", c.name, "error", lock.error());
      continue;
    }
    // A successful call without a lock means that someone else holds it, probably a fetch still
    // copying.
    if (!lock->has_value()) {
      log.Info("partial copy in use, kept", "dataset", c.name);
      continue;
    }
    // A fetch may have come and gone between the listing and the lock, so the command gets both
    // mtimes seen by the listing. It reports a deletion by printing "removed"; success with other
    // output means the copy was kept.
    CommandResult rm = ml_->ExecContext(
        ctx_, RemovePartialCopyCommand(config_.MLDataDir, c.name, c.dir_mtime, c.lock_mtime));
    if (!rm.ok()) {
      log.Warn("failed to remove partial copy", "dataset", c.name, "error", rm.status.error(),
               "output", TrimSpace(rm.output));
    } else if (TrimSpace(rm.output) == "removed") {
      log.Info("removed abandoned partial copy", "dataset", c.name, "size_gb",
               BytesToGB(c.size_bytes), "age_hours", age_hours);
    } else {
      log.Info("partial copy changed since listing, kept", "dataset", c.name);
    }
  }
}

}  // namespace dm
