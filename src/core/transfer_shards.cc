/*
 * Turns one listing of a dataset into work for parallel copies. The output of FileListCommand
 * passes through ParseFileList into a FileList, whose paths ShardFileList groups into
 * NUL-separated lists of similar weight. The two command builders wrap the programs that read such
 * lists from their input: the skeleton runs to its end first, then one copy per shard.
 * DataManager::CopyIntoStaging drives these steps and falls back to a single copy when fewer than
 * two shards come out.
 */
#include "core/transfer_shards.h"

#include <algorithm>
#include <queue>
#include <unordered_map>
#include <utility>

#include "common/shell_quote.h"
#include "core/remote/programs.h"
#include "core/remote_program.h"

namespace dm {

namespace {

// What one file costs a stream beyond its bytes (opening, creating,
// closing, and over rsync its file-list entry), as bytes.
constexpr int64_t kPerFileBytes = int64_t{64} << 10;
// Fewer files than this per stream are not worth another stream.
constexpr size_t kMinFilesPerStream = 16;
// Runs of neighbouring files each stream takes, at most: enough for the
// shards to balance within a sixteenth of one.
constexpr size_t kRunsPerStream = 16;
// Weights are capped here, so that no sum of two overflows.
constexpr int64_t kMaxWeight = INT64_MAX / 4;

}  // namespace

// The top directory is left out by -mindepth 1: its relative path is empty, and ParseFileList
// rejects a record without a path. The escaped \0 is left for find to turn into a NUL.
std::string FileListCommand(std::string_view nas_path) {
  return "cd -- " + shellQuote(nas_path) +
         "/. && find . -mindepth 1 \\( -type d -printf 'd %P\\0' \\) -o -printf '%s %P\\0'";
}

// Empty output is a valid, empty list. After a false return `list` may hold the records read so
// far and must not be used.
bool ParseFileList(std::string_view output, FileList& list) {
  list.files.clear();
  list.dirs.clear();
  size_t pos = 0;
  while (pos < output.size()) {
    const size_t end = output.find('\0', pos);
    // A last record without its NUL means the output was cut short, so a truncated path is not
    // taken for a whole one.
    if (end == std::string_view::npos) return false;
    std::string_view record = output.substr(pos, end - pos);
    pos = end + 1;
    // Only the first space separates, since a path may hold spaces: "12 a b" is 12 bytes at "a b".
    const size_t blank = record.find(' ');
    if (blank == 0 || blank == std::string_view::npos || blank + 1 == record.size()) return false;
    const std::string_view head = record.substr(0, blank), path = record.substr(blank + 1);
    if (head == "d") {
      list.dirs.emplace_back(path);
      continue;
    }
    int64_t bytes = 0;
    for (char c : head) {
      // The limit leaves room for the multiplication by ten and a last digit of 9.
      if (c < '0' || c > '9' || bytes > (INT64_MAX - 9) / 10) return false;
      bytes = bytes * 10 + (c - '0');
    }
    list.files.push_back({bytes, std::string(path)});
  }
  return true;
}

// Weighs the tree, cuts it into units, joins neighbouring units into runs and deals the runs out.
// Until the shards are written, paths are views into `list`, which must stay unchanged meanwhile.
std::vector<std::string> ShardFileList(const FileList& list, size_t streams) {
  const std::vector<ListedFile>& files = list.files;
  // With 40 files and 8 streams this gives 40 / 16 + 1 = 3 shards; zero streams still gives 1.
  const size_t n = std::max<size_t>(
      1, std::min(streams, files.size() / kMinFilesPerStream + (files.empty() ? 0 : 1)));
  auto add = [](int64_t a, int64_t b) { return std::min(a + b, kMaxWeight); };
  auto parent = [](std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };

  // Each directory's tree weight, and each directory's entries ("" the top).
  struct Entry {
    std::string_view path;
    int64_t weight = 0;
    bool dir = false;
  };
  std::unordered_map<std::string_view, int64_t> tree;
  // Seeded with zero so that an empty directory, which no file below would add, still becomes an
  // entry.
  for (const std::string& d : list.dirs) tree.emplace(d, 0);
  std::unordered_map<std::string_view, std::vector<Entry>> entries;
  int64_t total = 0;
  for (const ListedFile& f : files) {
    const int64_t w = add(std::min(f.bytes, kMaxWeight), kPerFileBytes);
    total = add(total, w);
    entries[parent(f.path)].push_back({f.path, w, false});
    // A file "a/b/c" adds its weight to "a/b" and then to "a"; the top has no tree entry, its
    // weight being `total`.
    for (std::string_view up = parent(f.path); !up.empty(); up = parent(up)) {
      int64_t& t = tree[up];
      t = add(t, w);
    }
  }
  // Has to wait until all files are counted, because an Entry keeps a copy of the weight.
  for (const auto& [d, w] : tree) entries[parent(d)].push_back({d, w, true});

  // The entries the shards list: from the top down, a directory whole when
  // it weighs at most a run, else its own entries.
  const int64_t run_cap =
      std::max<int64_t>(kPerFileBytes, total / static_cast<int64_t>(n * kRunsPerStream));
  std::vector<Entry> units;
  std::vector<std::string_view> split = {std::string_view()};
  while (!split.empty()) {
    const std::string_view dir = split.back();
    split.pop_back();
    auto it = entries.find(dir);
    if (it == entries.end()) continue;
    for (const Entry& e : it->second) {
      // For 4 shards and a total weight of 16 GiB the cap is 256 MiB: a directory of 200 MiB stays
      // whole, one of 300 MiB is opened. A file above the cap stays a unit, as it cannot be split.
      if (e.dir && e.weight > run_cap) {
        split.push_back(e.path);
      } else {
        units.push_back(e);
      }
    }
  }
  // Puts neighbours side by side for the runs and removes the hash maps' arbitrary order.
  std::sort(units.begin(), units.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  struct Run {
    size_t first = 0, end = 0;
    int64_t weight = 0;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < units.size(); ++i) {
    // With a cap of 100, weights 60, 30 and 20 make the runs 60 + 30 and 20. A unit above the cap
    // gets a run to itself.
    if (runs.empty() || runs.back().weight + units[i].weight > run_cap) runs.push_back({i, i, 0});
    runs.back().end = i + 1;
    runs.back().weight = add(runs.back().weight, units[i].weight);
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.weight > b.weight; });
  // The lightest shard takes the next run: (weight, shard) in a min-heap.
  using Load = std::pair<int64_t, size_t>;
  std::priority_queue<Load, std::vector<Load>, std::greater<>> lightest;
  for (size_t k = 0; k < n; ++k) lightest.push({0, k});
  // Points into `runs`, which must not grow or be reordered from here on.
  std::vector<std::vector<const Run*>> members(n);
  for (const Run& run : runs) {
    // Equal loads go to the lower shard number. Runs of 5, 4, 3 and 3 on two shards end as 5 + 3
    // and 4 + 3.
    Load load = lightest.top();
    lightest.pop();
    members[load.second].push_back(&run);
    load.first = add(load.first, run.weight);
    lightest.push(load);
  }
  std::vector<std::string> shards;
  for (std::vector<const Run*>& m : members) {
    if (m.empty()) continue;
    // Units are sorted by path, so ordering runs by their first index restores path order within
    // the shard.
    std::sort(m.begin(), m.end(), [](const Run* a, const Run* b) { return a->first < b->first; });
    std::string shard;
    for (const Run* run : m) {
      for (size_t i = run->first; i < run->end; ++i) {
        shard += units[i].path;
        shard += '\0';
      }
    }
    shards.push_back(std::move(shard));
  }
  return shards;
}

namespace {

// The values the stream programs share (remote/stream_skeleton.sh and
// remote/stream_copy.sh).
struct StreamValues {
  std::string copy_tool, source_dir, nas_port;
  // The port stays empty for cp and for port 22, so the program receives a value only when it
  // differs from ssh's default.
  explicit StreamValues(const TransferPlan& plan)
      : copy_tool(UsesRsync(plan) ? "rsync" : "cp"),
        source_dir(UsesRsync(plan)
                       ? plan.nas_user + "@" + plan.nas_host + ":" + plan.nas_path + "/"
                       : plan.nas_path),
        nas_port(UsesRsync(plan) && plan.nas_port != 22 ? std::to_string(plan.nas_port) : "") {}
};

}  // namespace

std::string StreamSkeletonCommand(const TransferPlan& plan, size_t dirs_bytes) {
  // ProgramValue holds only views, so `v` must outlive the RemoteProgram call.
  const StreamValues v(plan);
  return RemoteProgram({{"copy_tool", v.copy_tool},
                        {"source_dir", v.source_dir},
                        {"staging_dir", plan.staging},
                        {"nas_port", v.nas_port},
                        {"dirs_bytes", std::to_string(dirs_bytes)}},
                       {remote::kStreamSkeletonProgram});
}

// `shard_bytes` must be the exact size of the input sent along, so the caller takes it before
// moving the shard away.
std::string StreamCopyCommand(const TransferPlan& plan, size_t shard_bytes) {
  const StreamValues v(plan);
  return RemoteProgram({{"copy_tool", v.copy_tool},
                        {"source_dir", v.source_dir},
                        {"staging_dir", plan.staging},
                        {"nas_port", v.nas_port},
                        {"compress", plan.compress ? "yes" : "no"},
                        {"shard_bytes", std::to_string(shard_bytes)}},
                       {remote::kStreamCopyProgram});
}

}  // namespace dm
