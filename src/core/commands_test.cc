/*
 * Checks the shell command builders and their output parsers in two ways: by comparing exact
 * command text and hand-written output, and by running the du, find and archive commands through a
 * real sh. The tests that run commands work in a temporary directory named after the process id
 * and remove it at the end. Their file names hold quotes, tabs, newlines, leading dashes and
 * command substitutions, so a quoting mistake shows up as a wrong result or a stray file. The
 * batch tests follow one path: build the commands, run each one, parse its output with the names
 * that batch covered, and join the results in input order.
 */
#include "core/commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/shell_for_test.h"
#include "common/shell_quote.h"
#include "core/dataset_version.h"
#include "core/partial_copies.h"

namespace dm {
namespace {

TEST(TransferCommandTest, QuotesEveryValueAndKeepsLiteralsOutside) {
  // `copy` is the bare copy command, without the caller-watching wrapper that the assertion puts
  // around it.
  struct Case {
    const char* label;
    TransferPlan plan;
    std::string copy;
  };
  // The plans are filled by position, so reordering TransferPlan's fields would change these
  // cases: data dir, staging, final path, NAS path, user, host, port. `compress` and `progress`
  // keep their defaults, hence -z and --progress. A single quote in a value becomes '"'"': close
  // the quoted part, add the quote in double quotes, reopen.
  const Case cases[] = {
      {"rsync pull",
       {"/ml data", "/ml data/.incoming/it's", "/ml data/it's", "/nas/it's", "nas_user",
        "nas.host"},
       "rsync -avz --progress --delete 'nas_user'@'nas.host':'/nas/it'\"'\"'s'/ "
       "'/ml data/.incoming/it'\"'\"'s'/"},
      {"rsync pull on another port keeps the login environment's RSYNC_RSH first",
       {"/ml", "/ml/.incoming/d", "/ml/d", "/nas/d", "u", "h", 2222},
       "rsync -avz --progress --delete -e \"${RSYNC_RSH:-ssh} -p 2222\" 'u'@'h':'/nas/d'/ "
       "'/ml/.incoming/d'/"},
      {"local copy ignores the port",
       {"ml", "ml/.incoming/d", "ml/d", "/nas/d", "", "h", 2222},
       "cp -r '/nas/d'/. 'ml/.incoming/d'/"},
      {"local copy without user",
       {"ml", "ml/.incoming/a;b", "ml/a;b", "/nas/a;b", "", "nas.host"},
       "cp -r '/nas/a;b'/. 'ml/.incoming/a;b'/"},
      {"local copy without host",
       {"ml", "ml/.incoming/$(x)", "ml/$(x)", "/nas/$(x)", "u", ""},
       "cp -r '/nas/$(x)'/. 'ml/.incoming/$(x)'/"},
  };
  for (const Case& c : cases) {
    // Wrapping the expected text with the same function keeps the watcher's own wording out of
    // this test; only the copy inside it is fixed here.
    EXPECT_EQ(TransferCommand(c.plan), BoundToCallerCommand(c.copy)) << c.label;
  }
  // The plan is picked by its index in `cases`, so a new case belongs at the end. The command
  // needs -L beside -e because -e follows links and is false for a dangling one, which mv -T would
  // then replace.
  EXPECT_EQ(RenameIntoPlaceCommand(cases[0].plan),
            "if [ -e '/ml data/it'\"'\"'s' ] || [ -L '/ml data/it'\"'\"'s' ]; then echo '/ml "
            "data/it'\"'\"'s already exists' >&2; exit 1; fi; mv -T '/ml "
            "data/.incoming/it'\"'\"'s' '/ml data/it'\"'\"'s'");
  // The n in -rlDn makes this a dry run. Modification times are not among the flags, and
  // --size-only treats files of equal size as equal, so only paths, types and sizes count.
  EXPECT_EQ(VerifyStagingCommand(cases[1].plan, false),
            "rsync -rlDn --delete --size-only --out-format='differs: %i %n' -e \"${RSYNC_RSH:-ssh} "
            "-p 2222\" 'u'@'h':'/nas/d'/ '/ml/.incoming/d'/");
  // A plan without a user is copied with cp but still verified with rsync, here between two local
  // paths. --checksum takes the place of --size-only, so content is compared too.
  EXPECT_EQ(VerifyStagingCommand(cases[3].plan, true),
            "rsync -rlDn --delete --checksum --out-format='differs: %i %n' '/nas/a;b'/ "
            "'ml/.incoming/a;b'/");
}

TEST(PartialCopiesTest, ParsesRecordsAndSkipsWhatNoDatasetCanBe) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the first NUL, which a plain C string would lose. Starting a
  // new literal after each "\0" also stops the digits of the next record from being read as part
  // of the octal escape.
  const std::string out =
      "1700000100\t1700000200\t4096\t./b\tc\0"s
      "1700000000\t-\t10\t./a\0"s
      "garbage\0"s
      "1\t-\t1\t./x:lock\0"s
      "1\t-\t1\t./.archive\0"s
      "1\tnot-a-time\t1\t./y\0"s;
  // Four of the six records are dropped: one has no fields, one name holds ":", one begins with a
  // dot, and one lock time is neither a number nor "-". "a" comes out first although the input
  // lists "b\tc" first.
  std::vector<PartialCopy> got = ParsePartialCopies(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].size_bytes, 10);
  EXPECT_FALSE(got[0].lock_mtime.has_value());
  // With "-" for the lock time, the directory's own mtime stands for the last attempt.
  EXPECT_EQ(got[0].last_attempt, Time(std::chrono::seconds(1700000000)));
  // A tab inside the name survives, so only the first three tabs of a record separate fields.
  EXPECT_EQ(got[1].name, "b\tc");
  EXPECT_EQ(got[1].dir_mtime, 1700000100);
  EXPECT_EQ(got[1].lock_mtime, 1700000200);
  // The lock file's 1700000200 is taken here over the directory's 1700000100.
  EXPECT_EQ(got[1].last_attempt, Time(std::chrono::seconds(1700000200)));
}

