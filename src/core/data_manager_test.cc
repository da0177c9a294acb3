// The DataManager against scripted executors: exact command lines, the
// sizing and cleanup rules, and the fetch's attempts, without servers.
#include "core/data_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/data_fetch_error.h"
#include "common/manual_clock.h"
#include "common/shell_quote.h"
#include "core/commands.h"
#include "core/fake_executor.h"

namespace dm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// 2^30 bytes. SetUp sets MaxSizeGB to 1, so this is also the default cleanup budget: data adding
// up to exactly kGB stays, and one byte more starts archiving.
constexpr int64_t kGB = int64_t{1} << 30;

// 2024-01-31 23:59:59 UTC.
Time Jan31() { return Time(std::chrono::seconds(1706745599)); }

// Collects what the manager logs, parsed, so tests can check fields instead of text. The logger's
// callback holds a pointer to this object, which therefore has to outlive every logger made from
// it. The mutex guards records because the callback may run on another thread than the test's.
struct LogCapture {
  std::mutex mu;
  std::vector<json> records;

  Logger MakeLogger() {
    return Logger::NewLogger(static_cast<int>(LogLevel::kDebug), true, [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      // json::parse throws on a line that is not valid JSON, so malformed log output cannot slip
      // by as an unmatched record.
      records.push_back(json::parse(l));
    });
  }
  // Returns copies in the order they were logged, so the caller can use them after the lock is
  // released. A record without a msg field reads as an empty message and does not match a named
  // one.
  std::vector<json> With(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<json> out;
    for (const json& r : records) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const json& r : records) out.push_back(r.value("msg", ""));
    return out;
  }
};

// Scripted answers for the NAS and the ML server, keyed by command prefix.
struct Hosts {
  std::string nas_dir = "/nas";
  std::string ml_dir = "/ml";
  // NAS side.
  bool nas_is_dir = true;
  std::string du_output = "1024\n";
  Status du_status;
  std::string stat_output = "1700000000\n";
  Status stat_status;
  // ML side.
  std::string df_output = "100\n";  // 1024-byte blocks
  // A failing df and an unreadable df_output both end up as 0 bytes free, but they are logged
  // under different messages.
  Status df_status;
  std::string ls_output;  // NUL-separated names
  Status ls_status;
  Status archive_status;
  std::vector<std::string> failing_archives;  // names whose move fails
  // "same" makes validation refuse without a cleanup, because a move inside one file system frees
  // nothing. "other" lets the cleanup run. Any different text counts as unclear, which also means
  // no cleanup but is logged as a warning.
  std::string archive_fs = "same";            // what the file system check prints
  // Tree digests of the NAS copy and of the staged one.
  std::string nas_digest = "0123abcd\n";
  // Equal to nas_digest by default, so a fetch finds that the staged tree matches its source.
  std::string staged_digest = "0123abcd\n";
};

std::string Nul(const std::vector<std::string>& names) {
  std::string out;
  // Appending the character '\0', not a string literal, is what keeps the terminator: {"a", "b"}
  // gives four bytes, a, NUL, b, NUL. The last name is terminated too, as with find's -printf
  // '%f\0'.
  for (const std::string& n : names) out += n + '\0';
  return out;
}

