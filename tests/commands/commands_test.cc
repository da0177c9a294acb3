// The built data_manager's command stage against a private redis-server in
// local mode: the authentication gate, the one DataManager of the run, the
// dispatch of fetch, list, cleanup, validate and unknown words, what each
// prints, and the exit status that tells whether the command succeeded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_env.h"
#include "common/printf.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kFetchUsage[] = "Usage: data_manager fetch <job-name> <dataset> [dataset...]";
const char kValidateUsage[] = "Usage: data_manager validate <dataset>";
const char kEmptyTable[] = "Datasets on ML server:\n======================\n\nTotal: 0.00 GB\n";

// SHA-256 of "s3cret-key" and of "other-key".
const char kAliceKey[] = "s3cret-key";
const char kAliceHash[] = "817b823905cc7853f381992575a9041fcdb17fc70e776707abfb4d7c59ecbf3f";
const char kBobKey[] = "other-key";
const char kBobHash[] = "580843d03d2216ff1a275d0991bad66e4d1af871171d929e9de604b7959f9bca";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "<name padded to 30> <MB in 10 places> MB    Last access: <when>".
std::string Row(const std::string& name, const std::string& mb, const std::string& when) {
  std::string padded = name.size() < 30 ? name + std::string(30 - name.size(), ' ') : name;
  std::string size = mb.size() < 10 ? std::string(10 - mb.size(), ' ') + mb : mb;
  return padded + " " + size + " MB    Last access: " + when + "\n";
}

class CommandStageTest : public CommandEnv {
 protected:
  std::vector<std::string> WithConfig(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", "c.yaml"});
    return args;
  }

  void SaveRecord(const std::string& name, int64_t size, const std::string& last_access) {
    const std::string record = "{\"name\":\"" + name + "\",\"size_bytes\":" + std::to_string(size) +
                               ",\"location\":\"ml\",\"last_access\":\"" + last_access + "\"}";
    auto r = redis_->RawCommand({"SET", "ml:dataset:" + name, record});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(*r, "+OK");
  }

  std::string Get(const std::string& key) {
    auto r = redis_->RawCommand({"GET", key});
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }
};

TEST_F(CommandStageTest, UsageErrorsAndUnknownWordsComeAfterTheManagerIsBuilt) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {{"fetch"}, {kFetchUsage}},
      {{"fetch", "job"}, {kFetchUsage}},
      {{"validate"}, {kValidateUsage}},
      {{"Help"}, {"Unknown command: Help", "Did you mean help?"}},
      {{"Fetch", "job", "ds"}, {"Unknown command: Fetch", "Did you mean fetch?"}},
      {{"lists"}, {"Unknown command: lists", "Did you mean list?"}},
      {{"clean"}, {"Unknown command: clean", "Did you mean cleanup?"}},
      {{"stats"}, {"Unknown command: stats"}},
      {{""}, {"Unknown command: "}},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    fs::remove_all(Path(kMlDir));
    RunResult r = Run(WithConfig(c.words));
    EXPECT_EQ(r.status, 2) << label << Describe(r);
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(PlainLines(r.err), c.messages) << label << Describe(r);
    EXPECT_THAT(Records(r.err), ::testing::IsEmpty()) << label << Describe(r);
    // Building the manager creates the ML data directory.
    EXPECT_TRUE(fs::is_directory(Path(kMlDir))) << label;
  }

  // The same command lines need a manager first: with Redis out of reach
  // none of them gets as far as its word.
  const ClosedPort closed;
  WriteConfig("", closed.addr());
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    RunResult r = Run(WithConfig(c.words));
    EXPECT_EQ(r.status, 1) << label << Describe(r);
    EXPECT_EQ(r.out, "") << label;
    std::vector<std::string> lines = PlainLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << label << Describe(r);
    EXPECT_THAT(lines[0], StartsWith("Failed to create data manager: redis connection failed: "))
        << label;
  }
}

