/*
 * Exercises the logger end to end by comparing the exact text it emits. The fixture fixes the
 * clock and the time zone, clears the format and source variables, and collects output in one
 * string, so a test can predict every byte of a line. Tests that produce several outputs clear
 * that string between steps. The concurrency test instead sends real standard error to a temporary
 * file and reads it back. Level tests change the threshold through one logger and watch the
 * others.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/manual_clock.h"

namespace dm {
namespace {

using namespace std::chrono_literals;

// 2024-03-05T14:07:09.123456789Z
const Time kNow = Time(std::chrono::duration_cast<Time::duration>(1709647629s + 123456789ns));

// Sets (or with nullptr clears) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may stop being valid
  // once setenv or unsetenv runs. An unset variable leaves old_ empty, which keeps it distinct
  // from one set to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Scopes nest: an inner one puts back what the outer one had set, as long as they end in reverse
  // order. The name is kept as a bare pointer, so it must outlive the object; string literals do.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library reread TZ, so local-time conversions from here on give UTC, which
    // the expected "Z" stamps agree with.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // The sink captures the fixture and appends to out_, so a logger made here must not write after
  // the test object is gone. Lines of several loggers in one test land in the same string, in call
  // order.
  Logger Make(int level, bool json) {
    return Logger::NewLogger(
        level, json, [this](std::string_view line) { out_ += line; }, clock_);
  }

  // getline strips the newline, so the expected strings compared with these lines have none at
  // their end.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // These two members are built before SetUp and live as long as the test, so variables in the
  // caller's shell cannot switch a test to JSON or add source positions.
  ScopedEnv format_{"LOG_FORMAT", nullptr};
  ScopedEnv source_{"LOG_ADD_SOURCE", nullptr};
  ManualClock clock_{kNow};
  std::string out_;
};

// Attributes from With come first, in call order, then those of the call itself. The largest
// uint64_t must not turn negative, 2min + 30s must read 2m30s, and kNow's .123456789 is cut to
// .123 both in the record's time and in an attribute.
TEST_F(LoggerTest, TextLayoutKeepsKindsAndOrder) {
  Logger root = Make(0, false);
  Logger derived = root.With("dataset", "my data", "empty", "").With("nas_path", "/nas/a=b");
  derived.Info("dataset archived", "size_gb", 1.5, "count", 3, "bytes",
               uint64_t{18446744073709551615u}, "ok", true, "duration", 2min + 30s, "latency",
               150ms, "error", Error("rsync failed: exit 23"), "stamp", kNow);
  EXPECT_EQ(out_,
            "time=2024-03-05T14:07:09.123Z level=INFO msg=\"dataset archived\""
            " dataset=\"my data\" empty=\"\" nas_path=\"/nas/a=b\""
            " size_gb=1.5 count=3 bytes=18446744073709551615 ok=true duration=2m30s latency=150ms"
            " error=\"rsync failed: exit 23\" stamp=2024-03-05T14:07:09.123Z\n");
}

// Keys obey the same quoting rule as values: "my key" and "k=" are quoted because a blank or an
// equals sign would make the line ambiguous. Control and invalid bytes appear as visible escapes,
// while shell specials stay bare.
TEST_F(LoggerTest, TextQuotesKeysAndMessages) {
  Logger log = Make(0, false).With("x", 1);  // derived: no colour tag
  log.Warn("", "my key", "v", "k=", "v", "tab", "a\tb", "esc", "\x1b[0m", "bad", "\xff", "shell",
           "it's;$(x)`y`");
  EXPECT_EQ(out_,
            "time=2024-03-05T14:07:09.123Z level=WARN msg=\"\" x=1 \"my key\"=v \"k=\"=v"
            " tab=\"a\\tb\" esc=\"\\x1b[0m\" bad=\"\\xff\" shell=it's;$(x)`y`\n");
}

// The tag follows the record's own attributes and appears just for the four named levels; 2 and 9
// lie between or beyond them and get none. Its escape byte is quoted like any other value, so the
// line holds the characters \x1b and not a raw escape.
TEST_F(LoggerTest, ColourTagOnlyOnRootTextLogger) {
  struct Case {
    LogLevel level;
    const char* suffix;  // what follows the record's own attribute
  };
  const Case cases[] = {
      {LogLevel::kDebug, " lvl_color=\"\\x1b[34mDBG\\x1b[0m\""},
      {LogLevel::kInfo, " lvl_color=\"\\x1b[32mINF\\x1b[0m\""},
      {LogLevel::kWarn, " lvl_color=\"\\x1b[33mWRN\\x1b[0m\""},
      {LogLevel::kError, " lvl_color=\"\\x1b[31mERR\\x1b[0m\""},
      {static_cast<LogLevel>(2), ""},
      {static_cast<LogLevel>(9), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    out_.clear();
    // The threshold is -4, the debug level, so that the lowest case is written too.
    Logger root = Make(-4, false);
    root.Log(c.level, "m", "k", "v");
    EXPECT_EQ(out_, "time=2024-03-05T14:07:09.123Z level=" + LogLevelName(c.level) + " msg=m k=v" +
                        c.suffix + "\n");

    out_.clear();
    // An empty task id is still written, as task_id="", and the attributes added by Job come
    // before the record's k=v. Being derived, this logger loses the tag.
    root.Job(Context::Background(), "train-7", "").Log(c.level, "m", "k", "v");
    EXPECT_EQ(out_, "time=2024-03-05T14:07:09.123Z level=" + LogLevelName(c.level) +
                        " msg=m job_name=train-7 task_id=\"\" k=v\n");

    out_.clear();
    root.With("a", 1).Log(c.level, "m");
    EXPECT_EQ(out_.find("lvl_color"), std::string::npos) << out_;

    out_.clear();
    Make(-4, true).Log(c.level, "m", "k", "v");
    EXPECT_EQ(out_.find("lvl_color"), std::string::npos) << out_;
  }
}

// An empty With and a context without log values add no attributes, so the result must still count
// as a root logger; the colour tag is the visible proof.
TEST_F(LoggerTest, DerivingWithNothingKeepsTheLogger) {
  Logger root = Make(0, false);
  root.WithContext(Context::Background()).Warn("w");
  root.With().Warn("w");
  for (const auto& line : Lines()) EXPECT_NE(line.find("lvl_color"), std::string::npos) << line;
}

// JSON keeps more than text does: times carry all nine fraction digits, and a duration is a whole
// number of nanoseconds, so 1500ms becomes 1500000000. NaN has no JSON number and is written as
// the string "NaN".
TEST_F(LoggerTest, JSONLayout) {
  Logger log = Make(0, true).With("dataset", "a\"b", "n", -7);
  log.Error("copy failed", "size_gb", 0.25, "big", 1e21, "ok", false, "duration", 1500ms, "error",
            Error("exit 1\n"), "stamp", kNow, "nan", std::nan(""));
  std::string line = out_;
  // The error value ends in a newline. With the final one removed, no other may remain, which
  // shows that it was escaped and the record is still one line.
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2024-03-05T14:07:09.123456789Z");
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["msg"], "copy failed");
  EXPECT_EQ(j["dataset"], "a\"b");
  EXPECT_EQ(j["n"], -7);
  EXPECT_EQ(j["size_gb"], 0.25);
  EXPECT_EQ(j["big"], 1e21);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["duration"], 1500000000);
  EXPECT_EQ(j["error"], "exit 1\n");
  EXPECT_EQ(j["stamp"], "2024-03-05T14:07:09.123456789Z");
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_FALSE(j.contains("source"));
  // Order is checked on the raw text because the parsed object sorts its keys and would hide it.
  // Adding one to each position lets prev start at 0 without ruling out a match at the very start.
  const char* order[] = {"\"time\"",     "\"level\"",   "\"msg\"",  "\"dataset\"",
                         "\"n\"",        "\"size_gb\"", "\"big\"",  "\"ok\"",
                         "\"duration\"", "\"error\"",   "\"stamp\""};
  size_t prev = 0;
  for (const char* key : order) {
    size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at + 1, prev) << key;
    prev = at + 1;
  }
  // Searching backwards from position 0 can match just there, so this is a "starts with" test.
  EXPECT_EQ(line.rfind("{\"time\":", 0), 0u);
}

// Lists and signals have a text form and a JSON form of their own.
TEST_F(LoggerTest, ListAndSignalValuesPerLayout) {
  // In text the items are joined by blanks and the whole list is quoted once, so item borders are
  // not marked: "a b" and c"d read as [a b c\"d]. JSON keeps a real array. A signal is a word in
  // text and a number in JSON.
  std::vector<std::string> names = {"a b", "c\"d"};
  Make(0, false).With("x", 1).Info("m", "names", names, "signal", SignalLogValue(15));
  EXPECT_EQ(out_,
            "time=2024-03-05T14:07:09.123Z level=INFO msg=m x=1 names=\"[a b c\\\"d]\" "
            "signal=terminated\n");
  out_.clear();
  Make(0, true).Info("m", "names", names, "signal", SignalLogValue(2));
  auto j = nlohmann::json::parse(out_);
  EXPECT_EQ(j["names"], nlohmann::json::array({"a b", "c\"d"}));
  EXPECT_EQ(j["signal"], 2);
}

// Both variables are matched exactly: "JSON", "json " with a trailing blank, "true" and "1 " all
// count as not set.
TEST_F(LoggerTest, EnvironmentChoosesFormatAndSource) {
  struct Case {
    const char* format;
    const char* source;
    bool json, with_source;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false}, {"json", nullptr, true, false},
      {"JSON", nullptr, false, false},  {"json ", nullptr, false, false},
      {"text", "1", false, true},       {"json", "1", true, true},
      {nullptr, "true", false, false},  {nullptr, "1 ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format ? c.format : "-") + "/" + (c.source ? c.source : "-"));
    // These shadow the fixture's cleared variables for one round and restore them at its end, so
    // the rounds do not affect each other.
    ScopedEnv f("LOG_FORMAT", c.format);
    ScopedEnv s("LOG_ADD_SOURCE", c.source);
    out_.clear();
    Logger log = Make(0, false);
    // The expected position is the line right after this one, so the log call must stay directly
    // below it.
    int line = __LINE__ + 1;
    log.Info("hello");
    if (c.json) {
      auto j = nlohmann::json::parse(out_);
      ASSERT_EQ(j.contains("source"), c.with_source);
      if (c.with_source) {
        EXPECT_NE(j["source"]["file"].get<std::string>().find("logger_test.cc"), std::string::npos);
        EXPECT_EQ(j["source"]["line"], line);
        // The test macro puts the body in a method named TestBody, which is therefore the function
        // the log call reports.
        EXPECT_NE(j["source"]["function"].get<std::string>().find("TestBody"), std::string::npos);
        EXPECT_LT(out_.find("\"level\""), out_.find("\"source\""));
        EXPECT_LT(out_.find("\"source\""), out_.find("\"msg\""));
      }
    } else {
      ASSERT_EQ(out_.rfind("time=", 0), 0u) << out_;
      size_t at = out_.find(" source=");
      ASSERT_EQ(at != std::string::npos, c.with_source) << out_;
      if (c.with_source) {
        // Including " msg=hello" pins two things: the line number ends where it should, and the
        // message directly follows the source.
        std::string want = "logger_test.cc:" + std::to_string(line) + " msg=hello";
        EXPECT_NE(out_.find(want), std::string::npos) << out_;
        EXPECT_LT(out_.find(" level="), at);
      }
    }
  }
  // The loop's variables are gone by now and LOG_FORMAT is unset again, so the flag alone selects
  // JSON.
  out_.clear();
  Make(0, true).Info("forced");
  EXPECT_EQ(out_.rfind("{", 0), 0u) << "json_output forces JSON";
}

// The threshold is inclusive: at 0 info passes and debug does not. A logger derived from the one
// at 8 filters in the same way.
TEST_F(LoggerTest, LevelsFilterAndName) {
  Logger info = Make(0, false);
  info.Debug("hidden", "k", "v");
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(info.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(info.Enabled(LogLevel::kInfo));
  Logger error = Make(8, true);
  error.Warn("hidden");
  error.With("a", 1).Info("hidden");
  EXPECT_EQ(out_, "");
  error.Error("shown");
  EXPECT_EQ(Lines().size(), 1u);

  // A level between names is written as the nearest named level below it plus the distance, so 2
  // is INFO+2 and 12 is ERROR+4. Below debug there is no lower name, so -5 counts down as DEBUG-1.
  const std::pair<int, const char*> names[] = {{-4, "DEBUG"}, {-5, "DEBUG-1"}, {-2, "DEBUG+2"},
                                               {0, "INFO"},   {2, "INFO+2"},   {4, "WARN"},
                                               {8, "ERROR"},  {12, "ERROR+4"}};
  for (auto [level, name] : names) EXPECT_EQ(LogLevelName(static_cast<LogLevel>(level)), name);
}

TEST_F(LoggerTest, WithContextAppendsContextValuesAfterCallerArgs) {
  Context ctx = Context::Background();
  // A plain string key that happens to read "trace_id" must not be picked up; the value under
  // LogContextKey is the one that counts.
  ctx = Context::WithValue(ctx, "trace_id", "not-a-logger-value");
  ctx = WithLogValue(ctx, LogContextKey::kTaskId, "t1");
  ctx = WithLogValue(ctx, LogContextKey::kTraceId, "tr");
  ctx = WithLogValue(ctx, LogContextKey::kWorkerId, "w");
  ctx = WithLogValue(ctx, LogContextKey::kJobName, "ctxjob");
  ctx = WithLogValue(ctx, LogContextKey::kSpanId, "sp");
  Logger root = Make(0, false);
  Logger job = root.Job(ctx, "train", "");
  job.Info("m", "k", 1);
  root.Info("parent");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Context values come out in a fixed order (trace, span, worker, job, task) although they were
  // set in another. Duplicate keys are kept: job_name appears once from the Job call and once from
  // the context.
  EXPECT_EQ(lines[0],
            "time=2024-03-05T14:07:09.123Z level=INFO msg=m job_name=train task_id=\"\""
            " trace_id=tr span_id=sp worker_id=w job_name=ctxjob task_id=t1 k=1");
  // Deriving leaves the parent alone: it has none of the new attributes and keeps its colour tag.
  EXPECT_EQ(
      lines[1],
      "time=2024-03-05T14:07:09.123Z level=INFO msg=parent lvl_color=\"\\x1b[32mINF\\x1b[0m\"");
}

// Records from many threads reach standard error whole, each one line.
TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  std::string path = ::testing::TempDir() + "dm_logger_test_XXXXXX";
  // mkstemp replaces the X characters in place, so path holds the real file name afterwards and
  // serves for reading and unlinking.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // The duplicate keeps the original standard error open while descriptor 2 points at the file, so
  // that it can be put back later.
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);

  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  {
    // This scope ends after the joins, so the environment changes back only when no thread is
    // running any more.
    ScopedEnv f("LOG_FORMAT", "json");
    Logger root = Logger::NewLogger(0, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because t changes while the threads start. The
      // logger is captured by reference, which holds because the joins come before it is
      // destroyed.
      threads.emplace_back([&, t] {
        Logger log = root.With("thread", t);
        // Larger than a pipe's atomic write size, so a split write would show.
        std::string pad(9000, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) log.Info("record", "i", i, "pad", pad);
      });
    }
    for (auto& th : threads) th.join();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::map<int, int> next;  // per thread, the next record number expected
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a broken line yields a discarded value, so the failure can show
    // the start of that line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    int t = j["thread"];
    // Threads may interleave in any way, but the records of one thread must keep their order. A
    // missing map entry starts at 0, the first record number.
    EXPECT_EQ(j["i"], next[t]++);
    EXPECT_EQ(j["pad"], std::string(9000, static_cast<char>('a' + t)));
    ++count;
  }
  unlink(path.c_str());
  // 8 threads with 300 records each make 2400 lines; together with the per-thread numbering this
  // shows that none was lost or doubled.
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace dm

namespace dm {
namespace {

// LOG_LEVEL picks the minimum level; a word that names none keeps info
// and says so.
TEST_F(LoggerTest, LogLevelFromTheEnvironmentAndSetLevelMovesEveryDerivedLogger) {
  struct Case {
    const char* value;
    LogLevel want;
    bool warns;
  };
  // Case does not matter, "warning" equals "warn", and an empty value acts like an unset one
  // without a warning. A number such as "4" is not a level name, so it falls back to info and
  // warns.
  const Case cases[] = {
      {nullptr, LogLevel::kInfo, false},  {"", LogLevel::kInfo, false},
      {"debug", LogLevel::kDebug, false}, {"INFO", LogLevel::kInfo, false},
      {"warn", LogLevel::kWarn, false},   {"warning", LogLevel::kWarn, false},
      {"Error", LogLevel::kError, false}, {"verbose", LogLevel::kInfo, true},
      {"4", LogLevel::kInfo, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LOG_LEVEL", c.value);
    // A fresh string per case, so that text left by an earlier case cannot pass for a warning.
    std::string warning;
    EXPECT_EQ(LogLevelFromEnv(&warning), c.want) << (c.value ? c.value : "-");
    EXPECT_EQ(!warning.empty(), c.warns) << warning;
  }
  {
    ScopedEnv env("LOG_LEVEL", "verbose");
    std::string warning;
    LogLevelFromEnv(&warning);
    EXPECT_EQ(warning,
              "LOG_LEVEL: unknown log level \"verbose\" (want debug, info, warn or error); using "
              "info");
  }

  // The threshold goes from warn to debug to error, each change made through a derived logger. Of
  // the records written, "shown", "root debug" and "error shown" pass, hence three lines.
  Logger root = Make(static_cast<int>(LogLevel::kWarn), false);
  Logger job = root.With("job_name", "j");
  job.Info("hidden");
  job.Warn("shown");
  job.SetLevel(LogLevel::kDebug);  // through a derived logger: the root moves too
  root.Debug("root debug");
  // This logger is derived after job, yet its SetLevel also silences job: the level belongs to the
  // whole family, not to a branch.
  Logger later = root.With("k", 1);
  later.SetLevel(LogLevel::kError);
  job.Warn("hidden again");
  job.Error("error shown");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << out_;
  EXPECT_NE(lines[0].find("msg=shown"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"root debug\""), std::string::npos);
  EXPECT_NE(lines[2].find("msg=\"error shown\""), std::string::npos);
}

}  // namespace
}  // namespace dm