// The words of the archive batch's first line, "set -- 'a' 'b'...", as
// the shell reads them.
std::vector<std::string> SetWords(const std::string& cmd) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  // The newline test applies outside quotes only. One inside a quoted name is consumed by the
  // branch below, which jumps to the closing quote, so a name such as "x\ny" does not cut the line
  // short. Unquoted characters other than spaces are dropped, so the words must be fully quoted.
  for (size_t i = std::string("set --").size(); i < cmd.size() && cmd[i] != '\n'; ++i) {
    const char c = cmd[i];
    if (c == '\'' || c == '"') {
      in_word = true;
      // Quoted text is taken literally up to the next quote of the same kind, and adjacent pieces
      // join into one word. 'it'"'"'s' is read as it, then an apostrophe, then s, giving it's. The
      // quotes must be balanced for the search to find an end.
      size_t end = cmd.find(c, i + 1);
      cur += cmd.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == ' ') {
      // in_word, not the length of cur, decides whether a word ended: a quoted empty word is kept,
      // while a run of spaces adds nothing.
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

// Runs a real DataManager over two fake executors that answer from hosts_. The handlers read
// hosts_ and transfer_ when a command arrives, so a test may change those after Build; a change to
// config_ needs another Build. Tests then check the returned status, the commands the fakes
// recorded and the captured log.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.MLDataDir = hosts_.ml_dir;
    config_.NASDataDir = hosts_.nas_dir;
    config_.MaxAgeHours = 24;
    config_.MaxSizeGB = 1;
  }

  // Builds the manager; call after adjusting hosts_ and config_.
  void Build(DataManagerParts parts = {}) {
    // The manager takes ownership of both fakes through parts, so the raw pointers are saved first
    // and stay usable only as long as that manager. Every Build makes new fakes: recorded commands
    // start empty, and paths from AddPath or a clock from SetClock must be set again afterwards.
    auto nas = std::make_unique<FakeExecutor>(false);
    auto ml = std::make_unique<FakeExecutor>(true);
    nas_ = nas.get();
    ml_ = ml.get();
    nas_->SetHandler([this](const Context&, const std::string& cmd) -> CommandResult {
      if (cmd.rfind("test -d ", 0) == 0) {
        return hosts_.nas_is_dir ? CommandResult{"exists\n", OkStatus()}
                                 : CommandResult{"", Error("exit status 1")};
      }
      if (cmd.rfind("du -sb ", 0) == 0) return {hosts_.du_output, hosts_.du_status};
      if (cmd.rfind("stat -c %Y ", 0) == 0) return {hosts_.stat_output, hosts_.stat_status};
      if (cmd.rfind("tree=", 0) == 0) return {hosts_.nas_digest, OkStatus()};
      // A NAS command without a scripted answer is an error, so a new or changed command line
      // shows up in the test that caused it. The ML handler is laxer and ends with an empty
      // success.
      return {"", Error("unexpected NAS command: " + cmd)};
    });
    ml_->SetHandler([this](const Context& ctx, const std::string& cmd) -> CommandResult {
      if (cmd.rfind("df -k ", 0) == 0) return {hosts_.df_output, hosts_.df_status};
      // The ML side answers for the NAS tree as well, because a fetch by local copy reads the NAS
      // directory from the ML server and takes its digest there. With rsync that digest is asked
      // of the NAS fake.
      if (cmd.rfind("tree='" + hosts_.nas_dir, 0) == 0) return {hosts_.nas_digest, OkStatus()};
      if (cmd.rfind("tree='" + hosts_.ml_dir + "/.incoming/", 0) == 0) {
        return {hosts_.staged_digest, OkStatus()};
      }
      if (cmd.rfind("find -H ", 0) == 0) return {hosts_.ls_output, hosts_.ls_status};
      // Both conditions are needed: a command that opens with the same assignment but has no line
      // starting with existing= is not the file system check and goes on to the later cases.
      if (cmd.rfind("ml_data_dir=", 0) == 0 && cmd.find("\nexisting=") != std::string::npos)
        return {hosts_.archive_fs + "\n", OkStatus()};
      // Plays the archive batch. An archive_status error fails the command as a whole, while
      // failing_archives fails single names inside a successful command. The reply has three
      // NUL-terminated fields per name: O or F, the name, and a detail, which for F is the error
      // text. Names stay in the order they were sent.
      if (cmd.rfind("set --", 0) == 0) {
        if (!hosts_.archive_status.ok()) return {"", hosts_.archive_status};
        std::string out;
        for (const std::string& n : SetWords(cmd)) {
          const auto& f = hosts_.failing_archives;
          if (std::find(f.begin(), f.end(), n) != f.end()) {
            out += std::string("F") + '\0' + n + '\0' + "mv: cannot move" + '\0';
          } else {
            out += std::string("O") + '\0' + n + '\0' + "0" + '\0';
          }
        }
        return {out, OkStatus()};
      }
      // Searched for anywhere in the command rather than at its start, since the copy arrives
      // wrapped by BoundToCallerCommand. "rsync -av" also matches the compressed form, -avz. With
      // transfer_ unset the copy succeeds with empty output.
      const bool copy =
          cmd.find("cp -r ") != std::string::npos || cmd.find("rsync -av") != std::string::npos;
      if (copy && transfer_) return transfer_(ctx, cmd);
      return {"", OkStatus()};
    });
    parts.ml = std::move(ml);
    parts.nas = std::move(nas);
    parts.logger = logs_.MakeLogger();
    // Replaces the real clock by the manual one, which stands at Jan31(), so archive folders get
    // the fixed stamp 20240131-235959. A clock the test put into parts itself is kept.
    if (parts.clock == &Clock::Real()) parts.clock = &clock_;
    // 100 ms is treated as "not set by the test" and dropped to zero so that teardown does not
    // wait. Another value, such as the 1 ms in the Close test, is passed on.
    if (parts.close_pause == std::chrono::milliseconds(100)) parts.close_pause = Duration::zero();
    manager_ = NewDataManagerFromParts(config_, std::move(parts));
  }

  // Every name sent to an archive batch, in order.
  std::vector<std::string> Archives() {
    // Reads the request and not the reply, so names whose move failed are included. Callers that
    // want only the successful ones have to remove the failures.
    std::vector<std::string> out;
    for (const std::string& c : ml_->commands()) {
      if (c.rfind("set --", 0) != 0) continue;
      for (std::string& n : SetWords(c)) out.push_back(std::move(n));
    }
    return out;
  }

  Hosts hosts_;
  DataConfig config_;
  ManualClock clock_{Jan31()};
  LogCapture logs_;
  FakeExecutor* nas_ = nullptr;
  FakeExecutor* ml_ = nullptr;
  // Stands in for the copy when set. It is called with the context of the copy, so a script can
  // block until that context ends.
  std::function<CommandResult(const Context&, const std::string&)> transfer_;
  // Declared last and so destroyed first: the executors and the logger it uses call back into
  // hosts_, transfer_ and logs_, which must still exist while it shuts down.
  std::unique_ptr<DataManager> manager_;
};

// ---- sizing and space validation ----

TEST_F(ManagerTest, GetDatasetInfoSendsQuotedCommandsAndReadsTheResults) {
  // The fake returns du's whole line although the command pipes it through cut. The expected
  // 123456 shows that the leading integer is read and the text after the tab is ignored.
  hosts_.du_output = "123456\t/nas/it's a;b\n";
  Build();
  Result<DatasetInfo> info = manager_->GetDatasetInfo("it's a;b");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->name, "it's a;b");
  EXPECT_EQ(info->size_bytes, 123456);
  EXPECT_EQ(info->location, "nas");
  EXPECT_EQ(info->last_access, Time(std::chrono::seconds(1700000000)));
  // An apostrophe cannot stand inside single quotes, so the quoting closes them, adds the
  // apostrophe in double quotes and reopens them. The trailing /. makes du and stat look at the
  // directory itself even where the name is a symbolic link to it.
  EXPECT_THAT(nas_->commands(), ElementsAre("test -d '/nas/it'\"'\"'s a;b' && echo 'exists'",
                                            "du -sb '/nas/it'\"'\"'s a;b/.' | cut -f1",
                                            "stat -c %Y '/nas/it'\"'\"'s a;b/.'"));
}