TEST(CommandsTest, FixedCommandLines) {
  EXPECT_EQ(MkdirCommand("/data/it's"), "mkdir -p '/data/it'\"'\"'s'");
  // -H follows `dir` itself when it is a link but no link found inside it, and -mindepth 1 keeps
  // the directory out of its own listing.
  EXPECT_EQ(ListCommand("/data/a b"),
            "find -H '/data/a b' -mindepth 1 -maxdepth 1 ! -name '.*' -printf '%f\\0' 2>/dev/null");
  EXPECT_EQ(DirExistsCommand("/nas/x"), "test -d '/nas/x' && echo 'exists'");
  // A pipeline ends with the status of its last command, so a du that fails shows in the missing
  // output, not in the exit status.
  EXPECT_EQ(DuCommand("/nas/x"), "du -sb '/nas/x' | cut -f1");
  EXPECT_EQ(MtimeCommand("/nas/x"), "stat -c %Y '/nas/x'");
  // tail drops df's heading line, and the fourth column is the available space in units of 1024
  // bytes.
  EXPECT_EQ(DiskFreeCommand("/ml"), "df -k '/ml' | tail -1 | awk '{print $4}'");
}

TEST(DatasetVersionTest, ReadsDigestsAndStampsAndRefusesWhatIsNone) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(VersionOfDigest(hex + "  -\n", false), "files:" + hex);
  EXPECT_EQ(VersionOfDigest(hex + "  -\n", true), "contents:" + hex);
  // The refused inputs are empty text, a line without a digest, one of only four digits, and one
  // of the right length whose last character, "g", is no hex digit.
  for (const char* bad : {"", "  -\n", "0123  -", "0123456789abcdef0123456789abcdeg  -"}) {
    EXPECT_EQ(VersionOfDigest(bad, false), "") << bad;
  }

  auto stamp = ParseTreeStamp("1700000000.250000 4096 3.5\n");
  ASSERT_TRUE(stamp.ok()) << stamp.error().message();
  // The time stays text, trailing zeros included, so it can be compared exactly without rounding
  // through a floating-point value.
  EXPECT_EQ(stamp->mtime, "1700000000.250000");
  EXPECT_EQ(stamp->size, 4096);
  EXPECT_DOUBLE_EQ(stamp->age_seconds, 3.5);
  // The age is required like the other two fields, and a size that is negative or not a number is
  // refused.
  for (const char* bad : {"", "1700000000.25", "1700000000.25 4096", "1 -5 1", "1 x 1"}) {
    EXPECT_FALSE(ParseTreeStamp(bad).ok()) << bad;
  }
}

