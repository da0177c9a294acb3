// The in-process tree copy against `cp -r <from>/. <to>/` on the same
// hostile tree: the same names, kinds, contents, link targets, modes,
// holes and (broken) hard links, under several umasks and thread counts;
// and its faults: a cancel midway, a file system that runs out, a missing
// tree.
#include "exec/local_tree_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/shell_quote.h"

namespace dm {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "dm_tree_copy_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    // A directory closed to its owner is opened again to be removed.
    std::system(("chmod -R u+rwx " + shellQuote(path_) + " 2>/dev/null").c_str());
    fs::remove_all(path_, ec);
  }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

constexpr off_t kSparse = off_t{24} << 20;

// Names a shell or a shard list could get wrong, every kind of entry cp -r
// knows, and modes that cp -r changes.
void MakeHostileTree(const std::string& root) {
  std::mt19937_64 rng(7);
  std::string big(size_t{20} << 20, '\0');  // more than one piece
  for (char& c : big) c = static_cast<char>(rng());
  Write(root + "/big", big);
  Write(root + "/with blank/a file", "blank");
  Write(root + "/it's \"quoted\"", "quotes");
  Write(root + "/line\nbreak", "newline");
  Write(root + "/-leading dash", "dash");
  Write(root + "/--", "two dashes");
  Write(root + "/deep/er/still/leaf", "deep");
  Write(root + "/empty", "");
  for (int i = 0; i < 300; ++i) {
    Write(root + "/many/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
          std::string(static_cast<size_t>(i * 37), static_cast<char>('a' + i % 26)));
  }
  fs::create_directories(root + "/empty dir/inner empty");
  Write(root + "/hard/one", "linked content");
  fs::create_hard_link(root + "/hard/one", root + "/hard/two");
  fs::create_symlink("a file", root + "/with blank/link to file");
  fs::create_symlink("../deep", root + "/hard/link to dir");
  fs::create_symlink("nowhere", root + "/dangling");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0640), 0);
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = root + "/sock";
    if (sock.size() < sizeof(addr.sun_path)) {
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      (void)::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    ::close(s);
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((root + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  // Holes at the start, in the middle and at the end.
  {
    const int fd = ::open((root + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, kSparse / 2), 6);
    ASSERT_EQ(::pwrite(fd, "late", 4, kSparse - (off_t{4} << 20)), 4);
    ASSERT_EQ(::ftruncate(fd, kSparse), 0);
    ::close(fd);
  }
  Write(root + "/modes/setuid", "s");
  fs::permissions(root + "/modes/setuid", static_cast<fs::perms>(04755));
  Write(root + "/modes/private", "p");
  fs::permissions(root + "/modes/private", static_cast<fs::perms>(0600));
  Write(root + "/modes/read only", "r");
  fs::permissions(root + "/modes/read only", static_cast<fs::perms>(0444));
  Write(root + "/modes/closed dir/inside", "i");
  fs::permissions(root + "/modes/closed dir", static_cast<fs::perms>(0555));
  fs::create_directories(root + "/modes/sticky");
  fs::permissions(root + "/modes/sticky", static_cast<fs::perms>(01777));
  fs::create_directories(root + "/modes/setgid");
  fs::permissions(root + "/modes/setgid", static_cast<fs::perms>(02775));
}

// Path -> kind, mode, size, content or link target, whether it has holes
// and how many names its inode has within the tree.
std::map<std::string, std::string> Describe(const std::string& root) {
  std::map<std::string, std::string> out;
  std::map<ino_t, int> names;
  std::vector<std::pair<std::string, struct stat>> all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st;
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    all.emplace_back(it->path().lexically_relative(root).string(), st);
    ++names[st.st_ino];
  }
  for (const auto& [rel, st] : all) {
    const std::string path = root + "/" + rel;
    std::string d = std::to_string(st.st_mode & S_IFMT) + " " +
                    std::to_string(S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777) + " links " +
                    std::to_string(names[st.st_ino]);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      d += " size " + std::to_string(st.st_size) + " holes " +
           std::to_string(st.st_blocks * 512 < st.st_size) + " sum " +
           std::to_string(std::hash<std::string>()(content));
    } else if (S_ISLNK(st.st_mode)) {
      d += " -> " + fs::read_symlink(path).string();
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      d += " dev " + std::to_string(st.st_rdev);
    }
    out[rel] = d;
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

TEST(LocalTreeCopyTest, LeavesWhatCpRLeaves) {
  Dir dir;
  MakeHostileTree(dir.Sub("src"));
  const auto source = Describe(dir.Sub("src"));
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    for (size_t threads : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + ", " + std::to_string(threads) + " threads");
      Umask um(mask);
      const std::string tag = std::to_string(mask) + "-" + std::to_string(threads);
      const std::string by_cp = dir.Sub("cp-" + tag), by_us = dir.Sub("us-" + tag);
      fs::create_directories(by_cp);
      fs::create_directories(by_us);
      ::chmod(by_us.c_str(), 0750);
      ASSERT_EQ(std::system(("cp -r " + shellQuote(dir.Sub("src")) + "/. " + shellQuote(by_cp) +
                             "/")
                                .c_str()),
                0);
      LocalTreeCopyOptions options;
      options.threads = threads;
      Result<int64_t> copied =
          CopyTreeLocally(Context::Background(), "", dir.Sub("src"), by_us, options);
      ASSERT_TRUE(copied.ok()) << copied.error().message();
      EXPECT_EQ(*copied, static_cast<int64_t>(source.size()));
      EXPECT_EQ(Describe(by_us), Describe(by_cp));
      EXPECT_EQ(ModeOf(by_us), mode_t{0750});  // the target is left as it stands
    }
  }
  EXPECT_EQ(Describe(dir.Sub("src")), source);
  // The sparse file kept its holes, and a relative tree is the base's.
  EXPECT_NE(Describe(dir.Sub("us-18-4"))["sparse"].find("holes 1"), std::string::npos);
  fs::create_directories(dir.Sub("rel"));
  Result<int64_t> rel =
      CopyTreeLocally(Context::Background(), dir.Sub(""), "src/deep", "rel", LocalTreeCopyOptions{});
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_TRUE(fs::exists(dir.Sub("rel/er/still/leaf")));
}