// The command count shows where the lookup stopped: 0 when the name is rejected, 1 after the
// directory test, 2 after du, 3 after stat. Each failure must end the lookup, so a step added or
// moved changes these numbers.
TEST_F(ManagerTest, GetDatasetInfoFailures) {
  struct Case {
    const char* label;
    std::string name;
    std::function<void(Hosts&)> setup;
    std::string want;
    size_t nas_commands;
  };
  const std::vector<Case> cases = {
      {"slash", "a/b", [](Hosts&) {},
       "invalid dataset name: job name contains invalid characters: a/b", 0},
      {"traversal", "x..y", [](Hosts&) {},
       "invalid dataset name: job name contains path traversal: x..y", 0},
      {"plain file or missing", "d", [](Hosts& h) { h.nas_is_dir = false; },
       "dataset d not found on NAS", 1},
      {"du fails", "d", [](Hosts& h) { h.du_status = Error("exit status 1"); },
       "failed to get dataset size: exit status 1", 2},
      {"du prints no number", "d", [](Hosts& h) { h.du_output = "du: cannot read\n"; },
       "failed to parse dataset size: expected integer", 2},
      {"stat fails", "d", [](Hosts& h) { h.stat_status = Error("exit status 1"); },
       "failed to get dataset timestamp: exit status 1", 3},
      {"stat prints nothing", "d", [](Hosts& h) { h.stat_output = "\n"; },
       "failed to parse timestamp: EOF", 3},
  };
  for (const Case& c : cases) {
    // Starts every row from the defaults; otherwise a failure scripted by one row, such as
    // nas_is_dir = false, would hide the later step that the next row is about.
    hosts_ = Hosts();
    c.setup(hosts_);
    Build();
    Result<DatasetInfo> info = manager_->GetDatasetInfo(c.name);
    ASSERT_FALSE(info.ok()) << c.label;
    EXPECT_EQ(info.error().message(), c.want) << c.label;
    EXPECT_EQ(nas_->commands().size(), c.nas_commands) << c.label;
  }
}

// Errors are not returned: the result is 0 and the reason goes to the log. df -k counts blocks of
// 1024 bytes, so 2048 blocks read as 2097152 bytes, with leading spaces accepted.
TEST_F(ManagerTest, AvailableDiskSpace) {
  struct Case {
    const char* label;
    std::string output;
    Status status;
    int64_t want;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"blocks", "  2048\n", OkStatus(), 2048 * 1024, nullptr},
      {"pipeline fails", "", Error("exit status 2"), 0, "failed to get disk space"},
      {"missing directory prints nothing", "", OkStatus(), 0, "failed to parse disk space"},
      {"header line only", "Available\n", OkStatus(), 0, "failed to parse disk space"},
  };
  for (const Case& c : cases) {
    hosts_ = Hosts();
    hosts_.df_output = c.output;
    hosts_.df_status = c.status;
    logs_.records.clear();
    Build();
    EXPECT_EQ(manager_->GetAvailableDiskSpace(), c.want) << c.label;
    EXPECT_THAT(ml_->commands(), ElementsAre("df -k '/ml' | tail -1 | awk '{print $4}'"));
    if (c.logged != nullptr) {
      auto recs = logs_.With(c.logged);
      ASSERT_EQ(recs.size(), 1u) << c.label;
      EXPECT_EQ(recs[0]["level"], "ERROR");
      EXPECT_EQ(recs[0]["job_name"], "data_manager");
      EXPECT_EQ(recs[0]["task_id"], "");
      EXPECT_TRUE(recs[0].contains("error"));
      // A parse failure also logs the raw text, even when it is empty, so that a df that printed
      // nothing can be told from one that printed something unexpected.
      if (std::string(c.logged) == "failed to parse disk space") {
        EXPECT_EQ(recs[0]["output"], c.output);
      }
    }
  }
}

// The limit is inclusive. Five blocks are 5120 bytes: a dataset of 5120 passes and one of 5121
// does not. What happens next depends on where the archive is: only the "other" answer leads to a
// cleanup and a second look at the free space. The listing is empty here, so that cleanup frees
// nothing and the dataset is still refused.
TEST_F(ManagerTest, ValidateDatasetWithCleanup) {
  struct Case {
    const char* label;
    std::string du;
    std::string df;
    Status df_status;
    std::string archive_fs;
    std::string want_error;  // empty: passes
    bool cleanup;
  };
  // Sizes are printed in GB with two decimals, so 5121 and 5120 bytes both show as 0.00GB.
  // 3221225472 bytes is 3 * 2^30 and shows as 3.00GB.
  const std::string too_large =
      "dataset d (0.00GB) too large for available space (0.00GB) even after cleanup";
  const std::vector<Case> cases = {
      {"equal size fits", "5120", "5", OkStatus(), "same", "", false},
      {"one byte more with the archive elsewhere runs a cleanup and is refused", "5121", "5",
       OkStatus(), "other", too_large, true},
      {"one byte more with the archive on the same file system is refused at once", "5121", "5",
       OkStatus(), "same", too_large, false},
      {"an unclear file system check runs no cleanup", "5121", "5", OkStatus(), "what", too_large,
       false},
      {"size 0 passes when df fails", "0", "", Error("exit status 1"), "same", "", false},
      {"unreadable free space reads as 0", "3221225472", "", OkStatus(), "other",
       "dataset d (3.00GB) too large for available space (0.00GB) even after cleanup", true},
  };
  for (const Case& c : cases) {
    hosts_ = Hosts();
    hosts_.du_output = c.du;
    hosts_.df_output = c.df;
    hosts_.df_status = c.df_status;
    hosts_.archive_fs = c.archive_fs;
    logs_.records.clear();
    Build();
    Status st = manager_->ValidateDatasetWithCleanup("d");
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << c.label << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.label;
      EXPECT_EQ(st.error().message(), c.want_error) << c.label;
    }
    int df_runs = 0, ls_runs = 0;
    for (const std::string& cmd : ml_->commands()) {
      // The comparison adds 1 or 0. Free space is measured once, and a second time only after a
      // cleanup, while one listing stands for one cleanup.
      df_runs += cmd.rfind("df -k", 0) == 0;
      ls_runs += cmd.rfind("find -H", 0) == 0;
    }
    EXPECT_EQ(df_runs, c.cleanup ? 2 : 1) << c.label;
    EXPECT_EQ(ls_runs, c.cleanup ? 1 : 0) << c.label;
    EXPECT_EQ(logs_.With("insufficient space, running cleanup").size(), c.cleanup ? 1u : 0u);
    EXPECT_EQ(logs_.With("space after cleanup").size(), c.cleanup ? 1u : 0u);
    const bool refused_at_once = !c.want_error.empty() && !c.cleanup;
    auto why = logs_.With("insufficient space; no cleanup, archiving cannot free space here");
    ASSERT_EQ(why.size(), refused_at_once ? 1u : 0u) << c.label;
    if (refused_at_once) {
      EXPECT_EQ(why[0]["archive_dir"], "/ml/.archive") << c.label;
      // "same" is an expected setup and logged as INFO. An answer the check cannot interpret is a
      // WARN, because the cleanup was skipped without knowing whether it would have helped.
      EXPECT_EQ(why[0]["level"], c.archive_fs == "same" ? "INFO" : "WARN") << c.label;
    }
    if (c.want_error.empty()) {
      EXPECT_EQ(logs_.With("sufficient space available").size(), 1u) << c.label;
    }
  }
}

