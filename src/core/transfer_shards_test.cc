/*
 * These tests cover two steps: parsing a NUL-separated listing into files and directories, and
 * dividing such a list into shards for parallel streams. Paths splits a shard back into its
 * entries, Cover counts for each listed path how many entries are that path or an ancestor of it,
 * and ExpectCovered turns the counts into expectations. The shard tests build a FileList by hand,
 * shard it and send the result down this chain before they look at balance or grouping.
 */
#include "core/transfer_shards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>

namespace dm {
namespace {

// Cuts at NUL alone, so blanks and line breaks stay part of a name. Text after the last NUL fails
// the test and is dropped: "a", NUL, "b" gives just "a". An empty shard gives an empty list.
std::vector<std::string> Paths(const std::string& shard) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < shard.size();) {
    size_t end = shard.find('\0', pos);
    EXPECT_NE(end, std::string::npos) << "a shard ends with NUL";
    if (end == std::string::npos) break;
    out.push_back(shard.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST(TransferShardsTest, FileListRecordsKeepAnyName) {
  const std::string names[] = {"plain", "with blank",  "it's \"quoted\"", "line\nbreak",
                               "-dash", "sub/dir/--x", " lead",           "tab\there", "d"};
  std::string output;
  for (size_t i = 0; i < std::size(names); ++i) {
    // A file record is its size, one blank and its path. Sizes step by 1000, so a record that
    // lands in the wrong place shows up as a wrong size too.
    output += std::to_string(i * 1000) + " " + names[i] + '\0';
    // A directory record has "d" in place of the size. The blank in "/d x" and the file named "d"
    // show that only the first blank separates: "8000 d" is a file, "d d/d x" a directory.
    output += "d " + names[i] + "/d x" + '\0';
  }
  FileList list;
  ASSERT_TRUE(ParseFileList(output, list));
  ASSERT_EQ(list.files.size(), std::size(names));
  ASSERT_EQ(list.dirs.size(), std::size(names));
  for (size_t i = 0; i < list.files.size(); ++i) {
    EXPECT_EQ(list.files[i].path, names[i]);
    EXPECT_EQ(list.files[i].bytes, static_cast<int64_t>(i * 1000));
    EXPECT_EQ(list.dirs[i], names[i] + "/d x");
  }
  const std::string nul(1, '\0');
  // In order: no closing NUL, a size that is not a number, no name at all, no size, an empty name,
  // a size beyond int64_t, a directory without a name, and a type word longer than "d".
  for (const std::string& bad : {std::string("12 cut short"), "x12 name" + nul, "12" + nul,
                                 " name" + nul, "12 " + nul, "99999999999999999999 big" + nul,
                                 "d " + nul, "dd name" + nul}) {
    EXPECT_FALSE(ParseFileList(bad, list)) << bad;
  }
}

// How many shard entries each path of `list` is under (itself or an
// ancestor), and the entries' own paths.
struct Coverage {
  std::map<std::string, int> under;
  std::set<std::string> entries;
};
Coverage Cover(const std::vector<std::string>& shards, const FileList& list) {
  Coverage c;
  for (const std::string& shard : shards) {
    for (const std::string& e : Paths(shard)) c.entries.insert(e);
  }
  // Climbs from the path to its topmost directory and adds one for each step that is an entry.
  // With "heavy/light" as an entry, "heavy/light/one" misses, "heavy/light" hits and "heavy"
  // misses, so the count is 1.
  auto count = [&](const std::string& path) {
    int n = 0;
    for (std::string p = path;;) {
      n += static_cast<int>(c.entries.count(p));
      const size_t slash = p.rfind('/');
      if (slash == std::string::npos) break;
      p.resize(slash);
    }
    c.under[path] = n;
  };
  for (const ListedFile& f : list.files) count(f.path);
  for (const std::string& d : list.dirs) count(d);
  return c;
}

// Every file under exactly one entry; every directory under at most one,
// and one under none holds entries (its attributes come with theirs).
void ExpectCovered(const Coverage& c, const FileList& list, const std::string& label) {
  for (const ListedFile& f : list.files) EXPECT_EQ(c.under.at(f.path), 1) << label << ": " << f.path;
  for (const std::string& d : list.dirs) {
    EXPECT_LE(c.under.at(d), 1) << label << ": " << d;
    if (c.under.at(d) == 0) {
      // The set is sorted, so if any entry lies under d, the first one not below "d/" does. For
      // "heavy" the search starts at "heavy/" and meets "heavy/empty". An empty directory that no
      // entry covers fails here, since nothing would carry it.
      const auto next = c.entries.lower_bound(d + "/");
      EXPECT_TRUE(next != c.entries.end() && next->rfind(d + "/", 0) == 0) << label << ": " << d;
    }
  }
}

// A light directory goes whole; a heavy one is split into its entries, an
// empty directory among them; nothing is listed twice.
TEST(TransferShardsTest, LightTreesGoWholeHeavyOnesSplit) {
  FileList list;
  list.dirs = {"heavy", "heavy/empty", "heavy/light", "light", "light/deeper", "line\nbreak"};
  // 201 of the 205 files end up under "heavy", so four shards cannot balance while it stays whole.
  for (int i = 0; i < 200; ++i) list.files.push_back({4096, "heavy/f" + std::to_string(i)});
  list.files.push_back({100, "heavy/light/one"});
  list.files.push_back({100, "light/deeper/two"});
  list.files.push_back({100, "light/three"});
  list.files.push_back({100, "line\nbreak/four"});
  list.files.push_back({100, "top"});
  const std::vector<std::string> shards = ShardFileList(list, 4);
  ASSERT_EQ(shards.size(), 4u);
  const Coverage c = Cover(shards, list);
  ExpectCovered(c, list, "light and heavy");
  for (const char* whole : {"light", "heavy/light", "heavy/empty", "line\nbreak", "top"}) {
    EXPECT_EQ(c.entries.count(whole), 1u) << whole;
  }
  // The parent that was split and the contents of directories that went whole: an entry for one of
  // these would cover some path a second time.
  for (const char* never : {"heavy", "light/three", "light/deeper", "heavy/light/one"}) {
    EXPECT_EQ(c.entries.count(never), 0u) << never;
  }
}

TEST(TransferShardsTest, ShardsCoverEveryFileOnceAndBalance) {
  // The fixed seed gives the same sizes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  struct Case {
    const char* label;
    size_t files, streams;
    size_t want_shards;
  };
  // A short list gets fewer shards than streams: 20 files on 4 streams make 2, one file makes 1,
  // and no files make none rather than an empty shard.
  const Case cases[] = {
      {"one file", 1, 4, 1},         {"few files", 20, 4, 2},    {"many small", 5000, 4, 4},
      {"eight streams", 5000, 8, 8}, {"one stream", 5000, 1, 1}, {"none", 0, 4, 0},
  };
  for (const Case& c : cases) {
    FileList list;
    std::map<std::string, int64_t> bytes_of;
    for (size_t i = 0; i < c.files; ++i) {
      // Mostly small files, a few large ones, one huge.
      int64_t bytes =
          i == 0 ? int64_t{1} << 30 : (rng() % 50 == 0 ? rng() % (64 << 20) : rng() % 8192);
      // File 20 becomes "d3/f 20", since 20 % 17 is 3; the blank again checks that names are not
      // split.
      std::string path = "d" + std::to_string(i % 17) + "/f " + std::to_string(i);
      list.files.push_back({bytes, path});
      bytes_of[path] = bytes;
    }
    // Lists only directories that hold a file: with one file that is "d0" alone.
    for (size_t d = 0; d < std::min<size_t>(c.files, 17); ++d) {
      list.dirs.push_back("d" + std::to_string(d));
    }
    std::vector<std::string> shards = ShardFileList(list, c.streams);
    ASSERT_EQ(shards.size(), c.want_shards) << c.label;
    ExpectCovered(Cover(shards, list), list, c.label);
    std::vector<int64_t> weights;
    for (const std::string& shard : shards) {
      std::vector<std::string> paths = Paths(shard);
      EXPECT_FALSE(paths.empty()) << c.label;
      EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << c.label;
      const std::set<std::string> entries(paths.begin(), paths.end());
      int64_t w = 0;
      for (const auto& [path, bytes] : bytes_of) {
        // A file belongs to the shard that names it or its directory. Paths here are one level
        // deep, so these two lookups are enough.
        if (entries.count(path) || entries.count(path.substr(0, path.find('/')))) {
          // Each file counts 64 KiB on top of its bytes, so many tiny files weigh something by
          // their number: a 100-byte file counts 65,636.
          w += bytes + (int64_t{64} << 10);
        }
      }
      weights.push_back(w);
    }
    if (c.files > 1000 && c.streams > 1) {
      // Without the one huge file, the lightest and heaviest shards differ
      // by at most the largest other file.
      std::sort(weights.begin(), weights.end());
      const int64_t others_max = 64 << 20;
      // Random sizes stay below 64 MiB, and the added 64 KiB is the allowance such a file carries
      // in its weight.
      EXPECT_LE(weights[weights.size() - 2] - weights.front(), others_max + (64 << 10)) << c.label;
    }
  }
}

// Equal small files, 100 to a directory, too heavy to go whole: each
// directory's files go to a few streams, not to every one (creations in
// one directory wait on each other), and the shards still balance.
TEST(TransferShardsTest, NeighbouringFilesShareAStream) {
  FileList list;
  for (int d = 0; d < 50; ++d) {
    list.dirs.push_back("d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) {
      list.files.push_back({4096, "d" + std::to_string(d) + "/f" + std::to_string(f)});
    }
  }
  const std::vector<std::string> shards = ShardFileList(list, 8);
  ASSERT_EQ(shards.size(), 8u);
  ExpectCovered(Cover(shards, list), list, "neighbours");
  std::map<std::string, std::set<size_t>> streams_of_dir;
  size_t fewest = SIZE_MAX, most = 0;
  for (size_t k = 0; k < shards.size(); ++k) {
    const std::vector<std::string> paths = Paths(shards[k]);
    fewest = std::min(fewest, paths.size());
    most = std::max(most, paths.size());
    // An entry for a whole directory has no slash; find then returns npos and substr keeps the
    // full name, so both kinds of entry count for the same directory.
    for (const std::string& p : paths) streams_of_dir[p.substr(0, p.find('/'))].insert(k);
  }
  for (const auto& [dir, streams] : streams_of_dir) {
    EXPECT_LE(streams.size(), 4u) << dir;
  }
  // Files are equal, so entry counts stand in for weight. 5000 / 128 is 39 in whole numbers, so
  // the fullest and emptiest shards may differ by 40 entries around a mean of 625.
  EXPECT_LE(most - fewest, 5000u / (8 * 16) + 1);
}

}  // namespace
}  // namespace dm