TEST(ParseLeadingIntTest, ReadsTheIntegerAtTheStart) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    const char* error;
  };
  // Both ends of the 64-bit range must parse, and one past the upper end must fail rather than
  // wrap. The lower end has no positive counterpart, so a parser that read the digits first and
  // negated afterwards would fail on it.
  const Case cases[] = {
      {"12345\n", true, 12345, ""},
      {"  42\t/nas/x\n", true, 42, ""},
      {"+7", true, 7, ""},
      {"-3abc", true, -3, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "integer overflow"},
      {"", false, 0, "EOF"},
      {" \n ", false, 0, "EOF"},
      {"du: cannot access 'x': No such file or directory", false, 0, "expected integer"},
      {"-", false, 0, "expected integer"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseLeadingInt(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// Hands the command to a second sh as one quoted argument, the way a remote shell receives it.
// Only the output is returned, so callers judge success by what was printed.
std::string RunShell(const std::string& command) {
  return RunShellForTest("sh -c " + shellQuote(command)).out;
}

// Turns output without a number into 0, so a path du could not size can be compared like the
// others.
int64_t SizeOrZero(const std::string& output) {
  Result<int64_t> r = ParseLeadingInt(output);
  return r.ok() ? *r : 0;
}

// Sizing many paths in batches gives each path what its own du command
// gives, whatever its name and however the batches are cut.
TEST(BatchSizeTest, MatchesOneCommandPerPath) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart; the removal clears what an
  // earlier run with the same id left behind.
  fs::path root = fs::temp_directory_path() / ("dm_batch_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Each odd name targets one mistake: "-rf" read as an option, a substitution that would create a
  // file when expanded, and tabs or newlines mistaken for the separators of du's records.
  const std::vector<std::string> names = {
      "plain",           "my data", "it's",   "a;b",  "$(touch canary)",
      "`touch canary`",  "-rf",     "@",      "x\ty", "x\ny",
      "new\n$(touch C)", " lead",   "trail ", " .",   "empty"};
  std::vector<std::string> paths;
  // `entries` holds the bare names for the batch commands and `paths` the full paths for the
  // single ones. Both grow together, so one index means the same entry in both.
  std::vector<std::string> entries;
  int k = 0;
  for (const std::string& name : names) {
    fs::path dir = root / name;
    fs::create_directories(dir / "sub");
    if (name != "empty") {
      // The k-th name gets 100k + 7k bytes of content, 107 for the first and 321 for the third, so
      // sizes handed to the wrong name do not match.
      std::ofstream(dir / "f") << std::string(static_cast<size_t>(100 * ++k), 'x');
      std::ofstream(dir / "sub" / "g") << std::string(static_cast<size_t>(7 * k), 'y');
    }
    paths.push_back((root / name).string());
    entries.push_back(name);
  }
  // The missing entry stands before the last one, so a parser that merely counted records would
  // give it the size of "file".
  paths.push_back((root / "missing").string());
  entries.push_back("missing");
  // A plain file is sized as well.
  std::ofstream(root / "file") << "12345";
  paths.push_back((root / "file").string());
  entries.push_back("file");

  std::vector<int64_t> want;
  for (const std::string& p : paths) want.push_back(SizeOrZero(RunShell(DuCommand(p))));
  // Guards against an empty comparison: if du failed for every path, all sizes would be 0 on both
  // sides and still match.
  ASSERT_GT(want[0], 0);
  EXPECT_EQ(want[names.size()], 0);  // the missing path

  struct Split {
    size_t min_batches;
    size_t limit;
  };
  // A limit of 1 is shorter than any command and forces one name per batch, 300 cuts the list by
  // length, and 96 KiB leaves the cutting to `min_batches`.
  for (const auto [min_batches, limit] :
       {Split{1, 1}, Split{1, 300}, Split{1, 96 * 1024}, Split{4, 96 * 1024}}) {
    std::vector<BatchSizeCommand> batches =
        BatchSizeCommands(root.string(), entries, min_batches, limit);
    size_t next = 0;
    std::vector<int64_t> got;
    for (const BatchSizeCommand& b : batches) {
      // Batches must follow each other without gap or overlap, since results are matched to names
      // by position alone.
      EXPECT_EQ(b.first, next);
      // A name that exceeds the limit by itself still needs a command, so the limit binds only
      // batches of two or more.
      if (b.count > 1) {
        EXPECT_LE(b.command.size(), limit);
      }
      std::vector<std::string> part(entries.begin() + static_cast<long>(b.first),
                                    entries.begin() + static_cast<long>(b.first + b.count));
      for (const auto& size : ParseBatchSizeOutput(RunShell(b.command), part)) {
        // An entry without a size becomes 0, matching what SizeOrZero made of the single command's
        // output.
        got.push_back(size.value_or(0));
      }
      next += b.count;
    }
    EXPECT_EQ(next, paths.size());
    EXPECT_EQ(got, want) << "limit " << limit;
    if (limit == 1) {
      EXPECT_EQ(batches.size(), paths.size());
    }
    // All the names fit well within 96 KiB, so the number of batches is exactly the minimum asked
    // for, 1 or 4.
    if (limit == 96 * 1024) {
      EXPECT_EQ(batches.size(), min_batches);
    }
  }
  // An expanded name would have created the file in the test's working directory, or in `root` if
  // the command had already changed there.
  EXPECT_FALSE(fs::exists("canary"));
  EXPECT_FALSE(fs::exists(root / "canary"));
  fs::remove_all(root);
}

TEST(BatchSizeTest, ParsesRecordsInArgumentOrderAndTellsEachFailureApart) {
  const std::vector<std::string> names = {"a", "b\tc", "gone", "d\ne", "part", "f"};
  using namespace std::string_literals;
  // A complaint ends with a newline and a record with NUL, so a complaint and the record after it
  // arrive as one piece: the one about 'gone' runs straight into "40\td\ne". Since a name may hold
  // a newline too, the parser has to match the expected names to find where the record begins.
  const std::string out =
      "10\ta\0"
      "20\tb\tc\0"
      "du: cannot access 'gone': No such file or directory\n"
      "40\td\ne\0"
      "du: cannot read directory 'part/sub': Permission denied\n"
      "7\tpart\0"
      "60\tf\0"
      "99\tunknown\0"s;
  auto sizes = ParseBatchSizeOutput(out, names);
  ASSERT_EQ(sizes.size(), 6u);
  EXPECT_EQ(sizes[0], 10);
  EXPECT_EQ(sizes[1], 20);
  EXPECT_EQ(sizes[2], std::nullopt);  // no record
  // The complaint before a gap belongs to the entry without a record.
  EXPECT_EQ(sizes[3], 40);
  EXPECT_EQ(sizes[4], std::nullopt);  // partial size: GetFileSize fails
  // The trailing record for "unknown" names nothing that was asked for, so it adds no result and
  // does not disturb the last one.
  EXPECT_EQ(sizes[5], 60);
  // The names are set as positional parameters after "--", so "-x" is not taken for an option of
  // `set`.
  EXPECT_THAT(BatchSizeCommands("/ml data", {"-x", "it's"})[0].command,
              ::testing::StartsWith("set -- '-x' 'it'\"'\"'s'\nsized_dir='/ml data'\n"));
}

TEST(ListingTest, SplitsOnNulOnlyAndSortsByByte) {
  using namespace std::string_literals;
  // Byte order puts " ." before " lead" (0x2e before 0x6c) and "victim" before the longer "victim
  // ". The NUL after the last name must not yield an empty extra name.
  EXPECT_EQ(SplitNulListing("zzz\0victim \0victim\0x\ny\0 lead\0 .\0"s),
            (std::vector<std::string>{" .", " lead", "victim", "victim ", "x\ny", "zzz"}));
  EXPECT_TRUE(SplitNulListing("").empty());
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("dm_list_" + std::to_string(getpid()));
  fs::remove_all(root);
  // ".hidden" must be left out of the listing, while " ." begins with a space and must stay in.
  for (const char* n : {"victim", "victim ", " .", "x\ny", "new\n$(touch C)", ".hidden", "-rf"}) {
    fs::create_directories(root / n);
  }
  std::ofstream(root / "file") << "f";
  EXPECT_EQ(SplitNulListing(RunShell(ListCommand(root.string()))),
            (std::vector<std::string>{" .", "-rf", "file", "new\n$(touch C)", "victim", "victim ",
                                      "x\ny"}));
  EXPECT_FALSE(fs::exists(root / "C"));
  fs::remove_all(root);
}

// The archive batch against a real shell and file system: every name
// moves whole with its own outcome, a name already in the stamp folder
// goes to a fresh one, and a redirected archive moves nothing.
class ArchiveBatchTest : public ::testing::Test {
 protected:
  // Only the data directory is made here; the archive and lock folders are left to the commands or
  // to the tests that need them in a certain state.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("dm_archive_" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "ml");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Archives `names` under one fixed stamp and returns one outcome per name in the same order.
  // RunShell drops the exit status, so each batch is parsed as a success and failures have to show
  // in its output. Repeated calls use the same stamp and so collide on purpose.
  std::vector<ArchiveOutcome> Run(const std::vector<std::string>& names, const std::string& archive,
                                  size_t limit = 120 * 1024,
                                  std::optional<Time> listed_at = std::nullopt) {
    std::vector<ArchiveOutcome> all;
    for (const ArchiveBatchCommand& b :
         ArchiveBatchCommands(ml(), archive, "20240131-235959", names, listed_at, 1, limit)) {
      std::vector<std::string> part(names.begin() + static_cast<long>(b.first),
                                    names.begin() + static_cast<long>(b.first + b.count));
      std::string out = RunShell(b.command);
      for (ArchiveOutcome& o : ParseArchiveOutput(out, OkStatus(), "20240131-235959", part)) {
        all.push_back(std::move(o));
      }
    }
    return all;
  }
  std::string ml() const { return (root_ / "ml").string(); }
  // The file sits one level down and holds the dataset's own name, so a test can tell that the
  // whole tree moved and that it is the right one.
  void Make(const std::string& name) {
    std::filesystem::create_directories(root_ / "ml" / name / "d");
    std::ofstream(root_ / "ml" / name / "d" / "f") << name;
  }

  std::filesystem::path root_;
};

TEST_F(ArchiveBatchTest, MovesEachNameWholeIntoAFreeFolder) {
  namespace fs = std::filesystem;
  const std::vector<std::string> names = {"plain",           "-rf",   "it's",   "x\ny",
                                          "new\n$(touch C)", " lead", "trail ", " ."};
  const std::string archive = ml() + "/.archive";
  // The first round runs one command per name, the second a single command for them all, and both
  // must report the same kinds of outcome.
  for (size_t limit : {size_t{1}, size_t{120 * 1024}}) {
    for (const std::string& n : names) Make(n);
    Make("gone-later");
    // Leaves a name that is asked for but has no directory, like a dataset that vanished between
    // the listing and the archive.
    fs::remove_all(root_ / "ml" / "gone-later");
    std::vector<std::string> with_missing = names;
    with_missing.push_back("gone-later");
    std::vector<ArchiveOutcome> got = Run(with_missing, archive, limit);
    ASSERT_EQ(got.size(), with_missing.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      ASSERT_TRUE(got[i].moved) << n << ": " << got[i].error;
      // The first round lands in the stamp folder, the second (same
      // second, same names) in a fresh one beside it.
      const std::string want = limit == 1 ? "20240131-235959" : "20240131-235959.1";
      EXPECT_EQ(got[i].folder, want) << n;
      EXPECT_FALSE(fs::exists(root_ / "ml" / n)) << n;
      std::ifstream in(fs::path(archive) / want / n / "d" / "f");
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, n);
    }
    // The missing dataset is the last name. It must fail with a message of its own while the
    // others in the same command still move.
    EXPECT_FALSE(got.back().moved);
    EXPECT_FALSE(got.back().error.empty());
  }
  // Never nested: each archived copy holds only its own tree.
  EXPECT_FALSE(fs::exists(fs::path(archive) / "20240131-235959" / "plain" / "plain"));
  EXPECT_FALSE(fs::exists(root_ / "C"));
  EXPECT_FALSE(fs::exists("C"));
}

TEST_F(ArchiveBatchTest, RedirectedArchiveFoldersMoveNothing) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "elsewhere");
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string archive;
  };
  const std::string archive = ml() + "/.archive";
  // The setups run later, inside the loop, because each needs the archive path cleared of what the
  // case before it put there.
  const Case cases[] = {
      {"symlinked archive", [&] { fs::create_directory_symlink(root_ / "elsewhere", archive); },
       archive},
      {"archive is a file", [&] { std::ofstream(archive) << "x"; }, archive},
      {"symlinked stamp folder",
       [&] {
         fs::create_directories(archive);
         fs::create_directory_symlink(root_ / "elsewhere", fs::path(archive) / "20240131-235959");
       },
       archive},
  };
  for (const Case& c : cases) {
    // remove_all deletes a symbolic link itself and not its target, so `elsewhere` stays in place
    // for the next case.
    fs::remove_all(archive);
    c.setup();
    Make("ds");
    std::vector<ArchiveOutcome> got = Run({"ds"}, archive);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].moved) << c.label;
    EXPECT_NE(got[0].error.find("refusing to use"), std::string::npos) << c.label << got[0].error;
    EXPECT_NE(got[0].error.find("not a directory"), std::string::npos) << c.label;
    EXPECT_TRUE(fs::exists(root_ / "ml" / "ds" / "d" / "f")) << c.label;
    // An empty target shows that nothing was written through the link, even where the dataset
    // itself stayed put.
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere")) << c.label;
    fs::remove_all(root_ / "ml" / "ds");
    fs::remove_all(archive);
  }
}