TEST_F(ManagerTest, ValidateWrapsMeasurementAndCleanupFailures) {
  hosts_.nas_is_dir = false;
  Build();
  Status st = manager_->ValidateDatasetWithCleanup("d");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to get dataset info: dataset d not found on NAS");
  // The NAS is measured first, so a dataset that is not there costs no command on the ML server.
  EXPECT_TRUE(ml_->commands().empty());

  hosts_ = Hosts();
  // 999999 bytes against one block of 1024 forces the shortage, and the "other" file system lets
  // the cleanup start, so that its failing listing is what comes back, prefixed with "cleanup
  // failed: ".
  hosts_.du_output = "999999";
  hosts_.df_output = "1";
  hosts_.archive_fs = "other";
  hosts_.ls_status = Error("exit status 2");
  Build();
  st = manager_->ValidateDatasetWithCleanup("d");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cleanup failed: exit status 2");
}

// ---- listing and cleanup ----

TEST_F(ManagerTest, ListingSplitsOnNulAndMeasuresEachEntry) {
  // Given out of order on purpose. By bytes, space sorts before '-', then i, then x, which gives
  // the order expected below. "-x" gets no AddPath, so its measurement fails; it stays in the list
  // with size 0 instead of failing the whole listing.
  hosts_.ls_output = Nul({"it's", "  b data", "x\ny", "-x"});
  Build();
  ml_->AddPath("/ml/  b data", 10);
  ml_->AddPath("/ml/it's", 20);
  ml_->AddPath("/ml/x\ny", 30);
  Result<std::vector<DatasetInfo>> list = manager_->ListDatasetsOnML();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  // Names exactly as the directory holds them, in byte order.
  EXPECT_EQ((*list)[0].name, "  b data");
  EXPECT_EQ((*list)[0].size_bytes, 10);
  EXPECT_EQ((*list)[1].name, "-x");
  EXPECT_EQ((*list)[1].size_bytes, 0);  // measurement failed
  EXPECT_EQ((*list)[2].name, "it's");
  EXPECT_EQ((*list)[2].size_bytes, 20);
  EXPECT_EQ((*list)[3].name, "x\ny");
  EXPECT_EQ((*list)[3].size_bytes, 30);
  for (const DatasetInfo& e : *list) {
    EXPECT_EQ(e.location, "ml");
    EXPECT_TRUE(IsZeroTime(e.last_access));
  }
  // -H follows /ml if it is itself a symbolic link. The name filter leaves out dot entries, and
  // with them .archive and .incoming, so neither archived nor half-copied data counts as a
  // dataset. NUL separators keep names containing newlines whole.
  EXPECT_EQ(ml_->commands()[0],
            "find -H '/ml' -mindepth 1 -maxdepth 1 ! -name '.*' -printf '%f\\0' 2>/dev/null");
}