// Through a link to the tree, as "<from>/." is entered.
TEST(LocalTreeCopyTest, EntersALinkedTree) {
  Dir dir;
  Write(dir.Sub("real/a/b"), "b");
  fs::create_symlink(dir.Sub("real"), dir.Sub("linked"));
  fs::create_directories(dir.Sub("to"));
  ASSERT_TRUE(
      CopyTreeLocally(Context::Background(), "", dir.Sub("linked"), dir.Sub("to"), {}).ok());
  EXPECT_TRUE(fs::is_regular_file(dir.Sub("to/a/b")));
}

// Large files of one directory: the thread that opens one hands the rest
// of its batch back, so that another thread copies them meanwhile. A
// thread on its second file waits (at most 10 s) for another to begin
// one; without the hand-back none can, and a single thread copies all.
TEST(LocalTreeCopyTest, LargeFilesOfOneDirectoryGoToSeveralThreads) {
  Dir dir;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "big" + std::to_string(i);
    want[name] = std::string(size_t{2} << 20, static_cast<char>('a' + i));
    Write(dir.Sub("src/" + name), want[name]);
  }
  fs::create_directories(dir.Sub("to"));
  std::mutex mu;
  std::condition_variable joined;
  std::set<std::thread::id> threads;
  LocalTreeCopyOptions options;
  options.threads = 4;
  options.before_entry = [&](std::string_view) {
    std::unique_lock<std::mutex> lock(mu);
    const bool again = !threads.insert(std::this_thread::get_id()).second;
    joined.notify_all();
    if (again) joined.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() > 1; });
  };
  Result<int64_t> got =
      CopyTreeLocally(Context::Background(), "", dir.Sub("src"), dir.Sub("to"), options);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_GT(threads.size(), 1u);
  for (const auto& [name, content] : want) {
    std::ifstream in(dir.Sub("to/" + name), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name;
  }
}

TEST(LocalTreeCopyTest, Faults) {
  Dir dir;
  for (int i = 0; i < 400; ++i) {
    Write(dir.Sub("src/d" + std::to_string(i % 9) + "/f" + std::to_string(i)), std::string(512, 'x'));
  }
  struct Case {
    const char* name;
    bool needs_root;
    ErrorKind kind;
    std::string message;  // within the error's
  };
  const std::vector<Case> cases = {
      {"cancel midway", false, ErrorKind::kCancelled, ""},
      {"no space left", true, ErrorKind::kIO, "No space left on device"},
      {"no such tree", false, ErrorKind::kNotFound, "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string to = dir.Sub(std::string("to ") + c.name);
    fs::create_directories(to);
    bool mounted = false;
    if (c.needs_root) {
      mounted = ::mount("tmpfs", to.c_str(), "tmpfs", 0, "size=64m,nr_inodes=100") == 0;
      if (!mounted) continue;
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> seen{0};
    LocalTreeCopyOptions options;
    options.threads = 4;
    if (std::string(c.name) == "cancel midway") {
      options.before_entry = [&, cancel = cancel](std::string_view) {
        if (++seen == 50) cancel();
      };
    }
    const std::string from = std::string(c.name) == "no such tree" ? dir.Sub("none") : dir.Sub("src");
    Result<int64_t> got = CopyTreeLocally(ctx, "", from, to, options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
    if (std::string(c.name) == "cancel midway") {
      // Stopped midway. How many entries the other threads begin while the
      // cancel is being delivered depends on the scheduler, so the bound is
      // the tree, not the thread count.
      EXPECT_LT(seen.load(), 400);
    }
    cancel();
    if (mounted) ::umount2(to.c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace dm
