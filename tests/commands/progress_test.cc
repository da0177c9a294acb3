// The live progress line of fetch: shown only when standard error is a
// terminal, and cleared before the fetch writes its next record. The copy
// is made slow by a cp on PATH that lingers after copying, so the line has
// time to appear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "command_env.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kClearLine[] = "\r\x1b[K";

class ProgressTest : public CommandEnv {
 protected:
  void SetUp() override {
    CommandEnv::SetUp();
    MakeNasDataset("ds1", 3 << 20);
  }

  // A cp that copies and then waits `seconds` before it ends.
  Env SlowCopyEnv(const std::string& seconds) {
    const std::string real_cp = fs::exists("/bin/cp") ? "/bin/cp" : "/usr/bin/cp";
    WriteFile("bin/cp",
              "#!/bin/sh\n" + real_cp + " \"$@\" || exit $?\nexec sleep " + seconds + "\n", 0755);
    return ChildEnv({{"PATH", Path("bin") + ":/usr/bin:/bin"}, {"LOG_FORMAT", "text"}});
  }
};

TEST_F(ProgressTest, NothingOfItReachesAStandardErrorThatIsNotATerminal) {
  const std::string log = Path("stderr.log");
  RunResult r = testing_commands::Run(DM_BINARY_PATH, {"--config", "c.yaml", "fetch", "job", "ds1"},
                                      ChildOptions{dir_, SlowCopyEnv("1.8"), log});
  EXPECT_EQ(r.status, 0) << Describe(r);
  std::ifstream in(log, std::ios::binary);
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(err, HasSubstr("msg=\"transfer complete\"")) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find("ds1: "), std::string::npos) << err;
  size_t pos = 0;
  while (pos < err.size()) {
    EXPECT_EQ(err.compare(pos, 5, "time="), 0) << "not a record at " << pos << ":\n" << err;
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

TEST_F(ProgressTest, OnATerminalTheLineIsShownAndClearedBeforeTheNextRecord) {
  ChildOptions options{dir_, SlowCopyEnv("2.5"), ""};
  RunResult r =
      RunInTerminal(DM_BINARY_PATH, {"--config", "c.yaml", "fetch", "job", "ds1"}, options);
  if (r.status == -1 && r.out.empty()) GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string& out = r.out;

  const std::string progress = std::string(kClearLine) + "ds1: ";
  const size_t first = out.find(progress);
  ASSERT_NE(first, std::string::npos) << "no progress line:\n" << out;
  const size_t transferring = out.find("msg=\"transferring dataset\"");
  ASSERT_NE(transferring, std::string::npos) << out;
  EXPECT_LT(transferring, first) << out;
  const size_t complete = out.find("msg=\"transfer complete\"");
  ASSERT_NE(complete, std::string::npos) << out;
  const size_t record = out.rfind("time=", complete);
  ASSERT_NE(record, std::string::npos) << out;
  ASSERT_GE(record, first + progress.size());
  EXPECT_EQ(out.substr(record - 4, 4), kClearLine) << "the line is not cleared:\n" << out;
  EXPECT_EQ(out.find(progress, record), std::string::npos) << "progress after the copy:\n" << out;
  // The last line shows the staging copy complete, of the dataset's size.
  const size_t last = out.rfind(progress, record);
  EXPECT_THAT(out.substr(last), ::testing::StartsWith(progress + "3.0 MiB / 3.0 MiB (100%)"))
      << out;
  // Between the first progress line and the clearing only progress lines.
  const std::string shown = out.substr(first, record - 4 - first);
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
}

}  // namespace
}  // namespace dm::testing_commands