// Names are taken in byte order, whatever order the listing has, until the remaining total is no
// more than the budget. In "until it fits" the total is 1.75 GB; archiving a leaves 1.5 and b
// leaves 1.0, which stops it. With one byte over, the one-byte a is enough.
TEST_F(ManagerTest, CleanupArchivesBySizeInNameOrderAndStopsAtTheBudget) {
  struct Case {
    const char* label;
    std::string ls;
    std::vector<std::pair<std::string, int64_t>> sizes;
    std::vector<std::string> failing;
    std::vector<std::string> want_archived;
  };
  // A failed move must not reduce the total. With a, b and c at 1 GB and a failing, b and c both
  // have to go to get from 3 GB to 1; had a been subtracted, the pass would stop after b. Names
  // that fail validation keep counting too, so z goes although 2 GB remain over it.
  const std::vector<Case> cases = {
      {"empty directory", "", {}, {}, {}},
      {"exactly the budget", Nul({"a", "b"}), {{"a", kGB / 2}, {"b", kGB / 2}}, {}, {}},
      {"one byte over: the first name goes",
       Nul({"c", "b", "a"}),
       {{"a", 1}, {"b", kGB / 2}, {"c", kGB / 2}},
       {},
       {"a"}},
      {"until it fits",
       Nul({"d", "c", "b", "a"}),
       {{"a", kGB / 4}, {"b", kGB / 2}, {"c", kGB / 2}, {"d", kGB / 2}},
       {},
       {"a", "b"}},
      {"invalid names count but never move",
       Nul({"x:y", "bad..name", "z"}),
       {{"x:y", kGB}, {"bad..name", kGB}, {"z", 1}},
       {},
       {"z"}},
      {"a failed archive is passed over and the pass ends",
       Nul({"a", "b", "c"}),
       {{"a", kGB}, {"b", kGB}, {"c", kGB}},
       {"a"},
       {"b", "c"}},
      {"every archive fails", Nul({"a", "b"}), {{"a", kGB}, {"b", kGB}}, {"a", "b"}, {}},
  };
  for (const Case& c : cases) {
    hosts_ = Hosts();
    hosts_.ls_output = c.ls;
    hosts_.failing_archives = c.failing;
    logs_.records.clear();
    Build();
    for (const auto& [name, size] : c.sizes) ml_->AddPath("/ml/" + name, size);
    Status st = manager_->CleanupOldData();
    ASSERT_TRUE(st.ok()) << c.label;
    // "archiving dataset" is logged for the moves alone, a failed one
    // has its error record instead.
    std::vector<std::string> moved;
    for (const json& r : logs_.With("archiving dataset")) {
      EXPECT_EQ(r["reason"], "max_size") << c.label;
      moved.push_back(r["dataset"]);
    }
    EXPECT_EQ(moved, c.want_archived) << c.label;
    std::vector<std::string> attempted = Archives();
    for (const std::string& f : c.failing) std::erase(attempted, f);
    EXPECT_EQ(attempted, c.want_archived) << c.label;
    // Failed names were erased from the list above, so this total is what proves that each of them
    // was tried once and not retried within the pass.
    EXPECT_EQ(Archives().size(), c.want_archived.size() + c.failing.size()) << c.label;
    EXPECT_EQ(logs_.With("failed to archive dataset").size(), c.failing.size()) << c.label;
    auto done = logs_.With("cleanup complete");
    ASSERT_EQ(done.size(), 1u) << c.label;
    EXPECT_EQ(done[0]["archived_count"], moved.size()) << c.label;
    // The list of names is left out of the record when nothing moved; the count is present either
    // way.
    EXPECT_EQ(done[0].contains("archived_datasets"), !moved.empty()) << c.label;
  }
}

// A configuration applied to a running manager sets the budget and the
// archive of the next cleanup; the construction-time record stays as it
// was, and keys that are not live are not taken.
TEST_F(ManagerTest, AppliedLiveConfigSetsTheNextCleanup) {
  hosts_.ls_output = Nul({"a", "b"});
  Build();
  ml_->AddPath("/ml/a", kGB);
  ml_->AddPath("/ml/b", kGB);
  DataConfig next = config_;
  // a and b together are exactly 2 GB, which the inclusive budget allows, so the first cleanup
  // moves nothing. Lowering it to 1 makes a go in the second run. The log is not cleared in
  // between, so the single record found later belongs to that second run.
  next.MaxSizeGB = 2;
  // Not a live key: the later path /ml/a and LiveConfig() show that the directory from
  // construction stays in use.
  next.MLDataDir = "/elsewhere";
  manager_->ApplyLiveConfig(next);
  ASSERT_TRUE(manager_->CleanupOldData().ok());
  EXPECT_TRUE(logs_.With("archiving dataset").empty());
  next.MaxSizeGB = 1;
  manager_->ApplyLiveConfig(next);
  ASSERT_TRUE(manager_->CleanupOldData().ok());
  ASSERT_EQ(logs_.With("archiving dataset").size(), 1u);
  EXPECT_EQ(logs_.With("archiving dataset")[0]["path"], "/ml/a");
  EXPECT_EQ(manager_->config().MaxSizeGB, 1);
  EXPECT_EQ(manager_->LiveConfig()->MaxSizeGB, 1);
  EXPECT_EQ(manager_->LiveConfig()->MLDataDir, hosts_.ml_dir);
}

// The total is 1.5 GB, and moving a brings it down to the budget. Though a sorts before x:y, the
// skip record is expected first, because "archiving dataset" is written once the move's outcome is
// known. The exact list also means that an extra log line in a cleanup breaks this test.
TEST_F(ManagerTest, CleanupLogsItsSteps) {
  hosts_.ls_output = Nul({"x:y", "a"});
  Build();
  ml_->AddPath("/ml/x:y", kGB);
  ml_->AddPath("/ml/a", kGB / 2);
  ASSERT_TRUE(manager_->CleanupOldData().ok());
  EXPECT_THAT(logs_.Messages(), ElementsAre("running data cleanup", "current storage usage",
                                            "skipping dataset with invalid name",
                                            "archiving dataset", "cleanup complete"));
  json usage = logs_.With("current storage usage")[0];
  EXPECT_DOUBLE_EQ(usage["total_size_gb"].get<double>(), 1.5);
  EXPECT_EQ(usage["dataset_count"], 2);
  EXPECT_EQ(usage["job_name"], "data_manager");
  json skip = logs_.With("skipping dataset with invalid name")[0];
  EXPECT_EQ(skip["level"], "WARN");
  EXPECT_EQ(skip["dataset"], "x:y");
  json arch = logs_.With("archiving dataset")[0];
  EXPECT_EQ(arch["path"], "/ml/a");
  EXPECT_EQ(logs_.With("cleanup complete")[0]["archived_datasets"], json::array({"a"}));
}

