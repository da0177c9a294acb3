// The built data_manager's daemon: its records in order, the shutdown on
// SIGINT or SIGTERM (a second signal absorbed), the signal in text and JSON
// records, and status 0 after an ordered shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_env.h"

namespace dm::testing_commands {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using std::chrono::seconds;

class DaemonTest : public CommandEnv {
 protected:
  void SetUp() override {
    CommandEnv::SetUp();
    WriteConfig("cleanup_interval_min: 7\nmax_age_hours: 12\nmax_size_gb: 3\n");
  }

  // Starts the daemon and waits until it has registered for the shutdown
  // signals (before that a signal ends it by its default action).
  std::unique_ptr<Child> StartDaemon(const std::string& log_format) {
    std::unique_ptr<Child> child =
        Start({"--config", "c.yaml", "daemon"}, {{"LOG_FORMAT", log_format}});
    if (child == nullptr) {
      ADD_FAILURE() << "cannot start the daemon";
      return nullptr;
    }
    if (!child->WaitForStderr("cleanup configuration", seconds(20)) ||
        !child->WaitUntilCatching({SIGINT, SIGTERM}, seconds(20))) {
      ADD_FAILURE() << "the daemon did not get ready:\n" << child->err();
      child->Wait(seconds(0));
      return nullptr;
    }
    return child;
  }

  // Sends `signals` one after the other. Two pending signals are delivered
  // lowest number first, whatever order they were sent in, so each later
  // one goes only once the daemon has logged that it received the first.
  static void SendSignals(Child& daemon, const std::vector<int>& signals) {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (i == 1 && !daemon.WaitForStderr("received shutdown signal", seconds(30))) {
        ADD_FAILURE() << "no record of the first signal:\n" << daemon.err();
      }
      daemon.Signal(signals[i]);
    }
  }
};

// The lines of `text`, without their line breaks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The msg="..." of a text record.
std::string TextMessage(const std::string& line) {
  size_t at = line.find(" msg=");
  if (at == std::string::npos) return "";
  at += 5;
  if (line[at] != '"') return line.substr(at, line.find(' ', at) - at);
  return line.substr(at + 1, line.find('"', at + 1) - at - 1);
}

const std::vector<std::string> kDaemonRecords = {
    "starting data manager daemon",      "cleanup configuration",
    "received shutdown signal",          "cleanup loop stopping",
    "data manager shut down gracefully",
};

TEST_F(DaemonTest, ShutdownSignalsInTextRecords) {
  struct Case {
    std::vector<int> signals;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{SIGTERM}, "terminated"},
      {{SIGINT}, "interrupt"},
      // The second signal comes during the shutdown and changes nothing.
      {{SIGTERM, SIGINT}, "terminated"},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.signals);
    std::unique_ptr<Child> daemon = StartDaemon("text");
    ASSERT_NE(daemon, nullptr) << label;
    SendSignals(*daemon, c.signals);
    EXPECT_EQ(daemon->Wait(seconds(30)), 0) << label << "\n" << daemon->err();
    EXPECT_EQ(daemon->out(), "") << label;

    const std::string err = daemon->err();
    ASSERT_FALSE(err.empty()) << label;
    EXPECT_EQ(err.back(), '\n') << label;
    std::vector<std::string> messages;
    for (const std::string& line : Lines(err)) {
      messages.push_back(TextMessage(line));
      EXPECT_THAT(line, HasSubstr(" job_name=data_manager task_id=\"\"")) << label;
    }
    EXPECT_EQ(messages, kDaemonRecords) << label << "\n" << err;
    EXPECT_THAT(err, HasSubstr("msg=\"received shutdown signal\" job_name=data_manager "
                               "task_id=\"\" signal=" +
                               c.name + "\n"))
        << label;
    EXPECT_THAT(err, HasSubstr("msg=\"cleanup configuration\" job_name=data_manager task_id=\"\" "
                               "interval_minutes=7 max_age_hours=12 max_size_gb=3\n"))
        << label;
  }
}

TEST_F(DaemonTest, JsonRecordsCarryTheSignalNumber) {
  struct Case {
    std::vector<int> signals;
    int number;
  };
  const std::vector<Case> cases = {
      {{SIGTERM}, 15},
      {{SIGINT, SIGINT}, 2},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.signals);
    std::unique_ptr<Child> daemon = StartDaemon("json");
    ASSERT_NE(daemon, nullptr) << label;
    SendSignals(*daemon, c.signals);
    EXPECT_EQ(daemon->Wait(seconds(30)), 0) << label << "\n" << daemon->err();

    std::vector<ojson> records = Records(daemon->err());
    EXPECT_EQ(Lines(daemon->err()).size(), records.size()) << "only records:\n" << daemon->err();
    EXPECT_EQ(Messages(records), kDaemonRecords) << label << "\n" << daemon->err();
    for (const ojson& r : records) {
      EXPECT_EQ(r["level"], "INFO") << r.dump();
      EXPECT_EQ(r["job_name"], "data_manager") << r.dump();
      EXPECT_EQ(r["task_id"], "") << r.dump();
    }
    std::vector<ojson> received = RecordsWith(records, "received shutdown signal");
    ASSERT_EQ(received.size(), 1u) << label;
    EXPECT_EQ(received[0]["signal"], c.number) << received[0].dump();
    std::vector<ojson> config = RecordsWith(records, "cleanup configuration");
    ASSERT_EQ(config.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : config[0].items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "job_name", "task_id", "interval_minutes",
                                  "max_age_hours", "max_size_gb"));
    EXPECT_EQ(config[0]["interval_minutes"], 7);
    EXPECT_EQ(config[0]["max_age_hours"], 12);
    EXPECT_EQ(config[0]["max_size_gb"], 3);
  }
}

