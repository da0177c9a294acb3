// The in-process listing of a local ML side against the command listing
// it stands in for, on hostile trees: names with blanks, line breaks,
// tabs and leading dashes, hidden entries, symbolic links to directories
// inside and outside, dangling ones, hard links within and across
// datasets, a sparse file, unreadable and unsearchable directories (read
// as an unprivileged user when the test runs as root), empty directories
// and every shape of .incoming. Both managers list the same tree; the
// entries, their sizes and the partial copies must be identical, and so
// must a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/data_manager.h"
#include "core_env.h"
#include "exec/local_executor.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

// This host's shell, seen as another host: the manager lists and sizes
// through the commands, as it does over SSH.
class ShellOnly : public Executor {
 public:
  // Commands run on the same host and file system as with a plain LocalExecutor, so a difference
  // between the two listings comes from the way of listing and not from the data.
  CommandResult ExecContext(const Context& ctx, std::string_view command,
                            const ExecOptions& options) override {
    return local_.ExecContext(ctx, command, options);
  }
  bool FileExists(std::string_view path) override { return local_.FileExists(path); }
  SizeResult GetFileSize(std::string_view path) override { return local_.GetFileSize(path); }
  Status Close() override { return local_.Close(); }
  // This answer sends the manager down the command path; with true both managers would list in
  // process and the test would compare a thing with itself.
  bool IsLocal() const override { return false; }
  // The interface returns a reference, so the name has to live in a member.
  const std::string& host() const override { return host_; }

 private:
  LocalExecutor local_;
  std::string host_ = "shell";
};

// While it lives the process runs as nobody when it ran as root, so that
// permissions hold (the saved user id stays root to come back).
class Unprivileged {
 public:
  // Sets the real and effective user to 65534 and keeps 0 as the saved one. Without root it does
  // nothing, as permissions already hold. Group ids are not changed.
  Unprivileged() : was_root_(::geteuid() == 0) {
    if (was_root_) {
      // EXPECT and not ASSERT, because ASSERT returns from the function, which gtest does not
      // allow in a constructor or destructor.
      EXPECT_EQ(::setresuid(65534, 65534, 0), 0);
    }
  }
  ~Unprivileged() {
    // The effective user is no longer 0 by now, so the remembered flag decides. The saved id of 0
    // is what permits the way back, and later planting and removal of closed directories rely on
    // it.
    if (was_root_) {
      EXPECT_EQ(::setresuid(0, 0, 0), 0);
    }
  }

 private:
  bool was_root_;
};

// Makes the parent directories, then hands WriteTree the last path component as a tree of one
// file: "/x/loose-file" becomes the root "/x" with the entry "loose-file".
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  WriteTree(fs::path(path).parent_path().string(), {{fs::path(path).filename().string(), content}});
}

// One tree to list. plant runs with the test's own user before any listing, with both directories
// already made. check may be null, and then only equality counts.
struct Row {
  std::string name;
  std::function<void(const std::string& ml, const std::string& outside)> plant;
  // What the in-process listing must also show, beyond equality.
  std::function<void(const DirectoryListing&)> check;
};

// A missing name fails the test at once through ADD_FAILURE. The -1 would pass an EXPECT_LT, but
// the failure is already recorded.
int64_t SizeOf(const DirectoryListing& l, const std::string& name) {
  for (const DatasetEntry& e : l.entries) {
    if (e.info.name == name) return e.info.size_bytes;
  }
  ADD_FAILURE() << "no entry " << name;
  return -1;
}