// The archive batches carry the ML server's clock as read before the
// listing; a host whose clock cannot be read still gets its cleanup,
// without the check, and the log says so.
TEST_F(ManagerTest, CleanupPassesTheServersClockToItsMoves) {
  struct Case {
    std::string label;
    CommandResult clock;
    std::string want_u;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"clock", {"1706745599.000000042\n", OkStatus()}, " listed_at='1706745599.000000042'\n", 0},
      {"no %N", {"1706745599.N\n", OkStatus()}, " listed_at=''\n", 1},
      {"failed", {"", Error("exit status 127")}, " listed_at=''\n", 1},
  };
  for (const Case& c : cases) {
    hosts_.ls_output = Nul({"a"});
    // With a budget of 0 the one dataset has to go, so every row produces exactly one batch to
    // inspect.
    config_.MaxSizeGB = 0;
    Build();
    {
      std::lock_guard<std::mutex> lock(logs_.mu);
      logs_.records.clear();
    }
    ml_->SetClock(c.clock);
    ml_->AddPath("/ml/a", kGB);
    ASSERT_TRUE(manager_->CleanupOldData().ok()) << c.label;
    std::vector<std::string> batches;
    for (const std::string& cmd : ml_->commands()) {
      if (cmd.rfind("set --", 0) == 0) batches.push_back(cmd);
    }
    ASSERT_EQ(batches.size(), 1u) << c.label;
    // Two clocks meet in this line: stamp comes from the manager's own clock and names the folder,
    // while listed_at is the server's reading, passed on as text. "1706745599.N" is what a date
    // without %N support leaves, and it is treated like a failed reading: an empty listed_at and
    // one warning.
    EXPECT_NE(batches[0].find(" stamp='20240131-235959'" + c.want_u), std::string::npos) << c.label;
    EXPECT_EQ(logs_.With("datasets fetched during this cleanup are not told apart").size(),
              c.warnings)
        << c.label;
  }
}

TEST_F(ManagerTest, CleanupReturnsTheListingErrorUnchanged) {
  hosts_.ls_status = Error("exit status 2");
  Build();
  Status st = manager_->CleanupOldData();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exit status 2");
  // The listing error ends the run before usage is computed, so no "cleanup complete" follows. The
  // "cleanup failed: " prefix seen elsewhere is added by ValidateDatasetWithCleanup.
  EXPECT_THAT(logs_.Messages(), ElementsAre("running data cleanup"));
}

// An empty ArchiveDir means .archive under the ML directory, and a trailing slash on a configured
// one is removed before the stamp is appended. A single archive passes an empty listed_at, unlike
// a cleanup, which sends the server's time.
TEST_F(ManagerTest, ArchiveMovesIntoTheUtcStampFolder) {
  struct Case {
    std::string name;
    std::string archive_dir;
    std::string want_path;
  };
  const std::vector<Case> cases = {
      {"my data", "", "/ml/.archive/20240131-235959/my data"},
      // Never trimmed: the name is the directory entry's.
      {" it's \n", "", "/ml/.archive/20240131-235959/ it's \n"},
      {"d", "/big disk/archive/", "/big disk/archive/20240131-235959/d"},
  };
  for (const Case& c : cases) {
    config_.ArchiveDir = c.archive_dir;
    Build();
    Result<std::string> dst = manager_->ArchiveDatasetOnML(c.name);
    ASSERT_TRUE(dst.ok()) << dst.error().message();
    EXPECT_EQ(*dst, c.want_path);
    ASSERT_EQ(ml_->commands().size(), 1u);
    const std::string cmd = ml_->commands()[0];
    EXPECT_EQ(SetWords(cmd), std::vector<std::string>{c.name});
    EXPECT_THAT(cmd,
                HasSubstr("ml_data_dir='/ml' archive_dir=" +
                          shellQuote(c.archive_dir.empty() ? "/ml/.archive" : "/big disk/archive") +
                          " stamp='20240131-235959' listed_at=''\n"));
  }
  EXPECT_EQ(ArchiveStamp(Time(std::chrono::seconds(0))), "19700101-000000");
  // Fractions of a second are cut off, not rounded; rounding up would move this stamp into the
  // next day and month.
  EXPECT_EQ(ArchiveStamp(Jan31() + std::chrono::milliseconds(999)), "20240131-235959");
}

TEST_F(ManagerTest, ArchiveRefusals) {
  Build();
  Result<std::string> r = manager_->ArchiveDatasetOnML("a:b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid dataset name: job name contains invalid characters: a:b");
  // Takes effect without another Build, since the handler reads hosts_ for each command. The error
  // comes back without a prefix.
  hosts_.archive_status = Error("exit status 1");
  r = manager_->ArchiveDatasetOnML("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exit status 1");

  // A directory of blanks counts as missing and is refused before a command is sent; otherwise the
  // archive paths would be built on a meaningless root.
  config_.MLDataDir = "  ";
  Build();
  r = manager_->ArchiveDatasetOnML("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing ml_data_dir");
  EXPECT_TRUE(ml_->commands().empty());
}

// ---- fetch ----

TEST_F(ManagerTest, InvalidNameFailsEveryAttemptWithoutACommand) {
  std::vector<Duration> waits;
  DataManagerParts parts;
  // Records the waits instead of sleeping, so the default retry schedule can be checked without
  // spending 1.6 seconds on it. Each wait is 1.5 times the one before: 200, 300, 450, 675 ms.
  parts.retry_waiter = [&](const Context& ctx, Duration d) {
    waits.push_back(d);
    return !ctx.Done();
  };
  Build(std::move(parts));
  Status st = manager_->FetchDataset("job", "a/b");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to fetch dataset a/b for job job: invalid dataset name: job name contains "
            "invalid characters: a/b");
  // Callers can recognise the failure by type and not only by its text; the type must survive the
  // retry loop.
  const DataFetchError* fe = st.error().As<DataFetchError>();
  ASSERT_NE(fe, nullptr);
  // Five attempts, four waits: 1.625 s in all.
  using std::chrono::milliseconds;
  EXPECT_THAT(waits, ElementsAre(milliseconds(200), milliseconds(300), milliseconds(450),
                                 milliseconds(675)));
  EXPECT_TRUE(nas_->commands().empty());
  EXPECT_TRUE(nas_->calls().empty());
  EXPECT_TRUE(ml_->commands().empty());
  EXPECT_TRUE(ml_->calls().empty());
  EXPECT_TRUE(logs_.records.empty());
}

