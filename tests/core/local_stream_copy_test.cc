// A streamed copy on this host, where the streams are threads of the
// fetching process: a fault table (the process killed with SIGKILL
// midway, a cancel while every stream copies, a file system that runs out
// midway) after which nothing stands at the dataset path, the NAS copy and
// a canary outside the ML data directory are unchanged, no process of the
// copy is left, and a rerun completes byte-identical to the NAS copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/file_io.h"
#include "core/data_manager.h"
#include "core/transfer_shards.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

// Past the size below which one stream copies (the sparse file), with
// names and kinds of every sort.
void WriteTree(const std::string& root) {
  std::map<std::string, std::string> files = {
      {"with blank/a file", "blank"}, {"it's \"quoted\"", "quotes"}, {"line\nbreak", "newline"},
      {"-leading dash", "dash"},      {"hard/one", "linked"},
  };
  for (int i = 0; i < 300; ++i) {
    files["many/d" + std::to_string(i % 7) + "/f" + std::to_string(i)] =
        std::string(static_cast<size_t>(100 + i), static_cast<char>('a' + i % 26));
  }
  ::dm::testing::WriteTree(root, files);
  fs::create_directories(root + "/empty dir/inner");
  fs::create_hard_link(root + "/hard/one", root + "/hard/two");
  fs::create_symlink("a file", root + "/with blank/link");
  fs::create_symlink("nowhere", root + "/dangling");
  std::ofstream(root + "/sparse").close();
  fs::resize_file(root + "/sparse", static_cast<uintmax_t>(kMinStreamedBytes + (16 << 20)));
}

// True once no process's command line holds `needle` (30 s at most).
bool WaitNoProcessMentions(const std::string& needle) {
  for (int i = 0; i < 3000; ++i) {
    bool found = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos ||
          pid == std::to_string(::getpid())) {
        continue;
      }
      Result<std::string> cmdline = ReadWholeFile("/proc/" + pid + "/cmdline");
      if (cmdline.ok() && cmdline->find(needle) != std::string::npos) found = true;
    }
    if (!found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Holds the copying threads in the hook until released, counting those
// inside.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

class LocalStreamCopyTest : public ::testing::Test {
 public:
  std::unique_ptr<DataManager> Make(std::function<void(std::string_view)> hook) {
    config_.TransferStreams = 4;
    DataManagerParts parts;
    parts.ml = std::move(*NewSSHClient("", "", "", 22, ""));
    parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
    parts.logger = logs_.MakeLogger();
    parts.retry = FastRetry();
    parts.retry.MaxAttempts = 1;
    parts.close_pause = std::chrono::milliseconds(1);
    parts.local_copy_hook = std::move(hook);
    return NewDataManagerFromParts(config_, std::move(parts));
  }

  TempDir tmp_;
  DataConfig config_;
  LogCapture logs_;
};

TEST_F(LocalStreamCopyTest, FaultTable) {
  struct Case {
    const char* name;
    bool needs_root;
    // Brings the fault; returns the fetch's status when this process ran
    // it.
    std::function<std::optional<Status>(LocalStreamCopyTest&)> run;
  };
  const std::vector<Case> cases = {
      {"the fetching process killed midway", false,
       [](LocalStreamCopyTest& t) -> std::optional<Status> {
         // A child process fetches and is killed with SIGKILL, by itself,
         // while its threads copy.
         EXPECT_EXIT(
             {
               std::atomic<int> entries{0};
               auto m = t.Make([&](std::string_view) {
                 if (++entries == 100) ::raise(SIGKILL);
               });
               (void)m->FetchDataset("job", "ds");
               std::_Exit(0);
             },
             ::testing::KilledBySignal(SIGKILL), "");
         return std::nullopt;
       }},
      {"cancel while every stream copies", false,
       [](LocalStreamCopyTest& t) -> std::optional<Status> {
         Gate gate;
         auto m = t.Make([&](std::string_view) { gate.Pass(); });
         Status st;
         std::thread fetch([&] { st = m->FetchDataset("job", "ds"); });
         EXPECT_TRUE(gate.WaitInside(4));
         m->Cancel();
         gate.Open();
         fetch.join();
         m->Close();
         return st;
       }},
      {"no space left midway", true,
       [](LocalStreamCopyTest& t) -> std::optional<Status> {
         auto m = t.Make(nullptr);
         Status st = m->FetchDataset("job", "ds");
         m->Close();
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string base = tmp_.Sub(std::string("case ") + c.name);
    config_.NASDataDir = base + "/nas";
    config_.MLDataDir = base + "/ml/data";
    config_.MaxAgeHours = 24;
    config_.MaxSizeGB = 100;
    fs::create_directories(config_.MLDataDir);
    WriteTree(config_.NASDataDir + "/ds");
    ::dm::testing::WriteTree(base + "/ml/canary", {{"victim", "precious"}});
    bool mounted = false;
    if (c.needs_root) {
      // Room for the bytes, not for every file.
      mounted = ::mount("tmpfs", config_.MLDataDir.c_str(), "tmpfs", 0,
                        "size=256m,nr_inodes=120") == 0;
      if (!mounted) continue;
    }
    const auto nas_before = Snapshot(base + "/nas");
    const auto canary_before = Snapshot(base + "/ml/canary");
    logs_.Clear();
    std::optional<Status> st = c.run(*this);
    if (st) {
      EXPECT_FALSE(st->ok());
      EXPECT_FALSE(logs_.With("transfer failed").empty());
      auto streams = logs_.With("copying in streams");
      ASSERT_FALSE(streams.empty());
      EXPECT_EQ(streams.back()["streams"], 4);
      EXPECT_EQ(streams.back()["in_process"], true);
    }
    const std::string dataset = config_.MLDataDir + "/ds";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dataset)));
    EXPECT_EQ(Snapshot(base + "/nas"), nas_before);
    EXPECT_EQ(Snapshot(base + "/ml/canary"), canary_before);
    EXPECT_TRUE(WaitNoProcessMentions(base));
    if (mounted) {
      ASSERT_EQ(::mount("tmpfs", config_.MLDataDir.c_str(), "tmpfs", MS_REMOUNT,
                        "size=256m,nr_inodes=4000"),
                0);
    }
    // A rerun completes, byte-identical.
    auto again = Make(nullptr);
    Status rerun = again->FetchDataset("job", "ds");
    EXPECT_TRUE(rerun.ok()) << rerun.error().message();
    EXPECT_EQ(Snapshot(dataset), Snapshot(config_.NASDataDir + "/ds"));
    again->Close();
    if (mounted) ::umount2(config_.MLDataDir.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace dm::testing
