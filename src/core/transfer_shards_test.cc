#include "core/transfer_shards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>

namespace dm {
namespace {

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
    output += std::to_string(i * 1000) + " " + names[i] + '\0';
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
  for (const std::string& bad : {std::string("12 cut short"), "x12 name" + nul, "12" + nul,
                                 " name" + nul, "12 " + nul, "99999999999999999999 big" + nul,
                                 "d " + nul, "dd name" + nul}) {
    EXPECT_FALSE(ParseFileList(bad, list)) << bad;
  }
}

TEST(TransferShardsTest, EmptyDirsAreTheDirectoriesNothingIsUnder) {
  FileList list;
  list.dirs = {"a", "a/b", "a/b c", "e", "e/f", "g h", "line\nbreak", "x"};
  list.files = {{1, "a/b/file"}, {2, "line\nbreak/f"}, {3, "x y"}, {4, "a/b c2"}};
  std::vector<std::string> got;
  for (const ListedFile& f : EmptyDirs(list)) {
    EXPECT_EQ(f.bytes, 0) << f.path;
    got.push_back(f.path);
  }
  // "a/b c" holds nothing ("a/b c2" is its sibling), "e" holds "e/f", "x"
  // nothing ("x y" is beside it).
  EXPECT_EQ(got, (std::vector<std::string>{"a/b c", "e/f", "g h", "x"}));
}

TEST(TransferShardsTest, ShardsCoverEveryFileOnceAndBalance) {
  std::mt19937 rng(7);
  struct Case {
    const char* label;
    size_t files, streams;
    size_t want_shards;
  };
  const Case cases[] = {
      {"one file", 1, 4, 1},         {"few files", 20, 4, 2},    {"many small", 5000, 4, 4},
      {"eight streams", 5000, 8, 8}, {"one stream", 5000, 1, 1}, {"none", 0, 4, 0},
  };
  for (const Case& c : cases) {
    std::vector<ListedFile> files;
    std::map<std::string, int64_t> want;
    for (size_t i = 0; i < c.files; ++i) {
      // Mostly small files, a few large ones, one huge.
      int64_t bytes =
          i == 0 ? int64_t{1} << 30 : (rng() % 50 == 0 ? rng() % (64 << 20) : rng() % 8192);
      std::string path = "d" + std::to_string(i % 17) + "/f " + std::to_string(i);
      files.push_back({bytes, path});
      want[path] = bytes;
    }
    std::vector<std::string> shards = ShardFileList(files, c.streams);
    ASSERT_EQ(shards.size(), c.want_shards) << c.label;
    std::map<std::string, int64_t> seen;
    std::vector<int64_t> weights;
    for (const std::string& shard : shards) {
      std::vector<std::string> paths = Paths(shard);
      EXPECT_FALSE(paths.empty()) << c.label;
      EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << c.label;
      int64_t w = 0;
      for (const std::string& p : paths) {
        EXPECT_EQ(seen.count(p), 0u) << c.label << ": " << p << " in two shards";
        seen[p] = want[p];
        w += want[p] + (int64_t{64} << 10);
      }
      weights.push_back(w);
    }
    EXPECT_EQ(seen, want) << c.label;
    if (c.files > 1000 && c.streams > 1) {
      // Without the one huge file, the lightest and heaviest shards differ
      // by at most the largest other file.
      std::sort(weights.begin(), weights.end());
      const int64_t others_max = 64 << 20;
      EXPECT_LE(weights[weights.size() - 2] - weights.front(), others_max + (64 << 10)) << c.label;
    }
  }
}

// Equal small files, 100 to a directory: each directory's files go to a
// few streams, not to every one (creations in one directory wait on each
// other), and the shards still balance.
TEST(TransferShardsTest, NeighbouringFilesShareAStream) {
  std::vector<ListedFile> files;
  for (int d = 0; d < 50; ++d) {
    for (int f = 0; f < 100; ++f) {
      files.push_back({4096, "d" + std::to_string(d) + "/f" + std::to_string(f)});
    }
  }
  const std::vector<std::string> shards = ShardFileList(files, 8);
  ASSERT_EQ(shards.size(), 8u);
  std::map<std::string, std::set<size_t>> streams_of_dir;
  size_t fewest = SIZE_MAX, most = 0;
  for (size_t k = 0; k < shards.size(); ++k) {
    const std::vector<std::string> paths = Paths(shards[k]);
    fewest = std::min(fewest, paths.size());
    most = std::max(most, paths.size());
    for (const std::string& p : paths) streams_of_dir[p.substr(0, p.find('/'))].insert(k);
  }
  for (const auto& [dir, streams] : streams_of_dir) {
    EXPECT_LE(streams.size(), 4u) << dir;
  }
  EXPECT_LE(most - fewest, 5000u / (8 * 16) + 1);
}

}  // namespace
}  // namespace dm