DataManagerParts FastRetry() {
  DataManagerParts parts;
  // Keeps five attempts and the factor 1.5 but waits only milliseconds, so tests that use up all
  // the attempts stay quick.
  parts.retry = RetryConfig{5, std::chrono::milliseconds(1), std::chrono::milliseconds(5), 1.5};
  return parts;
}

TEST_F(ManagerTest, FetchOfAPresentDatasetCopiesNothing) {
  Build(FastRetry());
  nas_->AddPath("/nas/d", 1024);
  ml_->AddPath("/ml/d", 1024);
  ASSERT_TRUE(manager_->FetchDataset("job", "d").ok());
  EXPECT_EQ(logs_.With("dataset already on ML server").size(), 1u);
  // Under the dataset's lock, the presence check comes first: nothing is
  // measured, and a dataset filling the disk is still found present. The
  // one command marks the lock file, for a cleanup already under way.
  EXPECT_EQ(ml_->lock_commands().size(), 1u);
  EXPECT_TRUE(nas_->commands().empty());
  EXPECT_EQ(ml_->commands(), std::vector<std::string>{FetchedMarkCommand("/ml", "d")});
}

TEST_F(ManagerTest, FetchCopiesThroughStagingWithABoundedCapture) {
  struct Case {
    const char* label;
    std::string user, host;
    bool compress, shown;
    std::string want;
  };
  // The /. after the source makes cp copy the directory's contents, hidden files included, into
  // the staging directory instead of creating d inside it. For rsync the trailing slash does the
  // same, and --delete removes files left in staging that the source does not have.
  const std::vector<Case> cases = {
      {"local copy", "", "", true, false, "cp -r '/nas/d'/. '/ml/.incoming/d'/"},
      {"rsync pull, progress shown", "nas_user", "nas", true, true,
       "rsync -avz --progress --delete 'nas_user'@'nas':'/nas/d'/ '/ml/.incoming/d'/"},
      {"rsync pull, no progress shown", "nas_user", "nas", true, false,
       "rsync -avz --delete 'nas_user'@'nas':'/nas/d'/ '/ml/.incoming/d'/"},
      {"rsync pull without compression", "nas_user", "nas", false, true,
       "rsync -av --progress --delete 'nas_user'@'nas':'/nas/d'/ '/ml/.incoming/d'/"},
  };
  for (const Case& c : cases) {
    config_.NASUser = c.user;
    config_.NASHost = c.host;
    config_.RsyncCompress = c.compress;
    logs_.records.clear();
    Build(FastRetry());
    // Progress output is requested only when an observer is there to show it. Installing one after
    // construction is enough, as the copy command is built during the fetch.
    if (c.shown) manager_->SetTransferObserver([](const TransferEvent&) {});
    nas_->AddPath("/nas/d", 4096);
    ASSERT_TRUE(manager_->FetchDataset("job", "d").ok()) << c.label;
    // Staged bytes and free space, the staging directory, the copy bound
    // to this process, the digest of the staged tree, the rename, the lock
    // file's mark once the hold is recorded; the NAS copy's digest runs
    // during the copy where the copy reads it (on the NAS for rsync).
    std::vector<std::string> cmds = ml_->commands();
    const bool rsync = !c.user.empty();
    const std::string nas_digest = TreeDigestCommand("/nas/d/.", false);
    if (rsync) {
      EXPECT_EQ(nas_->commands().back(), nas_digest) << c.label;
    } else {
      // The digest overlaps the copy, so its place in the list is not fixed beyond coming after
      // the three preparing commands. Removing it lets the remaining seven be checked by index.
      auto it = std::find(cmds.begin() + 3, cmds.end(), nas_digest);
      ASSERT_NE(it, cmds.end()) << c.label;
      cmds.erase(it);
    }
    ASSERT_EQ(cmds.size(), 7u) << c.label;
    EXPECT_THAT(cmds[0], HasSubstr("du -sb '/ml/.incoming/d'")) << c.label;
    EXPECT_THAT(cmds[1], HasSubstr("df -k")) << c.label;
    EXPECT_THAT(cmds[2], HasSubstr("staging_dir='/ml/.incoming/d'")) << c.label;
    EXPECT_EQ(cmds[3], BoundToCallerCommand(c.want)) << c.label;
    const std::vector<std::string> all = ml_->commands();
    const size_t copy_at =
        static_cast<size_t>(std::find(all.begin(), all.end(), cmds[3]) - all.begin());
    // output_caps() runs parallel to the full command list, so the copy is looked up again in a
    // list from which the digest was not erased. The cap is 1 MiB, which keeps a long rsync
    // listing from growing the captured output without limit.
    EXPECT_EQ(ml_->output_caps().at(copy_at), size_t{1} << 20) << c.label;
    EXPECT_EQ(cmds[4], TreeDigestCommand("/ml/.incoming/d", false)) << c.label;
    // With -T, mv treats /ml/d as the final name; without it, an existing directory of that name
    // would receive the staged one inside itself.
    EXPECT_THAT(cmds[5], HasSubstr("mv -T '/ml/.incoming/d' '/ml/d'")) << c.label;
    EXPECT_EQ(cmds.back(), FetchedMarkCommand("/ml", "d")) << c.label;
    EXPECT_EQ(logs_.With("transferring dataset").size(), 1u);
    json done = logs_.With("transfer complete").at(0);
    EXPECT_EQ(done["dataset"], "d");
    EXPECT_EQ(done["job_name"], "job");
    EXPECT_TRUE(done.contains("duration"));
    auto metrics = logs_.With("ssh exec");
    ASSERT_EQ(metrics.size(), 1u) << c.label;
    EXPECT_EQ(metrics[0]["command"], "dataset transfer");
    EXPECT_FALSE(metrics[0].contains("job_name"));
  }
}

