/*
 * Tests the counters reader on files written for the purpose, then the number parser and the
 * difference on plain tables. The ProcessIOTest fixture makes the files and deletes them after
 * each test. One test reads the real /proc/self/io and checks only that it succeeds, since its
 * numbers can't be predicted.
 */
#include "telemetry/process_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

namespace dm {
namespace {

class ProcessIOTest : public ::testing::Test {
 protected:
  // The process id and a counter keep names apart between test processes running at once and
  // between files of one test.
  std::string Write(const std::string& content) {
    std::string path = ::testing::TempDir() + "dm_process_io_" + std::to_string(getpid()) + "_" +
                       std::to_string(files_++);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone reads it.
    std::ofstream(path, std::ios::binary) << content;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_) unlink(p.c_str());
  }

 private:
  int files_ = 0;
  std::vector<std::string> paths_;
};

TEST_F(ProcessIOTest, ReadsCounters) {
  struct Case {
    std::string content;
    IOStats want;
  };
  // Beyond the plain case, these cover a missing counter, CRLF endings, a repeated name where 9
  // replaces 1, a last line without newline, and bad numbers that count as 0 without failing the
  // read. The 60000-digit line is longer than the reader's 8192-byte buffer, so it has to be
  // pieced together over several reads.
  const Case cases[] = {
      {"rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\n"
       "cancelled_write_bytes: 777\n",
       {4096, 8192}},
      {"read_bytes: 12345\n", {12345, 0}},
      {"read_bytes: 1\r\nwrite_bytes: 2\r\n", {1, 2}},
      {"read_bytes: 1\nread_bytes: 9\nwrite_bytes: 5", {9, 5}},
      {"read_bytes: lots\nwrite_bytes: 1:2\n", {0, 0}},
      {"", {0, 0}},
      // Long lines below the limit are fine.
      {"rchar: " + std::string(60000, '7') + "\nwrite_bytes: 3\n", {0, 3}},
  };
  for (const auto& c : cases) {
    auto got = ReadProcessIO(Write(c.content));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ReadBytes, c.want.ReadBytes) << c.content.substr(0, 80);
    EXPECT_EQ(got->WriteBytes, c.want.WriteBytes) << c.content.substr(0, 80);
  }
}

TEST_F(ProcessIOTest, Failures) {
  std::string missing = ::testing::TempDir() + "dm_process_io_missing_" + std::to_string(getpid());
  auto got = ReadProcessIO(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(got.error().Is(ErrorKind::kNotFound));

  // The two contents reach the limit in different ways. The first has a line of 65537 bytes that
  // does end, so it can be caught when its newline is found; the second never ends, so it has to
  // be caught by the growth of the pending text. The valid read_bytes line ahead of each doesn't
  // rescue the result.
  for (const std::string& content :
       {"read_bytes: 1\n" + std::string(64 * 1024 + 1, 'x') + "\nwrite_bytes: 2\n",
        "read_bytes: 1\n" + std::string(200 * 1024, 'x')}) {
    auto long_line = ReadProcessIO(Write(content));
    ASSERT_FALSE(long_line.ok());
    EXPECT_NE(long_line.error().message().find("line longer than"), std::string::npos);
  }
}

TEST_F(ProcessIOTest, ReadsThisProcess) {
  // Systems without /proc skip the test instead of failing it.
  if (access(std::string(kProcSelfIO).c_str(), R_OK) != 0) GTEST_SKIP() << "no /proc/self/io";
  auto got = ReadProcessIO();
  EXPECT_TRUE(got.ok()) << got.error().message();
}

TEST(ParseUintFieldTest, Table) {
  struct Case {
    std::string line;
    uint64_t want;
  };
  // 18446744073709551615 is the largest 64-bit value and must survive; one more overflows and
  // gives 0, not a clamped maximum.
  const Case cases[] = {
      {"read_bytes: 12345", 12345},
      {"read_bytes:12345", 12345},
      {"read_bytes: \t 12345 \t", 12345},
      {"write_bytes: 0", 0},
      {"write_bytes: 18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"write_bytes: 18446744073709551616", 0},
      {"read_bytes: 1:2", 0},
      {"read_bytes: abc", 0},
      {"read_bytes: 12a", 0},
      {"read_bytes: -1", 0},
      {"read_bytes: +1", 0},
      {"read_bytes: 1 2", 0},
      {"read_bytes:", 0},
      {"read_bytes 12", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUintField(c.line), c.want) << c.line;
}

TEST(DiffIOTest, NeverWrapsAround) {
  struct Case {
    IOStats before, after, want;
  };
  // Fields are judged apart: from {100, 200} to {99, 300} the first went backwards and gives 0,
  // while the second still gives 100.
  const Case cases[] = {
      {{100, 200}, {150, 260}, {50, 60}},
      {{100, 200}, {100, 200}, {0, 0}},
      {{100, 200}, {99, 300}, {0, 100}},
      {{5, 200}, {10, 1}, {5, 0}},
      {{0, 0},
       {std::numeric_limits<uint64_t>::max(), 1},
       {std::numeric_limits<uint64_t>::max(), 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(DiffIO(c.before, c.after), c.want);
}

}  // namespace
}  // namespace dm