// SIGHUP reloads the file: the live keys apply at once (log_level
// included), a changed Redis address or HTTP address keeps its old value
// with a warning, and a file that does not load or validate changes
// nothing. Each reload is waited for before the next signal.
TEST_F(DaemonTest, SighupReloadsTheLiveKeysAndKeepsTheRest) {
  std::unique_ptr<Child> daemon = StartDaemon("json");
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitUntilCatching({SIGHUP}, seconds(20)));
  auto wait_for = [&](const std::string& msg, size_t count) {
    for (int i = 0; i < 1500; ++i) {  // bounded: 30 s
      if (RecordsWith(Records(daemon->err()), msg).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no " << count << " x " << msg << ":\n" << daemon->err();
    return false;
  };
  auto reload = [&](const std::string& msg, size_t count) {
    daemon->Signal(SIGHUP);
    return wait_for(msg, count);
  };
  const std::string live = "cleanup_interval_min: 9\nmax_age_hours: 2\nmax_size_gb: 5\n";
  WriteConfig(live + "log_level: debug\nhttp_listen: 127.0.0.1:0\nmax_age_hour: 1\n",
              "127.0.0.1:1");
  ASSERT_TRUE(reload("configuration reloaded", 1));
  // The loop's schedule restarts on the new interval (on the loop's thread).
  ASSERT_TRUE(wait_for("cleanup schedule restarted", 1));
  WriteFile("c.yaml", "max_age_hours: [\n");
  ASSERT_TRUE(reload("configuration reload failed", 1));
  WriteConfig("cleanup_interval_min: 9\nmax_age_hours: 2\nmax_size_gb: -1\n");
  ASSERT_TRUE(reload("configuration reload failed", 2));
  // The same live values as the first reload: nothing left to change.
  WriteConfig(live + "log_level: debug\n");
  ASSERT_TRUE(reload("configuration reloaded", 2));
  // At error level the daemon's info records are gone, the shutdown's too;
  // the reload's own record still comes, under the old level.
  WriteConfig(live + "log_level: error\n");
  ASSERT_TRUE(reload("configuration reloaded", 3));
  const size_t before_shutdown = Records(daemon->err()).size();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(seconds(30)), 0) << daemon->err();

  std::vector<ojson> records = Records(daemon->err());
  EXPECT_EQ(records.size(), before_shutdown) << daemon->err();
  std::vector<ojson> warnings;
  for (const ojson& r : records) {
    if (r["level"] == "WARN") warnings.push_back(r);
  }
  ASSERT_EQ(warnings.size(), 3u) << daemon->err();
  EXPECT_EQ(warnings[0]["msg"],
            "unknown configuration key max_age_hour (did you mean max_age_hours?)");
  for (size_t i : {1, 2}) {
    EXPECT_EQ(warnings[i]["msg"],
              "configuration key cannot change while the daemon runs; keeping its old value");
  }
  EXPECT_EQ(warnings[1]["key"], "redis_addr");
  EXPECT_EQ(warnings[2]["key"], "http_listen");

  std::vector<ojson> failed = RecordsWith(records, "configuration reload failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_THAT(failed[0]["error"].get<std::string>(), HasSubstr("yaml-cpp: error at line"));
  EXPECT_EQ(failed[1]["error"], "max_size_gb must be at least 1, got -1");

  std::vector<ojson> done = RecordsWith(records, "configuration reloaded");
  ASSERT_EQ(done.size(), 3u) << daemon->err();
  EXPECT_EQ(done[0]["changed"], ojson::parse(R"(["log_level","max_age_hours","max_size_gb",)"
                                             R"("cleanup_interval_min"])"));
  EXPECT_EQ(done[0]["interval_minutes"], 9);
  EXPECT_EQ(done[0]["max_age_hours"], 2);
  EXPECT_EQ(done[0]["max_size_gb"], 5);
  EXPECT_EQ(done[0]["log_level"], "DEBUG");
  EXPECT_EQ(done[1]["changed"], ojson::array());  // the failed reloads changed nothing
  EXPECT_EQ(done[2]["changed"], ojson::parse(R"(["log_level"])"));
  EXPECT_EQ(done[2]["log_level"], "ERROR");
  EXPECT_EQ(RecordsWith(records, "cleanup schedule restarted").size(), 1u) << daemon->err();
}

TEST_F(DaemonTest, ADaemonNeedsTheManagerToo) {
  const ClosedPort closed;
  WriteConfig("", closed.addr());
  RunResult r = Run({"--config", "c.yaml", "daemon"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  std::vector<std::string> lines = PlainLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << Describe(r);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Failed to create data manager: "));
  EXPECT_THAT(Records(r.err), ::testing::IsEmpty());
}

}  // namespace
}  // namespace dm::testing_commands