// For each row, two managers that differ only in their ML executor list one tree. The full
// listings are compared field by field, then the entries and the partial copies are listed on
// their own.
TEST(LocalListingTest, InProcessEqualsTheCommands) {
  const std::vector<Row> rows = {
      {"plain datasets, a file, an empty directory",
       [](const std::string& ml, const std::string&) {
         WriteTree(ml + "/alpha", {{"a", std::string(1000, 'a')}, {"sub/b", "bb"}});
         WriteTree(ml + "/beta", {{"c", std::string(5000, 'c')}});
         Write(ml + "/loose-file", "12345");
         fs::create_directories(ml + "/empty");
       },
       [](const DirectoryListing& l) {
         ASSERT_EQ(l.entries.size(), 4u);
         // The two files hold 1000 + 2 = 1002 bytes; the size must exceed that because the
         // directories themselves count too.
         EXPECT_GT(SizeOf(l, "alpha"), 1002);
         // A dataset that is a plain file has no directory to add, so its size is exactly its 5
         // bytes.
         EXPECT_EQ(SizeOf(l, "loose-file"), 5);
       }},
      {"odd names",
       [](const std::string& ml, const std::string&) {
         // Each of the twelve is hard on a command line or on parsing its output: blanks and line
         // breaks split, a leading dash reads as an option, and quotes, globs, $( ) and ; mean
         // something to the shell.
         for (const char* n : {"with blank", "new\nline", "-leading-dash", "--", "tab\there",
                               "it's \"quoted\"", "star*?[x]", " leading blank", "\xc3\xbc-utf8",
                               "back\\slash", "$(echo no)", "semi;colon"}) {
           WriteTree(ml + "/" + n, {{"f", n}});
         }
       },
       [](const DirectoryListing& l) { EXPECT_EQ(l.entries.size(), 12u); }},
      {"hidden entries are not datasets",
       [](const std::string& ml, const std::string&) {
         // Hidden directories and files at the top level are left out, so "shown" is the one
         // entry. A hidden file inside a dataset does not hide the dataset.
         WriteTree(ml + "/.hidden", {{"f", "x"}});
         WriteTree(ml + "/.archive/20200101-000000/old", {{"f", std::string(100, 'o')}});
         Write(ml + "/.dotfile", "x");
         WriteTree(ml + "/shown", {{".inner", "hidden inside counts"}});
       },
       [](const DirectoryListing& l) { ASSERT_EQ(l.entries.size(), 1u); }},
      {"symbolic links are not followed",
       [](const std::string& ml, const std::string& outside) {
         // The 100000 bytes are large enough to show up in a size if a link to them were followed.
         WriteTree(outside + "/big", {{"f", std::string(100000, 'b')}});
         WriteTree(ml + "/real", {{"f", std::string(300, 'r')}});
         fs::create_directory_symlink("real", ml + "/link-inside");
         fs::create_directory_symlink(outside + "/big", ml + "/link-outside");
         fs::create_symlink("nowhere", ml + "/dangling");
         // The same target is linked from inside a dataset as well, since the walk below an entry
         // could follow links even where the top level does not.
         WriteTree(ml + "/holds-links", {{"f", "x"}});
         fs::create_directory_symlink(outside + "/big", ml + "/holds-links/out");
       },
       [](const DirectoryListing& l) {
         // Under 1000 leaves room for the link itself but not for its target.
         EXPECT_LT(SizeOf(l, "link-outside"), 1000);
         EXPECT_LT(SizeOf(l, "holds-links"), 100000);
       }},
      {"hard links count once",
       [](const std::string& ml, const std::string&) {
         WriteTree(ml + "/first", {{"f", std::string(8000, 'h')}});
         // One inode of 8000 bytes now gets a second name in the same dataset, and a third in
         // "second" below.
         fs::create_hard_link(ml + "/first/f", ml + "/first/g");
         fs::create_directories(ml + "/second");
         fs::create_hard_link(ml + "/first/f", ml + "/second/h");
         // Five entries: "first" and "second" share one du of the batches.
         WriteTree(ml + "/third", {{"x", "x"}});
         WriteTree(ml + "/a0", {{"x", "x"}});
         WriteTree(ml + "/a1", {{"x", "x"}});
       },
       [](const DirectoryListing& l) {
         // Counting both names would give at least 2 * 8000 = 16000.
         EXPECT_LT(SizeOf(l, "first"), 16000);
         // The shared inode is already counted under "first", so "second" is left with little more
         // than its directory. The in-process sizing has to carry seen inodes from one entry to
         // the next to match this.
         EXPECT_LT(SizeOf(l, "second"), 8000);
       }},
      {"a sparse file counts its apparent size",
       [](const std::string& ml, const std::string&) {
         WriteTree(ml + "/sparse", {{"hole", ""}});
         // Sets a length of 1 GiB without writing data, so the blocks in use stay near zero while
         // the apparent size is the full length.
         fs::resize_file(ml + "/sparse/hole", int64_t{1} << 30);
       },
       [](const DirectoryListing& l) { EXPECT_GT(SizeOf(l, "sparse"), int64_t{1} << 30); }},
      {"unreadable and unsearchable directories",
       [](const std::string& ml, const std::string&) {
         WriteTree(ml + "/closed", {{"f", "x"}, {"locked/g", std::string(500, 'g')}});
         // The mode is taken away after the files are written, as a test without root could not
         // write into the directory afterwards.
         fs::permissions(ml + "/closed/locked", fs::perms::none);
         WriteTree(ml + "/no-search", {{"sub/f", "x"}});
         // Read without execute lets the names be listed but not their attributes be read. The
         // bits are equal for owner, group and others, so it does not matter which of them the
         // reader is.
         fs::permissions(ml + "/no-search/sub",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         WriteTree(ml + "/readable", {{"f", "fine"}});
         WriteTree(ml + "/.incoming/part-closed", {{"f", std::string(700, 'p')}, {"in/g", "g"}});
         // A partial copy with a closed part must still be listed, with the size of what can be
         // reached.
         fs::permissions(ml + "/.incoming/part-closed/in", fs::perms::none);
       },
       [](const DirectoryListing& l) {
         // "fine" is 4 bytes, and the directory adds to it; unreadable neighbours must not spoil
         // the size of a readable dataset.
         EXPECT_GT(SizeOf(l, "readable"), 4);
         ASSERT_TRUE(l.copies.ok()) << l.copies.error().message();
         ASSERT_EQ(l.copies->size(), 1u);
         // The 700 bytes of "f" plus the directories are counted although "in" cannot be opened.
         EXPECT_GT((*l.copies)[0].size_bytes, 700);
       }},
      {"partial copies of every shape",
       [](const std::string& ml, const std::string& outside) {
         const std::string in = ml + "/.incoming";
         WriteTree(in + "/locked-one", {{"f", std::string(2000, 'l')}});
         // A copy's lock is a file beside it with ":lock" added to the name.
         Write(in + "/locked-one:lock", "");
         WriteTree(in + "/no-lock", {{"f", "n"}});
         fs::create_directories(in + "/empty-staging");
         WriteTree(in + "/linked-lock", {{"f", "k"}});
         // Here the lock is a dangling link, so reading its time through the link would fail while
         // reading the link's own would not. Both listings must agree on lock_mtime.
         fs::create_symlink("nowhere", in + "/linked-lock:lock");
         // A lock with no directory to go with it.
         Write(in + "/orphan:lock", "");
         Write(in + "/a-file", "not a copy");
         WriteTree(outside + "/elsewhere", {{"f", "e"}});
         fs::create_directory_symlink(outside + "/elsewhere", in + "/a-link");
         WriteTree(in + "/.hidden-staging", {{"f", "h"}});
         WriteTree(in + "/line\nbreak", {{"f", "b"}});
         WriteTree(in + "/-dash", {{"f", "d"}});
         fs::create_directories(in + "/bad:name");
         // Two copies share an inode, so the sizes also depend on how hard links are counted
         // across copies.
         fs::create_hard_link(in + "/locked-one/f", in + "/no-lock/same");
         WriteTree(ml + "/dataset", {{"f", "d"}});
       },
       [](const DirectoryListing& l) {
         ASSERT_TRUE(l.copies.ok()) << l.copies.error().message();
         // Thirteen names stand in .incoming and eight are real directories, yet seven copies are
         // expected: being a directory there is not enough to be listed.
         EXPECT_EQ(l.copies->size(), 7u);
       }},
      {".incoming as a symbolic link lists no copies",
       [](const std::string& ml, const std::string& outside) {
         // The target does hold a directory that would be listed if the link were followed, so an
         // empty result means something.
         WriteTree(outside + "/staging/copy", {{"f", "c"}});
         fs::create_directory_symlink(outside + "/staging", ml + "/.incoming");
         WriteTree(ml + "/d", {{"f", "d"}});
       },
       [](const DirectoryListing& l) { EXPECT_TRUE(l.copies.ok() && l.copies->empty()); }},
      {".incoming as a file lists no copies",
       [](const std::string& ml, const std::string&) { Write(ml + "/.incoming", "x"); }, nullptr},
      {".incoming that cannot be read",
       [](const std::string& ml, const std::string&) {
         WriteTree(ml + "/.incoming/c", {{"f", "c"}});
         WriteTree(ml + "/d", {{"f", "d"}});
         // Execute without read: known names inside can be reached, but the directory cannot be
         // listed.
         fs::permissions(ml + "/.incoming",
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
       },
       nullptr},
      {".incoming that cannot be entered",
       [](const std::string& ml, const std::string&) {
         WriteTree(ml + "/.incoming/c", {{"f", "c"}});
         // The reverse of the row above: the names can be read, but nothing can be looked up under
         // them.
         fs::permissions(ml + "/.incoming",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       nullptr},
      {"an empty data directory", [](const std::string&, const std::string&) {}, nullptr},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    // The listing may run as nobody, who has to get through the temporary directory to reach the
    // data.
    fs::permissions(tmp.path(), fs::perms::all);
    // The blank makes the path of the data directory itself need quoting in every command.
    const std::string ml = tmp.Sub("ml data");
    const std::string outside = tmp.Sub("outside");
    fs::create_directories(ml);
    fs::create_directories(outside);
    row.plant(ml, outside);

    DataConfig config;
    UseDataDirs(config, tmp.Sub("nas"), ml);
    // Both managers come from the same config and the same kind of NAS side, so the ML executor is
    // the only difference.
    auto make = [&](std::unique_ptr<Executor> ml_side) {
      DataManagerParts parts;
      parts.ml = std::move(ml_side);
      parts.nas = std::make_unique<LocalExecutor>();
      parts.close_pause = Duration::zero();
      return NewDataManagerFromParts(config, std::move(parts));
    };
    std::unique_ptr<DataManager> in_process = make(std::make_unique<LocalExecutor>());
    std::unique_ptr<DataManager> commands = make(std::make_unique<ShellOnly>());
    // Declared outside the block below so that the results outlive the switch of user; the error
    // is a placeholder until then.
    Result<DirectoryListing> a = Result<DirectoryListing>(Error("not listed"));
    Result<DirectoryListing> b = a;
    {
      // The scope covers the two listings only, one after the other on an unchanged tree. The own
      // user is back before anything is compared.
      Unprivileged nobody;
      a = in_process->ListDirectory();
      b = commands->ListDirectory();
    }
    // When the outcomes differ, the message shown is that of the side that failed.
    ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b.error().message() : a.error().message());
    if (a.ok()) {
      // Fatal, because the loop uses the index of one list on the other. Comparing by position
      // also requires the same order.
      ASSERT_EQ(a->entries.size(), b->entries.size());
      for (size_t i = 0; i < a->entries.size(); ++i) {
        const DatasetEntry& x = a->entries[i];
        const DatasetEntry& y = b->entries[i];
        EXPECT_EQ(x.info.name, y.info.name);
        EXPECT_EQ(x.info.size_bytes, y.info.size_bytes) << x.info.name;
        EXPECT_EQ(x.info.location, y.info.location);
        EXPECT_EQ(x.has_record, y.has_record);
        EXPECT_EQ(x.judged, y.judged);
      }
      // The copies carry a result of their own, so the entries can be listed while reading
      // .incoming fails.
      ASSERT_EQ(a->copies.ok(), b->copies.ok())
          << (a->copies.ok() ? b->copies.error().message() : a->copies.error().message());
      if (a->copies.ok()) {
        ASSERT_EQ(a->copies->size(), b->copies->size());
        for (size_t i = 0; i < a->copies->size(); ++i) {
          const PartialCopy& x = (*a->copies)[i];
          const PartialCopy& y = (*b->copies)[i];
          EXPECT_EQ(x.name, y.name);
          EXPECT_EQ(x.size_bytes, y.size_bytes) << x.name;
          EXPECT_EQ(x.dir_mtime, y.dir_mtime) << x.name;
          EXPECT_EQ(x.lock_mtime, y.lock_mtime) << x.name;
          EXPECT_EQ(x.last_attempt, y.last_attempt) << x.name;
        }
      } else {
        EXPECT_EQ(a->copies.error().message(), b->copies.error().message());
      }
      // An empty std::function tests false; calling one would throw.
      if (row.check) row.check(*a);
    } else {
      EXPECT_EQ(a.error().message(), b.error().message());
    }
    // The same for the parts on their own.
    {
      // Should an ASSERT below return early, the destructor still brings the user back before the
      // temporary directory is removed.
      Unprivileged nobody;
      Result<std::vector<DatasetEntry>> ea = in_process->ListDatasetEntries();
      Result<std::vector<DatasetEntry>> eb = commands->ListDatasetEntries();
      ASSERT_EQ(ea.ok(), eb.ok());
      if (ea.ok()) {
        ASSERT_EQ(ea->size(), eb->size());
        for (size_t i = 0; i < ea->size(); ++i) {
          EXPECT_EQ((*ea)[i].info.size_bytes, (*eb)[i].info.size_bytes) << (*ea)[i].info.name;
        }
      }
      Result<std::vector<PartialCopy>> ca = in_process->ListPartialCopies();
      Result<std::vector<PartialCopy>> cb = commands->ListPartialCopies();
      ASSERT_EQ(ca.ok(), cb.ok());
      if (ca.ok()) {
        // Only the number is compared here; the fields of each copy were compared above through
        // ListDirectory.
        EXPECT_EQ(ca->size(), cb->size());
      }
    }
    in_process->Close();
    commands->Close();
  }
}

// A data directory that is missing, or a file, fails or lists as the
// command does; one that is a symbolic link to a directory is followed.
TEST(LocalListingTest, TheDataDirectoryItself) {
  // plant gets the path of the data directory, where nothing stands yet, and a second path for a
  // real directory elsewhere.
  struct Case {
    std::string name;
    std::function<void(const std::string& ml, const std::string& real)> plant;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&, const std::string&) {}},
      {"a file", [](const std::string& ml, const std::string&) { Write(ml, "x"); }},
      {"a link to a directory",
       [](const std::string& ml, const std::string& real) {
         // Here the data directory itself is the link and is followed, unlike a linked .incoming
         // inside it.
         WriteTree(real + "/d", {{"f", "d"}});
         WriteTree(real + "/.incoming/c", {{"f", "c"}});
         fs::create_directory_symlink(real, ml);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string ml = tmp.Sub("ml");
    DataConfig config;
    UseDataDirs(config, tmp.Sub("nas"), ml);
    // Clears whatever stands at the path after the config is set up, so that plant can leave it
    // missing or put a file or link there. A path that does not exist is no error for remove_all.
    fs::remove_all(ml);
    c.plant(ml, tmp.Sub("real"));
    auto make = [&](std::unique_ptr<Executor> ml_side) {
      DataManagerParts parts;
      parts.ml = std::move(ml_side);
      parts.nas = std::make_unique<LocalExecutor>();
      parts.close_pause = Duration::zero();
      return NewDataManagerFromParts(config, std::move(parts));
    };
    std::unique_ptr<DataManager> in_process = make(std::make_unique<LocalExecutor>());
    std::unique_ptr<DataManager> commands = make(std::make_unique<ShellOnly>());
    // No switch of user is needed, as no case here depends on permissions.
    Result<DirectoryListing> a = in_process->ListDirectory();
    Result<DirectoryListing> b = commands->ListDirectory();
    ASSERT_EQ(a.ok(), b.ok());
    if (!a.ok()) {
      // A failure has to read the same to the user whichever way the listing was done.
      EXPECT_EQ(a.error().message(), b.error().message());
    } else {
      ASSERT_EQ(a->entries.size(), b->entries.size());
      for (size_t i = 0; i < a->entries.size(); ++i) {
        EXPECT_EQ(a->entries[i].info.name, b->entries[i].info.name);
        EXPECT_EQ(a->entries[i].info.size_bytes, b->entries[i].info.size_bytes);
      }
      // Checked before the sizes are read, since a failed result holds no list.
      ASSERT_TRUE(a->copies.ok() && b->copies.ok());
      EXPECT_EQ(a->copies->size(), b->copies->size());
    }
    in_process->Close();
    commands->Close();
  }
}

}  // namespace
}  // namespace dm::testing