// Serial or several at once, the run reports the same: a failed dataset
// does not stop the others, each dataset's records come in their order,
// the --json entries follow the arguments, the status is 1.
TEST_F(CommandStageTest, FetchGoesOnPastAFailedDatasetAndTheRunFails) {
  for (int parallel : {1, 2, 3}) {
    SCOPED_TRACE("fetch_parallel " + std::to_string(parallel));
    fs::remove_all(Path(kMlDir));
    MakeNasDataset("first set", 3000);
    MakeNasDataset("it's third", 5000);
    WriteConfig("fetch_parallel: " + std::to_string(parallel) + "\n");

    RunResult r =
        Run(WithConfig({"fetch", "--json", "job-7", "first set", "missing", "it's third"}));
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_THAT(PlainLines(r.err), ::testing::IsEmpty()) << Describe(r);
    EXPECT_EQ(ReadFile(Path(std::string(kMlDir) + "/first set/part-0")), std::string(3000, 'x'));
    EXPECT_EQ(ReadFile(Path(std::string(kMlDir) + "/it's third/part-0")), std::string(5000, 'x'));
    EXPECT_FALSE(fs::exists(Path(std::string(kMlDir) + "/missing")));
    ojson doc = ojson::parse(r.out);
    std::vector<std::string> entries;
    for (const auto& d : doc["datasets"]) entries.push_back(d["name"].get<std::string>());
    EXPECT_THAT(entries, ElementsAre("first set", "missing", "it's third")) << r.out;

    std::vector<ojson> records = Records(r.err);
    std::vector<ojson> failed = RecordsWith(records, "failed to fetch dataset");
    ASSERT_EQ(failed.size(), 1u) << Describe(r);
    EXPECT_EQ(failed[0]["level"], "ERROR");
    std::vector<std::string> keys;
    for (const auto& [k, v] : failed[0].items()) keys.push_back(k);
    EXPECT_THAT(keys,
                ElementsAre("time", "level", "msg", "job_name", "task_id", "dataset", "error"));
    EXPECT_EQ(failed[0]["job_name"], "job-7");
    EXPECT_EQ(failed[0]["task_id"], "");
    EXPECT_EQ(failed[0]["dataset"], "missing");
    // The inner error is the plain "dataset not found on NAS"; no lock
    // file stays behind for a name the NAS does not have.
    EXPECT_EQ(failed[0]["error"],
              "failed to fetch dataset missing for job job-7: dataset not found on NAS");
    EXPECT_FALSE(fs::exists(Path(std::string(kMlDir) + "/.incoming/missing:lock")));
    EXPECT_EQ(RecordsWith(records, "transfer complete").size(), 2u);
    for (const char* name : {"first set", "it's third"}) {
      std::vector<std::string> own;
      for (const ojson& rec : records) {
        if (rec.value("dataset", "") != name) continue;
        const std::string msg = rec["msg"];
        if (msg == "fetching dataset" || msg == "transferring dataset" ||
            msg == "transfer complete") {
          own.push_back(msg);
        }
      }
      EXPECT_THAT(own, ElementsAre("fetching dataset", "transferring dataset", "transfer complete"))
          << name;
    }

    EXPECT_THAT(Get("ml:dataset:first set"), HasSubstr("\"name\":\"first set\""));
    EXPECT_THAT(Get("ml:dataset:it's third"), HasSubstr("\"location\":\"ml\""));
    EXPECT_EQ(Get("ml:dataset:missing"), "(nil)");

    // With every dataset in place the same job succeeds.
    r = Run(WithConfig({"fetch", "job-7", "first set", "it's third"}));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(RecordsWith(Records(r.err), "failed to fetch dataset"), ::testing::IsEmpty());
    EXPECT_EQ(RecordsWith(Records(r.err), "dataset already on ML server").size(), 2u);
  }
}

