#include "core/commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/shell_quote.h"
#include "core/partial_copies.h"

namespace dm {
namespace {

TEST(TransferCommandTest, QuotesEveryValueAndKeepsLiteralsOutside) {
  struct Case {
    const char* label;
    TransferPlan plan;
    std::string copy;
  };
  const Case cases[] = {
      {"rsync pull",
       {"/ml data", "/ml data/.incoming/it's", "/ml data/it's", "/nas/it's", "nas_user",
        "nas.host"},
       "rsync -avz --progress --delete 'nas_user'@'nas.host':'/nas/it'\"'\"'s'/ "
       "'/ml data/.incoming/it'\"'\"'s'/"},
      {"local copy without user",
       {"ml", "ml/.incoming/a;b", "ml/a;b", "/nas/a;b", "", "nas.host"},
       "cp -r '/nas/a;b'/. 'ml/.incoming/a;b'/"},
      {"local copy without host",
       {"ml", "ml/.incoming/$(x)", "ml/$(x)", "/nas/$(x)", "u", ""},
       "cp -r '/nas/$(x)'/. 'ml/.incoming/$(x)'/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferCommand(c.plan), BoundToCallerCommand(c.copy)) << c.label;
  }
  EXPECT_EQ(RenameIntoPlaceCommand(cases[0].plan),
            "if [ -e '/ml data/it'\"'\"'s' ] || [ -L '/ml data/it'\"'\"'s' ]; then echo '/ml "
            "data/it'\"'\"'s already exists' >&2; exit 1; fi; mv -T '/ml "
            "data/.incoming/it'\"'\"'s' '/ml data/it'\"'\"'s'");
  EXPECT_EQ(VerifyStagingCommand(cases[1].plan, true),
            "rsync -rlDn --delete --checksum --out-format='differs: %i %n' '/nas/a;b'/ "
            "'ml/.incoming/a;b'/");
}

TEST(PartialCopiesTest, ParsesRecordsAndSkipsWhatNoDatasetCanBe) {
  using namespace std::string_literals;
  const std::string out =
      "1700000100\t1700000200\t4096\t./b\tc\0"s
      "1700000000\t-\t10\t./a\0"s
      "garbage\0"s
      "1\t-\t1\t./x:lock\0"s
      "1\t-\t1\t./.archive\0"s
      "1\tnot-a-time\t1\t./y\0"s;
  std::vector<PartialCopy> got = ParsePartialCopies(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].size_bytes, 10);
  EXPECT_FALSE(got[0].lock_mtime.has_value());
  EXPECT_EQ(got[0].last_attempt, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(got[1].name, "b\tc");
  EXPECT_EQ(got[1].dir_mtime, 1700000100);
  EXPECT_EQ(got[1].lock_mtime, 1700000200);
  EXPECT_EQ(got[1].last_attempt, Time(std::chrono::seconds(1700000200)));
}

TEST(CommandsTest, FixedCommandLines) {
  EXPECT_EQ(MkdirCommand("/data/it's"), "mkdir -p '/data/it'\"'\"'s'");
  EXPECT_EQ(ListCommand("/data/a b"), "ls -1 '/data/a b' 2>/dev/null");
  EXPECT_EQ(DirExistsCommand("/nas/x"), "test -d '/nas/x' && echo 'exists'");
  EXPECT_EQ(DuCommand("/nas/x"), "du -sb '/nas/x' | cut -f1");
  EXPECT_EQ(MtimeCommand("/nas/x"), "stat -c %Y '/nas/x'");
  EXPECT_EQ(DiskFreeCommand("/ml"), "df -k '/ml' | tail -1 | awk '{print $4}'");
  EXPECT_EQ(ArchiveCommand("/ml/.archive/20240131-235959", "/ml/my data",
                           "/ml/.archive/20240131-235959/my data"),
            "mkdir -p '/ml/.archive/20240131-235959' && mv '/ml/my data' "
            "'/ml/.archive/20240131-235959/my data'");
}

TEST(ParseLeadingIntTest, ReadsTheIntegerAtTheStart) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    const char* error;
  };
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

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* p = popen(("sh -c " + shellQuote(command)).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int64_t SizeOrZero(const std::string& output) {
  Result<int64_t> r = ParseLeadingInt(output);
  return r.ok() ? *r : 0;
}

// Sizing many paths in batches gives each path what its own du command
// gives, whatever its name and however the batches are cut.
TEST(BatchSizeTest, MatchesOneCommandPerPath) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("dm_batch_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::vector<std::string> names = {
      "plain",          "my data", "it's", "a;b",  "$(touch canary)",
      "`touch canary`", "-rf",     "@",    "x\ty", "empty"};
  std::vector<std::string> paths;
  std::vector<std::string> entries;
  int k = 0;
  for (const std::string& name : names) {
    fs::path dir = root / name;
    fs::create_directories(dir / "sub");
    if (name != "empty") {
      std::ofstream(dir / "f") << std::string(static_cast<size_t>(100 * ++k), 'x');
      std::ofstream(dir / "sub" / "g") << std::string(static_cast<size_t>(7 * k), 'y');
    }
    paths.push_back((root / name).string());
    entries.push_back(name);
  }
  paths.push_back((root / "missing").string());
  entries.push_back("missing");
  // A plain file is sized as well.
  std::ofstream(root / "file") << "12345";
  paths.push_back((root / "file").string());
  entries.push_back("file");

  std::vector<int64_t> want;
  for (const std::string& p : paths) want.push_back(SizeOrZero(RunShell(DuCommand(p))));
  ASSERT_GT(want[0], 0);
  EXPECT_EQ(want[names.size()], 0);  // the missing path

  for (size_t limit : {size_t{1}, size_t{300}, size_t{96 * 1024}}) {
    std::vector<BatchSizeCommand> batches = BatchSizeCommands(root.string(), entries, limit);
    size_t next = 0;
    std::vector<int64_t> got;
    for (const BatchSizeCommand& b : batches) {
      EXPECT_EQ(b.first, next);
      if (b.count > 1) {
        EXPECT_LE(b.command.size(), limit);
      }
      std::vector<std::string> part(entries.begin() + static_cast<long>(b.first),
                                    entries.begin() + static_cast<long>(b.first + b.count));
      for (const auto& size : ParseBatchSizeOutput(RunShell(b.command), part)) {
        got.push_back(size.value_or(0));
      }
      next += b.count;
    }
    EXPECT_EQ(next, paths.size());
    EXPECT_EQ(got, want) << "limit " << limit;
    if (limit == 1) {
      EXPECT_EQ(batches.size(), paths.size());
    }
    if (limit == 96 * 1024) {
      EXPECT_EQ(batches.size(), 1u);
    }
  }
  EXPECT_FALSE(fs::exists("canary"));
  EXPECT_FALSE(fs::exists(root / "canary"));
  fs::remove_all(root);
}

TEST(BatchSizeTest, ParsesLinesInArgumentOrderAndSkipsUnmeasuredPaths) {
  const std::vector<std::string> names = {"a", "b\tc", "gone", "d"};
  auto sizes =
      ParseBatchSizeOutput("10\ta\n20\tb\tc\nnoise without tab\n40\td\n99\tunknown\n", names);
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], 10);
  EXPECT_EQ(sizes[1], 20);
  EXPECT_EQ(sizes[2], std::nullopt);
  EXPECT_EQ(sizes[3], 40);
  EXPECT_EQ(BatchSizeCommands("/ml data", {"-x", "it's"})[0].command,
            "cd '/ml data' && du -sb -- '-x' 'it'\"'\"'s' 2>/dev/null");
}

}  // namespace
}  // namespace dm