// Two kinds of error leave a fetch. Failures before the copy come back as DataFetchError naming
// dataset and job, and no copy is started. A failing copy is tried five times, and its own error,
// "exit status 23", is returned as it is.
TEST_F(ManagerTest, FetchAttemptFailures) {
  struct Case {
    const char* label;
    std::function<void(Hosts&, FakeExecutor& nas)> setup;
    std::string want;
    bool fetch_error;
    int transfers;
  };
  const std::vector<Case> cases = {
      {"missing on the NAS", [](Hosts&, FakeExecutor&) {},
       "failed to fetch dataset d for job j: dataset not found on NAS", true, 0},
      {"does not fit",
       [](Hosts& h, FakeExecutor& nas) {
         h.du_output = "2048";
         h.df_output = "1";
         nas.AddPath("/nas/d", 2048);
       },
       "failed to fetch dataset d for job j: dataset size validation failed: dataset d (0.00GB) "
       "too large for available space (0.00GB) even after cleanup",
       true, 0},
      {"copy fails", [](Hosts&, FakeExecutor& nas) { nas.AddPath("/nas/d", 1); }, "exit status 23",
       false, 5},
  };
  for (const Case& c : cases) {
    hosts_ = Hosts();
    logs_.records.clear();
    transfer_ = [](const Context&, const std::string&) {
      return CommandResult{"rsync error\n", Error("exit status 23")};
    };
    Build(FastRetry());
    // Has to follow Build, because the row adds paths to the NAS fake that Build has just created.
    // Changes to hosts_ still count, as the handlers read it later.
    c.setup(hosts_, *nas_);
    Status st = manager_->FetchDataset("j", "d");
    ASSERT_FALSE(st.ok()) << c.label;
    EXPECT_EQ(st.error().message(), c.want) << c.label;
    EXPECT_EQ(st.error().As<DataFetchError>() != nullptr, c.fetch_error) << c.label;
    int transfers = 0;
    for (const std::string& cmd : ml_->commands())
      transfers += cmd.find("cp -r") != std::string::npos;
    EXPECT_EQ(transfers, c.transfers) << c.label;
    EXPECT_EQ(logs_.With("transfer failed").size(), static_cast<size_t>(c.transfers)) << c.label;
    if (c.transfers > 0) {
      EXPECT_EQ(logs_.With("transfer failed")[0]["output"], "rsync error\n");
    }
  }
  transfer_ = nullptr;
}

TEST_F(ManagerTest, UnmeasurableNasSizeStillCopiesWithSizeZero) {
  std::vector<TransferEvent> events;
  DataManagerParts parts = FastRetry();
  parts.transfer_observer = [&](const TransferEvent& e) { events.push_back(e); };
  Build(std::move(parts));
  // The path exists but its size cannot be read. The space check still passes, since it uses the
  // scripted du answer, 1024 bytes against 100 free blocks. The size is wanted for reporting only,
  // so the copy goes ahead with 0 and a warning.
  nas_->AddUnmeasurablePath("/nas/d");
  ASSERT_TRUE(manager_->FetchDataset("j", "d").ok());
  auto warn = logs_.With("could not get dataset size");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["dataset"], "d");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TransferEvent::Kind::kStarted);
  EXPECT_EQ(events[0].size_bytes, 0);
  EXPECT_EQ(events[1].kind, TransferEvent::Kind::kFinished);
  EXPECT_TRUE(events[1].status.ok());
  EXPECT_DOUBLE_EQ(logs_.With("transfer complete").at(0)["size_gb"].get<double>(), 0.0);
}

TEST_F(ManagerTest, DeadlineCancelsTheCopyAndNoFurtherAttemptStarts) {
  std::atomic<int> started{0};
  transfer_ = [&](const Context& ctx, const std::string&) {
    ++started;
    // Blocks until the fetch's deadline ends the context, so the copy cannot finish by itself.
    // Wrapping ctx.Err() keeps the kDeadlineExceeded kind that is checked below.
    ctx.Wait();
    return CommandResult{"partial\n", Error::Wrap("command cancelled", *ctx.Err())};
  };
  DataManagerParts parts = FastRetry();
  // Real time, and it covers the whole fetch: long enough for the steps before the copy to finish,
  // or started would stay 0, and short enough not to slow the suite.
  parts.fetch_timeout = std::chrono::milliseconds(300);
  Build(std::move(parts));
  nas_->AddPath("/nas/d", 1);
  Status st = manager_->FetchDataset("j", "d");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().message();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(logs_.With("transfer failed").size(), 1u);
  // The callback refers to the local counter, which is gone before the fixture destroys the
  // manager, so it is dropped here.
  transfer_ = nullptr;
}

// ---- assembly and teardown ----

TEST_F(ManagerTest, CloseCancelsThenClosesBothAndLogsFailures) {
  DataManagerParts parts;
  parts.close_pause = std::chrono::milliseconds(1);
  Build(std::move(parts));
  // The ML connection fails to close, yet the NAS one must still be closed. Close() has no status
  // to return, so the failure can be seen only as a warning in the log.
  ml_->SetCloseStatus(Error("ml close broke"));
  // Taken before Close() so that the same context can be seen changing from live to cancelled.
  const Context ctx = manager_->context();
  EXPECT_FALSE(ctx.Done());
  manager_->Close();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ml_->closes(), 1);
  EXPECT_EQ(nas_->closes(), 1);
  auto warn = logs_.With("error closing ML server connection");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["error"], "ml close broke");
  EXPECT_TRUE(logs_.With("error closing NAS server connection").empty());
}

}  // namespace
}  // namespace dm