TEST_F(CommandStageTest, ListPrintsTheTable) {
  RunResult r = Run(WithConfig({"list"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, kEmptyTable);
  EXPECT_THAT(PlainLines(r.err), ::testing::IsEmpty()) << Describe(r);

  const std::string long_name = "a-dataset-name-of-more-than-thirty-bytes";
  // Padded to 30 characters, not bytes.
  const std::string accented = "caf\u00e9-donn\u00e9es";
  for (const std::string& name : {long_name, std::string("big"), accented, std::string("huge"),
                                  std::string("norecord"), std::string("zero-time")}) {
    fs::create_directories(Path(std::string(kMlDir) + "/" + name));
  }
  fs::create_directories(Path(std::string(kMlDir) + "/.archive/20240101-000000/old"));
  SaveRecord(long_name, 1048576, "2024-02-29T12:00:00Z");
  SaveRecord("big", 1572864, "2024-01-31T23:59:59Z");
  SaveRecord(accented, 2621440, "2024-01-31T00:00:00Z");
  SaveRecord("huge", int64_t{3} << 30, "2024-02-01T08:30:00.75Z");
  SaveRecord("zero-time", 0, "0001-01-01T00:00:00Z");

  // Extra words after the command word are ignored.
  r = Run(WithConfig({"list", "extra", "words"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  const std::string head = "Datasets on ML server:\n======================\n";
  const std::string expected_before = head + Row(long_name, "1.00", "2024-02-29 12:00:00") +
                                      Row("big", "1.50", "2024-01-31 23:59:59") +
                                      // 12 characters in 14 bytes, 18 blanks.
                                      accented + std::string(18, ' ') +
                                      "       2.50 MB    Last access: 2024-01-31 00:00:00\n" +
                                      Row("huge", "3072.00", "2024-02-01 08:30:00");
  ASSERT_THAT(r.out, StartsWith(expected_before)) << r.out;
  // The entry without a record is measured on the ML server (a few
  // kilobytes for an empty directory) and has no last access.
  std::string rest = r.out.substr(expected_before.size());
  EXPECT_THAT(rest,
              ::testing::MatchesRegex("norecord {23}      0\\.0[0-9] MB    Last access: unknown\n"
                                      "zero-time {22}      0\\.00 MB    Last access: unknown\n"
                                      "\nTotal: 3\\.00 GB\n"))
      << rest;
}

// With holds and a partial copy present, `list` prints exactly the table
// (its last line the total) and one line on standard error about the
// partial copy; `list --long` adds the holds (a job name cannot add a line),
// the partial copy and by how much held datasets exceed the budget.
TEST_F(CommandStageTest, ListKeepsItsTableWithHoldsAndPartialCopies) {
  WriteConfig("host_id: gpu-test\nmax_size_gb: 1\n");
  for (const char* name : {"big", "free"})
    fs::create_directories(Path(std::string(kMlDir) + "/" + name));
  SaveRecord("big", int64_t{2} << 30, "2024-01-31T23:59:59Z");
  SaveRecord("free", 1048576, "2024-02-01T00:00:00Z");
  // Holds until 2100-01-01 and 2099-01-01 UTC; one of them by a job whose
  // name would print a fake total line.
  const std::string evil = "evil\nTotal: 0.00 GB";
  ASSERT_TRUE(
      redis_
          ->RawCommand({"ZADD", "ml:holds:gpu-test:big", "4102444800", "job-1", "4070908800", evil})
          .ok());
  // A hold of another ML server on a dataset of the same name is not ours.
  ASSERT_TRUE(redis_->RawCommand({"ZADD", "ml:holds:gpu-other:free", "4102444800", "job-9"}).ok());
  WriteFile(std::string(kMlDir) + "/.incoming/part/f", std::string(2 << 20, 'p'));
  const auto three_days =
      fs::file_time_type::clock::now() - std::chrono::hours(72) - std::chrono::minutes(30);
  fs::last_write_time(Path(std::string(kMlDir) + "/.incoming/part"), three_days);

  const std::string table = std::string("Datasets on ML server:\n======================\n") +
                            Row("big", "2048.00", "2024-01-31 23:59:59") +
                            Row("free", "1.00", "2024-02-01 00:00:00") + "\nTotal: 2.00 GB\n";
  for (const auto& words : std::vector<std::vector<std::string>>{{"list"}, {"list", "extra"}}) {
    RunResult r = Run(WithConfig(words));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, table);
    std::vector<std::string> want = {
        "Note: partial copies in .incoming: 1; list --long shows them"};
    if (words.size() > 1) want.insert(want.begin(), "Note: list ignores the words: extra");
    EXPECT_THAT(PlainLines(r.err), ::testing::ElementsAreArray(want)) << Describe(r);
  }

  RunResult r = Run(WithConfig({"list", "--long"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out,
            std::string("Datasets on ML server:\n======================\n") +
                Row("big", "2048.00", "2024-01-31 23:59:59") +
                "    Held by evil\\nTotal: 0.00 GB until 2099-01-01 00:00:00\n"
                "    Held by job-1 until 2100-01-01 00:00:00\n" +
                Row("free", "1.00", "2024-02-01 00:00:00") +
                "\nTotal: 2.00 GB\n"
                "\nIncoming:\n"
                "part                                 2.00 MB    Age: 3d 0h\n"
                "\nSize budget exceeded by datasets in use: 1.00 GB over max_size_gb (big)\n");
  EXPECT_THAT(PlainLines(r.err), ::testing::IsEmpty()) << Describe(r);
}

// release follows the fetch's name rule: the data directory's own folders
// are refused before Redis is asked; a held dataset's hold ends.
TEST_F(CommandStageTest, ReleaseRefusesWhatFetchRefuses) {
  WriteConfig("host_id: gpu-test\n");
  ASSERT_TRUE(redis_->RawCommand({"ZADD", "ml:holds:gpu-test:ds", "4102444800", "j"}).ok());
  for (const char* reserved : {".incoming", ".archive"}) {
    RunResult r = Run(WithConfig({"release", "j", reserved}));
    EXPECT_EQ(r.status, 1) << Describe(r);
    auto failed = RecordsWith(Records(r.err), "failed to release dataset");
    ASSERT_EQ(failed.size(), 1u) << Describe(r);
    EXPECT_EQ(failed[0]["error"], std::string("invalid dataset name: ") + reserved +
                                      " is reserved for the ML data directory's own use");
  }
  RunResult r = Run(WithConfig({"release", "j", "ds"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(RecordsWith(Records(r.err), "released dataset").size(), 1u) << Describe(r);
  EXPECT_EQ(*redis_->RawCommand({"EXISTS", "ml:holds:gpu-test:ds"}), ":0");
}

TEST_F(CommandStageTest, OptionsAfterTheCommandWordAreTheCommandsOwnOrAUsageErrorThatDoesNothing) {
  // An old dataset that any cleanup that ran would archive, and one on the
  // NAS that any fetch that ran would copy.
  fs::create_directories(Path(std::string(kMlDir) + "/old"));
  SaveRecord("old", 10, "2020-01-01T00:00:00Z");
  MakeNasDataset("ds", 100);
  struct Case {
    std::vector<std::string> words;
    std::string message;
    std::string note = "";  // a leading option written after the command word
  };
  const std::string note =
      "Note: --%s is an option of data_manager, read only before the "
      "command word: data_manager --%s %s ...";
  const std::vector<Case> cases = {
      {{"fetch", "job", "ds", "--api-key", "k"},
       "Unknown option for fetch: --api-key",
       Sprintf(note, "api-key", "api-key <value>", "fetch")},
      {{"cleanup", "-enable-auth"},
       "Unknown option for cleanup: -enable-auth",
       Sprintf(note, "enable-auth", "enable-auth", "cleanup")},
      {{"cleanup", "--force"}, "Unknown option for cleanup: --force"},
      {{"cleanup", "-n", "now"}, "Unknown option for cleanup: -n"},
      // Dashes forgotten: no real cleanup runs in place of the dry run.
      {{"cleanup", "dry-run"}, "Unexpected word for cleanup: dry-run"},
      {{"cleanup", "--json", "now"}, "Unexpected word for cleanup: now"},
      {{"fetch", "job", "ds", "--verbose"}, "Unknown option for fetch: --verbose"},
      {{"fetch", "--verbose", "job", "ds"}, "Unknown option for fetch: --verbose"},
      {{"fetch", "job", "--ds"}, "Unknown option for fetch: --ds"},
      {{"validate", "ds", "--quick"}, "Unknown option for validate: --quick"},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    RunResult r = Run(WithConfig(c.words));
    EXPECT_EQ(r.status, 2) << label << Describe(r);
    EXPECT_EQ(r.out, "") << label;
    if (c.note.empty()) {
      EXPECT_THAT(PlainLines(r.err), ElementsAre(c.message)) << label << Describe(r);
    } else {
      EXPECT_THAT(PlainLines(r.err), ElementsAre(c.message, c.note)) << label << Describe(r);
    }
    EXPECT_THAT(r.err, HasSubstr("\nUsage:\n  data_manager [--config configs/api/dev.yaml]"))
        << label;
    EXPECT_THAT(Records(r.err), ::testing::IsEmpty()) << label << Describe(r);
    EXPECT_TRUE(fs::is_directory(Path(std::string(kMlDir) + "/old"))) << label;
    EXPECT_FALSE(fs::exists(Path(std::string(kMlDir) + "/ds"))) << label;
  }

  // Words with one dash are names of fetch and validate; a name with two
  // dashes follows "--". Words after "--" are ignored by list.
  MakeNasDataset("-rf", 200);
  MakeNasDataset("--odd", 300);
  RunResult r = Run(WithConfig({"fetch", "job", "-rf", "--", "--odd"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(ReadFile(Path(std::string(kMlDir) + "/-rf/part-0")), std::string(200, 'x'));
  EXPECT_EQ(ReadFile(Path(std::string(kMlDir) + "/--odd/part-0")), std::string(300, 'x'));
  r = Run(WithConfig({"validate", "--", "--odd"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Validating dataset: --odd\n\u2705 Dataset --odd can be downloaded\n");
  // list and daemon ignore the words that are none of their options, as
  // the table's format and the exit status go, and name them on stderr.
  for (const auto& [words, ignored] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"list", "--", "-l", "--config", "x"}, "-- -l --config x"},
           {{"list", "--config=other.yaml"}, "--config=other.yaml"}}) {
    r = Run(WithConfig(words));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_THAT(r.out, StartsWith("Datasets on ML server:\n======================\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("\nTotal: 0.00 GB\n"));
    EXPECT_THAT(PlainLines(r.err), ElementsAre("Note: list ignores the words: " + ignored))
        << Describe(r);
  }
  auto daemon = Start(WithConfig({"daemon", "--foreground", "a\nb"}));
  ASSERT_TRUE(daemon->WaitForStderr("\"starting data manager daemon\"", std::chrono::seconds(30)))
      << daemon->err();
  ASSERT_TRUE(daemon->WaitUntilCatching({SIGTERM}, std::chrono::seconds(30)));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(std::chrono::seconds(30)), 0) << daemon->err();
  EXPECT_THAT(PlainLines(daemon->err()),
              ElementsAre("Note: daemon ignores the words: --foreground a\\nb"))
      << daemon->err();
}

// Each record's last access is printed in the zone it was written with,
// no zone shown, whatever TZ the program runs under; an access in the year
// 1000 is an access, and only the zero time (in any offset) is "unknown".
// Listing leaves the records as they were.
TEST_F(CommandStageTest, ListShowsEachAccessInTheZoneItCarries) {
  struct Entry {
    std::string name;
    std::string stored;
    std::string shown;
  };
  const std::vector<Entry> entries = {
      {"a-plus-two", "2026-01-02T03:04:05+02:00", "2026-01-02 03:04:05"},
      {"b-minus", "2026-01-02T03:04:05.75-09:30", "2026-01-02 03:04:05"},
      {"c-utc", "2026-01-02T03:04:05Z", "2026-01-02 03:04:05"},
      {"d-year-1000", "1000-01-01T00:00:00Z", "1000-01-01 00:00:00"},
      {"e-last", "9999-12-31T23:59:59-23:59", "9999-12-31 23:59:59"},
      {"f-zero-shifted", "0001-01-01T05:30:00+05:30", "unknown"},
  };
  for (const Entry& e : entries) {
    fs::create_directories(Path(std::string(kMlDir) + "/" + e.name));
    SaveRecord(e.name, 1048576, e.stored);
  }
  std::string table = "Datasets on ML server:\n======================\n";
  for (const Entry& e : entries) table += Row(e.name, "1.00", e.shown);
  table += "\nTotal: 0.01 GB\n";
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/Los_Angeles", "Pacific/Kiritimati"}) {
    RunResult r = Run(WithConfig({"list"}), {{"TZ", tz}});
    EXPECT_EQ(r.status, 0) << tz << Describe(r);
    EXPECT_EQ(r.out, table) << tz;
  }
  for (const Entry& e : entries) {
    EXPECT_EQ(Get("ml:dataset:" + e.name),
              "{\"name\":\"" + e.name +
                  "\",\"size_bytes\":1048576,\"location\":\"ml\",\"last_access\":\"" + e.stored +
                  "\"}");
  }
}

TEST_F(CommandStageTest, ValidateAndCleanupOutcomes) {
  MakeNasDataset("fits", 2048);
  fs::create_directories(Path("blocker"));
  WriteFile("blocker/file", "not a directory");

  struct Case {
    std::string name;
    std::string ml_dir;
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string message_prefix;  // the one plain log line; empty: none
  };
  const std::vector<Case> cases = {
      {"validate fits",
       kMlDir,
       {"validate", "fits", "ignored"},
       0,
       "Validating dataset: fits\n\u2705 Dataset fits can be downloaded\n",
       ""},
      {"validate missing",
       kMlDir,
       {"validate", "absent"},
       1,
       "Validating dataset: absent\n",
       "Validation failed: failed to get dataset info: dataset absent not found on NAS"},
      {"validate traversal",
       kMlDir,
       {"validate", "../fits"},
       1,
       "Validating dataset: ../fits\n",
       "Validation failed: failed to get dataset info: invalid dataset name: "},
      {"cleanup", kMlDir, {"cleanup"}, 0, "", ""},
      {"list unlistable", "blocker/file/ml", {"list"}, 1, "", "Failed to list datasets: "},
      {"cleanup unlistable", "blocker/file/ml", {"cleanup"}, 1, "", "Cleanup failed: "},
  };
  for (const Case& c : cases) {
    WriteConfig("", "", c.ml_dir);
    RunResult r = Run(WithConfig(c.words));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << Describe(r);
    EXPECT_EQ(r.out, c.out) << c.name;
    std::vector<std::string> lines = PlainLines(r.err);
    if (c.message_prefix.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty()) << c.name << "\n" << Describe(r);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << Describe(r);
      EXPECT_THAT(lines[0], StartsWith(c.message_prefix)) << c.name;
    }
  }

  // The cleanup logs its own run.
  WriteConfig();
  RunResult r = Run(WithConfig({"cleanup"}));
  std::vector<ojson> complete = RecordsWith(Records(r.err), "cleanup complete");
  ASSERT_EQ(complete.size(), 1u) << Describe(r);
  EXPECT_EQ(complete[0]["archived_count"], 0);
}

TEST_F(CommandStageTest, AuthenticationGate) {
  const std::string auth = std::string("auth:\n  enabled: true\n  api_keys:\n") +
                           "    alice:\n      hash: " + kAliceHash + "\n      admin: true\n" +
                           "    bob:\n      hash: " + kBobHash + "\n      roles: [viewer]\n";
  WriteFile("alice.key", std::string(kAliceKey) + "\n");

  struct Case {
    std::string name;
    std::vector<std::string> options;
    Env env;
    bool reachable;  // false: every server is a listener that must stay untouched
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no key", {}, {}, false, 1, "Authentication required but no API key provided"},
      {"wrong key",
       {"--api-key", "s3cret-kez"},
       {},
       false,
       1,
       "Authentication failed: invalid API key"},
      {"wrong key from the environment",
       {},
       {{"SKIFFLE_API_KEY", kAliceHash}},
       false,
       1,
       "Authentication failed: invalid API key"},
      {"admin key",
       {"--api-key", kAliceKey},
       {},
       true,
       0,
       "Data manager authenticated as user: alice (admin: true)"},
      {"key from the environment",
       {},
       {{"SKIFFLE_API_KEY", kBobKey}},
       true,
       0,
       "Data manager authenticated as user: bob (admin: false)"},
      {"key from a file",
       {"--api-key-file", "alice.key"},
       {},
       true,
       0,
       "Data manager authenticated as user: alice (admin: true)"},
  };
  for (const Case& c : cases) {
    Listener ml_port;
    Listener redis_port;
    if (c.reachable) {
      WriteConfig(auth);
    } else {
      WriteConfig(auth + "ml_host: 127.0.0.1\nml_user: nobody\nml_ssh_key: id_none\n" +
                      "ml_port: " + std::to_string(ml_port.port()) + "\n",
                  redis_port.addr());
    }
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--config", "c.yaml", "list"});
    RunResult r = Run(args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << Describe(r);
    EXPECT_THAT(PlainLines(r.err), ElementsAre(c.message)) << c.name << "\n" << Describe(r);
    EXPECT_EQ(r.out, c.reachable ? kEmptyTable : "") << c.name;
    EXPECT_FALSE(ml_port.Connected()) << c.name;
    EXPECT_FALSE(redis_port.Connected()) << c.name;
  }

  // With authentication off a key is taken but nothing is checked or
  // printed.
  WriteConfig();
  RunResult r = Run({"--api-key", "anything", "--config", "c.yaml", "list"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, kEmptyTable);
  EXPECT_THAT(PlainLines(r.err), ::testing::IsEmpty()) << Describe(r);
}

TEST_F(CommandStageTest, TheCommandWordFollowsAllLeadingOptions) {
  WriteFile("configs/api/dev.yaml", std::string("ml_data_dir: \"") + kMlDir +
                                        "\"\nnas_data_dir: \"" + kNasDir + "\"\nredis_addr: \"" +
                                        redis_->addr() + "\"\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
  };
  const std::vector<Case> cases = {
      {{"--api-key", "k", "list"}, 0, kEmptyTable},
      {{"--config", "c.yaml", "--api-key", "k", "list"}, 0, kEmptyTable},
      {{"--api-key", "k", "--config", "c.yaml", "list"}, 0, kEmptyTable},
      {{"--enable-auth", "list"}, 0, kEmptyTable},
      {{"--api-key", "k", "validate"}, 2, ""},
      // The pair alone leaves no command word: usage and help, as for an
      // empty command line.
      {{"--config", "c.yaml"}, 1, "Usage:\n  data_manager [--config configs/api/dev.yaml]"},
      {{"--api-key", "k"}, 1, "Usage:\n  data_manager [--config configs/api/dev.yaml]"},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    fs::remove_all(Path(kMlDir));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << label << "\n" << Describe(r);
    if (c.out_prefix == kEmptyTable) {
      EXPECT_EQ(r.out, kEmptyTable) << label;
    } else {
      EXPECT_THAT(r.out, StartsWith(c.out_prefix)) << label;
    }
    if (c.status == 1) {
      EXPECT_THAT(r.out, HasSubstr("\nAuthentication Options:\n")) << label;
      EXPECT_EQ(r.err, "") << label;
      EXPECT_FALSE(fs::exists(Path(kMlDir))) << label << ": no manager is built";
    }
  }
}

}  // namespace
}  // namespace dm::testing_commands
