// File-tree helpers for the DataManager integration tests: temporary
// directories, dataset trees with chosen contents, and snapshots that
// compare trees byte for byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dm::testing {

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "dm_core");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `files` (relative path -> content) under `root`, creating
// directories as needed.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files);

// A small random tree: a few nested directories and files of random sizes
// up to `max_file`.
std::map<std::string, std::string> RandomTree(std::mt19937& rng, int files, size_t max_file);

// Relative path -> content of every regular file, "<dir>" for directories
// and "<link>target" for symbolic links.
std::map<std::string, std::string> Snapshot(const std::string& root);

// A tmpfs of `size` ("64m") mounted on `path` (created when missing) for
// as long as it lives; mounted() is false, and error() says why, when
// mounting fails (it needs root).
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& size);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Sum of the sizes of the regular files under `root` (0 when missing).
int64_t FileBytes(const std::string& root);

// Every path under `root` whose name contains `needle`.
bool TreeContainsName(const std::string& root, const std::string& needle);

// What `du -sb <path> | cut -f1` prints, as a number (-1 on failure).
int64_t DuBytes(const std::string& path);

// Processes whose command line holds `needle`, this one aside. Processes
// come and go while the scan runs; one that ends meanwhile is not listed.
std::vector<pid_t> ProcessesWith(const std::string& needle);

// `dir`, made a directory of links to every program of the standard
// directories but those whose names begin with `left_out`: a PATH without
// perl, say. Returns `dir`.
std::string PathWithout(const std::string& dir, const std::string& left_out);

// Polls `done` every 10 ms until it holds (true) or `limit` has passed.
template <typename F>
bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace dm::testing
