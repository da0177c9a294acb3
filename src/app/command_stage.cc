/*
 * Runs one command from the checked configuration to the exit status. RunCommandStage()
 * authenticates and authorises first, then builds the DataManager, and Dispatch() parses the
 * remaining words and calls the handler. Handlers share one shape: check the words, call the
 * manager, print the result to standard output and problems to the log, and return a status. The
 * manager is closed at the end unless the daemon was run.
 */
#include "app/command_stage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>
#include <thread>

#include "app/cleanup_preview.h"
#include "app/command_options.h"
#include "app/daemon.h"
#include "app/fetch_summary.h"
#include "app/flags.h"
#include "app/fleet_view.h"
#include "app/http/daemon_http.h"
#include "app/interrupt_watch.h"
#include "app/json_documents.h"
#include "app/list_table.h"
#include "app/startup.h"
#include "app/transfer_progress.h"
#include "app/version.h"
#include "auth/api_key.h"
#include "auth/command_permissions.h"
#include "common/control_escape.h"
#include "common/plain_log.h"
#include "common/signal_queue.h"
#include "core/data_manager.h"

namespace dm {
namespace {

using Args = std::vector<std::string>;

// Writes by length, so a NUL byte in the text would not cut it short, and flushes so that the
// result is out before later steps, such as the host report in List(), begin.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// This host's record in the fleet registry after a command that listed,
// fetched or cleaned; Redis trouble is a warning.
void ReportHost(DataManager& manager, const std::vector<DatasetEntry>* listed) {
  // `listed` is the listing that List() already has at hand; Fetch() and Cleanup() have none and
  // pass null. The command's exit status does not depend on the outcome.
  if (Status st = manager.ReportHost(listed); !st.ok()) {
    manager.logger().Warn("failed to report the host to the fleet registry", "error", st.error());
  }
}

// Fetches the named datasets in parallel and reports them together. The workers share only the
// group list, which is complete before they start, and an atomic counter; each result goes to its
// own slot in `fetched`.
int Fetch(DataManager& manager, const CommandWords& words) {
  if (words.names.size() < 2) {
    PlainLog("Usage: data_manager fetch <job-name> <dataset> [dataset...]");
    return kExitUsage;
  }
  const std::string& job = words.names[0];
  // Progress is drawn only when standard error is a terminal, so redirected logs do not fill up
  // with it.
  std::optional<TransferProgress> progress;
  if (::isatty(STDERR_FILENO)) progress.emplace(manager, stderr);
  Logger log = manager.logger().Job(manager.context(), job, "");
  // SIGINT or SIGTERM ends the copy under way (its children with it) and
  // fails the datasets not yet fetched.
  InterruptWatch interrupt([&](int signo) {
    log.Warn("stopping the fetch", "signal", SignalName(signo));
    manager.Cancel();
  });
  // fetch_parallel datasets at once, each on a thread of its own with its
  // records in their order; the report keeps the order of the arguments. A
  // name given twice is fetched again only after its first fetch, as in a
  // serial run (the second finds it present).
  std::vector<FetchedDataset> fetched(words.names.size() - 1);
  // Equal names share a group, and a group is worked through by one thread. "fetch job a b a"
  // gives the slots a, b, a and the groups {0, 2} and {1}, so the second "a" waits for the first
  // while "b" may run beside them.
  std::vector<std::vector<size_t>> groups;
  std::map<std::string, size_t> group_of;
  for (size_t i = 0; i < fetched.size(); ++i) {
    fetched[i].name = words.names[i + 1];
    // For a new name the current group count is the index of the group added on the next line; for
    // a known name emplace changes nothing and `it` leads to its existing group.
    auto [it, fresh] = group_of.emplace(fetched[i].name, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each group to exactly one thread. Every thread takes one number
    // past the end before it stops, which the bound check turns into the end of its loop.
    for (size_t g; (g = next++) < groups.size();) {
      for (size_t i : groups[g]) {
        FetchedDataset& d = fetched[i];
        // A failure is kept in the dataset's slot and the loop goes on, so one bad dataset does
        // not hold up the others.
        if (Status s = manager.FetchDataset(job, d.name, &d.outcome); !s.ok()) {
          log.Error("failed to fetch dataset", "dataset", d.name, "error", s.error());
          d.error = s.error().message();
        }
      }
    }
  };
  // At least one thread, and no more than there are groups: a FetchParallel of 0 counts as 1, and
  // 8 with three groups gives 3.
  const size_t parallel = std::min<size_t>(
      groups.size(), static_cast<size_t>(std::max<int64_t>(1, manager.config().FetchParallel)));
  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread does a share of the work itself; with a
  // parallelism of 1 no thread is started.
  for (size_t k = 1; k < parallel; ++k) workers.emplace_back(work);
  work();
  // All workers must be done before the results are read, since the slots have no lock; the joins
  // make their writes visible here.
  for (std::thread& t : workers) t.join();
  int status = kExitOK;
  for (const FetchedDataset& d : fetched) {
    if (d.error) status = kExitFailed;
  }
  // Ends the progress display before the host report and the summary are written.
  progress.reset();
  ReportHost(manager, nullptr);
  // With neither --json nor a terminal on standard output, nothing is printed there; the log and
  // the exit status carry the outcome.
  if (words.Has("json")) {
    Print(FetchDocument(job, fetched));
  } else if (::isatty(STDOUT_FILENO)) {
    Print(FormatFetchSummary(fetched));
  }
  return status;
}

// Prints the datasets in one of three forms, with --json winning over --long, and then passes the
// same entries to the host report, which spares a second listing.
int List(DataManager& manager, const CommandWords& words) {
  const bool json = words.Has("json");
  Result<DirectoryListing> listed = manager.ListDirectory();
  if (!listed.ok()) {
    PlainLogf("Failed to list datasets: %v", listed.error());
    // A JSON reader gets a document on failure too, not empty output.
    if (json) Print(ListErrorDocument(listed.error()));
    return kExitFailed;
  }
  std::vector<DatasetEntry>* entries = &listed->entries;
  // Partial copies are no datasets: apart from the table and its total.
  // The error names what failed.
  const Result<std::vector<PartialCopy>>& copies = listed->copies;
  // Failing to read the partial copies is only a warning: the datasets are still printed and the
  // status stays kExitOK.
  if (!copies.ok()) PlainLogf("Warning: %v", copies.error());
  if (json) {
    Print(ListDocument(*entries, copies));
  } else if (words.Has("long")) {
    const std::optional<HeldExcess> excess =
        HeldOverBudget(*entries, SizeBudgetBytes(manager.config().MaxSizeGB));
    Print(FormatLongListing(*entries, copies.ok() ? *copies : std::vector<PartialCopy>{},
                            Clock::Real().Now(), excess));
  } else {
    std::vector<DatasetInfo> datasets;
    for (const DatasetEntry& e : *entries) datasets.push_back(e.info);
    Print(FormatDatasetTable(datasets));
    // The short table leaves partial copies out, so a note in the log points to the form that
    // shows them.
    if (copies.ok() && !copies->empty()) {
      PlainLogf("Note: partial copies in .incoming: %d; list --long shows them",
                static_cast<int64_t>(copies->size()));
    }
  }
  ReportHost(manager, entries);
  return kExitOK;
}

// Runs or previews a cleanup. The report is filled in by the manager and is printed as JSON even
// after a failure, together with the error; a real cleanup without --json prints nothing on
// standard output.
int Cleanup(DataManager& manager, const CommandWords& words) {
  CleanupReport report;
  CleanupOptions options;
  options.dry_run = words.Has("dry-run");
  Status s = manager.CleanupOldData(&report, options);
  if (!s.ok()) PlainLogf("Cleanup failed: %v", s.error());
  // A dry run moves nothing, so there is no change to report to the registry.
  if (s.ok() && !options.dry_run) ReportHost(manager, nullptr);
  if (words.Has("json")) {
    Print(CleanupDocument(report,
                          s.ok() ? std::nullopt : std::optional<std::string>(s.error().message())));
  } else if (options.dry_run && s.ok()) {
    Print(FormatCleanupPreview(report));
  }
  return s.ok() ? kExitOK : kExitFailed;
}

// Ends the job's hold on each dataset named; a dataset the job did not
// hold is logged and is no failure.
int Release(DataManager& manager, const CommandWords& words) {
  if (words.names.size() < 2) {
    PlainLog("Usage: data_manager release <job-name> <dataset> [dataset...]");
    return kExitUsage;
  }
  const std::string& job = words.names[0];
  Logger log = manager.logger().Job(manager.context(), job, "");
  // One failure sets the status for good, but the remaining datasets are still released.
  int status = kExitOK;
  for (size_t i = 1; i < words.names.size(); ++i) {
    const std::string& name = words.names[i];
    // Three outcomes: an error, true when a hold was ended, and false when there was none.
    Result<bool> held = manager.ReleaseDataset(job, name);
    if (!held.ok()) {
      log.Error("failed to release dataset", "dataset", name, "error", held.error());
      status = kExitFailed;
    } else if (*held) {
      log.Info("released dataset", "dataset", name);
    } else {
      log.Info("dataset was not held by the job", "dataset", name);
    }
  }
  return status;
}

int Validate(DataManager& manager, const CommandWords& words) {
  if (words.names.empty()) {
    PlainLog("Usage: data_manager validate <dataset>");
    return kExitUsage;
  }
  const std::string& name = words.names[0];
  const bool json = words.Has("json");
  // With --json this line is left out, because standard output must hold a single document.
  if (!json) Print(Sprintf("Validating dataset: %s\n", name));
  SpaceCheck check;
  Status s = manager.ValidateDatasetWithCleanup(name, &check);
  if (!s.ok()) PlainLogf("Validation failed: %v", s.error());
  if (json) {
    // The document carries whatever `check` holds, with the error beside it when validation
    // failed.
    Print(ValidateDocument(
        name, check, s.ok() ? std::nullopt : std::optional<std::string>(s.error().message())));
  } else if (s.ok()) {
    Print(Sprintf("\u2705 Dataset %s can be downloaded\n", name));
  }
  return s.ok() ? kExitOK : kExitFailed;
}

// The hosts of the fleet registry: a table, or the document with --json.
int Fleet(DataManager& manager, const CommandWords& words) {
  // The registry is null when there is none to ask; that becomes an ordinary error, so the code
  // below has one failure path for both cases.
  HostRegistry* registry = manager.host_registry();
  Result<std::vector<HostRecord>> hosts =
      registry != nullptr ? registry->Hosts(manager.context())
                          : Result<std::vector<HostRecord>>(Error("no Redis configured"));
  const Time now = Clock::Real().Now();
  if (!hosts.ok()) PlainLogf("Failed to read the fleet: %v", hosts.error());
  if (words.Has("json")) {
    // The document takes the whole Result, so a failed read is reported inside the JSON as well as
    // in the log.
    Print(FleetDocument(hosts, now));
  } else if (hosts.ok()) {
    Print(FormatFleetTable(*hosts, now));
  }
  return hosts.ok() ? kExitOK : kExitFailed;
}

// The hosts that hold a dataset, one per line (none: nothing printed).
int Locate(DataManager& manager, const CommandWords& words) {
  if (words.names.empty()) {
    PlainLog("Usage: data_manager locate <dataset>");
    return kExitUsage;
  }
  const std::string& name = words.names[0];
  HostRegistry* registry = manager.host_registry();
  Result<std::vector<std::string>> hosts =
      registry != nullptr ? registry->Locate(manager.context(), name)
                          : Result<std::vector<std::string>>(Error("no Redis configured"));
  if (!hosts.ok()) PlainLogf("Failed to locate dataset: %v", hosts.error());
  // Staleness is looked up only after the hosts were found; on failure the list stays empty.
  const std::vector<std::string> stale = hosts.ok() ? StaleHosts(manager, name)
                                                    : std::vector<std::string>();
  if (words.Has("json")) {
    Print(LocateDocument(name, hosts, stale));
  } else if (hosts.ok()) {
    std::string out;
    for (const std::string& h : *hosts) {
      const bool old = std::find(stale.begin(), stale.end(), h) != stale.end();
      out += h + (old ? " (stale)" : "") + "\n";
    }
    Print(out);
  }
  return hosts.ok() ? kExitOK : kExitFailed;
}

using Handler = std::function<int(DataManager&, const CommandWords&)>;

// The work of each command word of CommandSpecs() but the daemon.
const std::map<std::string_view, Handler>& Handlers() {
  static const std::map<std::string_view, Handler> handlers = {
      {"fetch", Fetch},     {"list", List},   {"cleanup", Cleanup}, {"validate", Validate},
      {"release", Release}, {"fleet", Fleet}, {"locate", Locate}};
  return handlers;
}

// Sorts out the words after the command word and runs the command. Sets
// `closed` when the command closed the manager itself.
int Dispatch(DataManager& manager, const CommandSpec& spec, const Args& args,
             const std::string& config_path, bool& closed) {
  // Skips the program name and the command word. There are at least two arguments here, because a
  // spec was found for args[1] and the empty word has none.
  const Args after(args.begin() + 2, args.end());
  Result<CommandWords> words = ParseCommandWords(spec, after);
  if (!words.ok()) {
    PlainLog(words.error().message());
    if (std::string note = MisplacedOptionNote(spec.word, after); !note.empty()) PlainLog(note);
    std::fwrite(UsageText().data(), 1, UsageText().size(), stderr);
    std::fflush(stderr);
    return kExitUsage;
  }
  if (spec.others == OtherWords::kIgnored && !words->names.empty()) {
    std::string ignored;
    // The ignored words come from the command line, so control characters are escaped before they
    // reach the log.
    for (const std::string& w : words->names)
      ignored += (ignored.empty() ? "" : " ") + EscapeControl(w);
    PlainLogf("Note: %s ignores the words: %s", spec.word, ignored);
  }
  // The daemon must be handled before the lookup below, as it has no entry in Handlers() and also
  // needs the configuration path.
  if (spec.word == "daemon") {
    closed = true;
    return RunDaemon(manager, config_path);
  }
  // at() throws for a missing key, so every command in CommandSpecs() other than the daemon needs
  // a handler in the map.
  return Handlers().at(spec.word)(manager, *words);
}

}  // namespace

int RunCommandStage(const DataConfig& config, const std::string& api_key, Args args,
                    const std::string& config_path) {
  const std::string word = args.size() > 1 ? args[1] : "";
  // An authentication failure caused by "--api-key" written after the
  // command word says so on the next line.
  const std::string note =
      MisplacedOptionNote(word, args.size() > 2 ? Args(args.begin() + 2, args.end()) : Args{});
  // Ends the run through Fatal(), with the note as the last line if there is one. The code after
  // the calls counts on Fatal() and Fatalf() not returning: `user` and `built` are dereferenced
  // without another check.
  auto fail = [&](const std::string& message) {
    if (note.empty()) Fatal(message);
    PlainLog(message);
    Fatal(note);
  };
  if (config.Auth.enabled) {
    if (api_key.empty()) fail("Authentication required but no API key provided");
    Result<User> user = ValidateAPIKey(config.Auth, api_key);
    if (!user.ok()) fail(Sprintf("Authentication failed: %v", user.error()));
    PlainLogf("Data manager authenticated as user: %s (admin: %v)", user->name, user->admin);
    // Permission is checked on the word as typed, before it is looked up in the command table, so
    // a user without the right is stopped before a manager is built.
    if (Status s = AuthorizeCommand(*user, word); !s.ok())
      Fatalf("Permission denied: %v", s.error());
  }

  if (word == "daemon") {
    // The HTTP settings are checked before the manager is built, so a daemon that could not serve
    // stops early.
    if (Status s = CheckDaemonHTTP(config); !s.ok())
      Fatalf("Failed to start HTTP server: %v", s.error());
  }

  Result<std::unique_ptr<DataManager>> built = NewDataManager(
      config, api_key, word == "daemon" ? ManagerUse::kLongRunning : ManagerUse::kOneShot);
  if (!built.ok()) Fatalf("Failed to create data manager: %v", built.error());
  DataManager& manager = **built;
  manager.SetHostAnnouncement(VersionNumber(), "");

  const CommandSpec* spec = FindCommandSpec(word);
  // This status stands when the word is unknown; Dispatch() replaces it otherwise.
  int status = kExitUsage;
  bool closed = false;
  if (spec == nullptr) {
    ReportUnknownCommand(word);
  } else {
    status = Dispatch(manager, *spec, args, config_path, closed);
  }
  // After the daemon ran the manager must not be closed here again; all other paths, usage errors
  // included, close it here.
  if (!closed) manager.Close();
  return status;
}

}  // namespace dm