TEST_F(ArchiveBatchTest, ALockedDatasetStaysWhereItIsAndTheOthersMove) {
  namespace fs = std::filesystem;
  const std::string archive = ml() + "/.archive";
  for (const char* n : {"a", "busy", "c", "d", "e", "f", "g", "h"}) Make(n);
  fs::create_directories(root_ / "ml" / ".incoming");
  // A fetch holds the lock of "busy"; "h" has a lock file that points away.
  const int fd =
      ::open((root_ / "ml" / ".incoming" / "busy:lock").c_str(), O_CREAT | O_RDONLY, 0644);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so the command's own open of this file conflicts
  // with the lock held here.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::ofstream(root_ / "target") << "t";
  // The lock file of "h" is a link to an existing file, so the refusal must come from its being a
  // link, not from a failed open.
  fs::create_symlink(root_ / "target", root_ / "ml" / ".incoming" / "h:lock");
  std::vector<ArchiveOutcome> got = Run({"a", "busy", "c", "d", "e", "f", "g", "h"}, archive);
  ::close(fd);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_TRUE(got[1].locked);
  EXPECT_FALSE(got[1].moved);
  EXPECT_TRUE(fs::exists(root_ / "ml" / "busy" / "d" / "f"));
  EXPECT_FALSE(got[7].moved);
  EXPECT_NE(got[7].error.find("symbolic link"), std::string::npos) << got[7].error;
  EXPECT_TRUE(fs::exists(root_ / "ml" / "h" / "d" / "f"));
  for (size_t i : {0, 2, 3, 4, 5, 6}) {
    EXPECT_TRUE(got[i].moved) << i << ": " << got[i].error;
    EXPECT_FALSE(got[i].locked) << i;
  }
  // The locks were freed with the command.
  const int again = ::open((root_ / "ml" / ".incoming" / "a:lock").c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  // LOCK_NB makes a lock that was left held fail the test at once instead of hanging it.
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

// A fetch since the listing leaves its mark on the lock file: a lock file
// newer than the listing (by a few hundred nanoseconds too) keeps its
// dataset in place; an older one, or none, lets it move; the command's
// own marker of the listing's time is gone afterwards.
TEST_F(ArchiveBatchTest, ADatasetFetchedSinceTheListingStays) {
  namespace fs = std::filesystem;
  const std::string archive = ml() + "/.archive";
  // The listing is at 1700000000.5 s, so a lock file stays under or goes over it by its
  // nanoseconds alone.
  const Time listed = Time::FromUnix(1700000000, 500000000);
  struct Case {
    std::string name;
    std::optional<int64_t> lock_nanos;  // lock file mtime past 1700000000 s; none: no file
    bool stays;
  };
  // Against the listing's 500000000 ns, "before" is 1000 ns older and moves, "after" is 300 ns
  // newer and stays. Comparing whole seconds would get "after" wrong.
  const std::vector<Case> cases = {
      {"before", 499999000, false},     {"after", 500000300, true},
      {"long-after", 3000000000, true}, {"never", std::nullopt, false},
      {"it's \n odd", 600000000, true},
  };
  fs::create_directories(root_ / "ml" / ".incoming");
  std::vector<std::string> names;
  for (const Case& c : cases) {
    names.push_back(c.name);
    if (!c.lock_nanos) continue;
    const fs::path lock = root_ / "ml" / ".incoming" / (c.name + ":lock");
    std::ofstream(lock).close();
    // The first entry is the access time, the second the modification time. The nanosecond field
    // must stay below one second, so 3000000000 is split into 3 s and 0 ns.
    const struct timespec times[2] = {
        {1700000000, 0},
        {1700000000 + *c.lock_nanos / 1000000000, static_cast<long>(*c.lock_nanos % 1000000000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  }
  // The second round rebuilds the datasets that moved and runs without a listing time, so the same
  // lock files no longer hold anything back.
  for (const std::optional<Time>& at : {std::optional<Time>(listed), std::optional<Time>()}) {
    for (const Case& c : cases) Make(c.name);
    std::vector<ArchiveOutcome> got = Run(names, archive, 120 * 1024, at);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      // Without the listing's time nothing tells a fetch apart: all move.
      const bool stays = at && cases[i].stays;
      EXPECT_EQ(got[i].moved, !stays) << cases[i].name << ": " << got[i].error;
      // `fetched` must be set exactly for the datasets that stayed, and `locked` for none, since
      // their locks are free.
      EXPECT_EQ(got[i].fetched, stays) << cases[i].name;
      EXPECT_FALSE(got[i].locked) << cases[i].name;
      EXPECT_EQ(fs::exists(root_ / "ml" / cases[i].name / "d" / "f"), stays) << cases[i].name;
    }
    for (const auto& e : fs::directory_iterator(root_ / "ml" / ".incoming")) {
      EXPECT_EQ(e.path().filename().string().find(".listed-"), std::string::npos) << e.path();
    }
  }
}

TEST(ClockOutputTest, SecondsAndNanosecondsOrAnError) {
  // The fraction is a count of nanoseconds with leading zeros: "000000042" is 42.
  const Result<Time> t = ParseClockOutput("1700000000.000000042\n");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->UnixSeconds(), 1700000000);
  EXPECT_EQ(t->Nanos(), 42);
  // "%N" unknown to the host's date, a cut line, nothing, words.
  for (const char* bad : {"1700000000.N", "1700000000.12", "1700000000", "", "-5.000000000",
                          "soon.000000000", "1.0000000001"}) {
    // The fraction must have exactly nine digits: two and ten are both refused, as are a missing
    // fraction and negative seconds.
    EXPECT_FALSE(ParseClockOutput(bad).ok()) << bad;
  }
}

TEST(ArchiveOutputTest, EveryNameGetsAnOutcome) {
  using namespace std::string_literals;
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  // Fields end with NUL: O, name and folder number; F, name and message; L and name. An octal
  // escape takes at most three digits, so "\0000" is a NUL followed by "0" and "\0002" a NUL
  // followed by "2". The last record breaks off after its name and must not overturn the earlier L
  // for "c".
  auto got = ParseArchiveOutput("O\0a\0000\0F\0b\0mv: denied\n\0O\0d\0002\0L\0c\0O\0c"s, OkStatus(),
                                "S", names);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].moved);
  // Folder number 0 means the stamp folder itself; a number k above it gives "S.<k>", as for "d"
  // below.
  EXPECT_EQ(got[0].folder, "S");
  EXPECT_FALSE(got[1].moved);
  // The newline that ended the message in the output is trimmed.
  EXPECT_EQ(got[1].error, "mv: denied");
  EXPECT_FALSE(got[2].moved);
  EXPECT_TRUE(got[2].locked);
  EXPECT_TRUE(got[3].moved);
  EXPECT_EQ(got[3].folder, "S.2");
  // An E record concerns the whole command: its message goes to every name and takes precedence
  // over the plain exit status.
  got = ParseArchiveOutput("E\0refusing to use /x: not a directory\0"s, Error("exit status 1"), "S",
                           names);
  for (const ArchiveOutcome& o : got) EXPECT_EQ(o.error, "refusing to use /x: not a directory");
  got = ParseArchiveOutput("", Error("signal: killed"), "S", {"a"});
  EXPECT_EQ(got[0].error, "signal: killed");
  // The name arrived but its folder number did not, so the dataset may not be reported as moved
  // even though the command succeeded.
  got = ParseArchiveOutput("O\0a"s, OkStatus(), "S", {"a"});  // cut short
  EXPECT_EQ(got[0].error, "not reported");
  // U marks a dataset left in place because of a recent fetch, which is kept apart from one whose
  // lock was held.
  got = ParseArchiveOutput("U\0a\0"s, OkStatus(), "S", {"a"});
  EXPECT_TRUE(got[0].fetched);
  EXPECT_FALSE(got[0].moved);
  EXPECT_FALSE(got[0].locked);
}

}  // namespace
}  // namespace dm
