/*
 * Builds, reads back and measures directory trees on the real file system, and sets up what a test
 * needs around them: a scratch directory, a tmpfs, a trimmed PATH. Trees travel as maps from
 * relative path to content, so the output of RandomTree can go straight into WriteTree, and
 * Snapshot returns the same shape with extra marker entries for directories and links. The
 * functions that walk a tree first check that its root exists and give an empty result when it
 * does not. TempDir and Tmpfs tie their directory or mount to the object's lifetime.
 */
#include "tree_util.h"

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/file_io.h"
#include "common/shell_for_test.h"
#include "common/shell_quote.h"

namespace dm::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, which afterwards holds
  // the real name.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteTree(const std::string& root, const std::map<std::string, std::string>& files) {
  // Files already under the root stay unless the map names them; those are truncated and
  // rewritten.
  fs::create_directories(root);
  for (const auto& [rel, content] : files) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

std::map<std::string, std::string> RandomTree(std::mt19937& rng, int files, size_t max_file) {
  std::map<std::string, std::string> tree;
  std::uniform_int_distribution<size_t> size(0, max_file);
  std::uniform_int_distribution<int> depth(0, 2);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < files; ++i) {
    std::string rel;
    // With i = 7, a depth of 2 and draws of 1 and 0, the path is "d1/d0/f7". The index keeps keys
    // distinct, and the d and f prefixes keep a file from taking a directory's name.
    for (int d = depth(rng); d > 0; --d) rel += "d" + std::to_string(rng() % 3) + "/";
    rel += "f" + std::to_string(i);
    std::string content(size(rng), '\0');
    for (char& c : content) c = static_cast<char>(byte(rng));
    tree[rel] = std::move(content);
  }
  return tree;
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> snap;
  std::error_code ec;
  if (!fs::exists(root, ec)) return snap;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // Lexically: a link's own path, never its target's.
    std::string rel = p.lexically_relative(root).string();
    // This test comes first because is_directory follows links: a link to a directory would
    // otherwise be recorded as "<dir>".
    if (it->is_symlink()) {
      snap[rel] = "<link>" + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      snap[rel] = "<dir>";
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream ss;
      // An empty file sets the failbit on ss, yet str() still gives the empty string wanted here.
      ss << in.rdbuf();
      snap[rel] = ss.str();
    }
  }
  return snap;
}

int64_t FileBytes(const std::string& root) {
  int64_t total = 0;
  std::error_code ec;
  if (!fs::exists(root, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links too, so the second test is what leaves out a link to a file.
    if (it->is_regular_file() && !it->is_symlink()) total += static_cast<int64_t>(it->file_size());
  }
  return total;
}

// Only the last component of each path is compared, and the root's own name is not.
bool TreeContainsName(const std::string& root, const std::string& needle) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return false;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(needle) != std::string::npos) return true;
  }
  return false;
}

int64_t DuBytes(const std::string& path) {
  const ShellForTest r = RunShellForTest("du -sb " + shellQuote(path) + " | cut -f1");
  // The pipeline ends in cut, so a du that prints nothing shows up as empty output.
  if (r.out.empty()) return -1;
  return std::strtoll(r.out.c_str(), nullptr, 10);
}

Tmpfs::Tmpfs(const std::string& path, const std::string& size) : path_(path) {
  std::filesystem::create_directories(path);
  mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  error_ = mounted_ ? "" : std::strerror(errno);
}

Tmpfs::~Tmpfs() {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

std::vector<pid_t> ProcessesWith(const std::string& needle) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    // atoi gives 0 for names that are not numbers, such as "self", so the next line drops them.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    // A plain read: the stream library throws when the read fails with
    // ESRCH because the process ended meanwhile; such a one is not listed.
    Result<std::string> cmdline = ReadWholeFile("/proc/" + std::string(e->d_name) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so a needle with a space does not match
    // across two of them.
    if (cmdline.ok() && cmdline->find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::string PathWithout(const std::string& dir, const std::string& left_out) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  // The first directory to offer a name wins, as in a PATH lookup in this order.
  for (const char* from : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // symlink_status looks at the link itself, so a dangling link also counts as taken. The
      // match is on the prefix: "perl" leaves out "perldoc" too.
      if (name.rfind(left_out, 0) == 0 || fs::exists(fs::symlink_status(dir + "/" + name))) {
        continue;
      }
      fs::create_symlink(it->path(), dir + "/" + name, ec);
    }
  }
  return dir;
}

}  // namespace dm::testing
