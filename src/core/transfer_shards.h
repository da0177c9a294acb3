// A dataset copied by several streams at once: the NAS copy's file list is
// read once, split into shards balanced by bytes and by count, and each
// shard is copied by its own cp or rsync into the one staging directory,
// after a first command that makes the directories from the list (and,
// for rsync into a staging directory an earlier attempt left, removes
// what the NAS copy lacks). Staging, the lock, the verification
// and the rename stay the single copy's. Pure functions: safe anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"

namespace dm {

// A dataset below this size is copied by one stream (the single command).
inline constexpr int64_t kMinStreamedBytes = int64_t{64} << 20;
// The file list of a dataset is read whole up to this size; a longer one
// is copied by one stream.
inline constexpr size_t kMaxFileListBytes = size_t{256} << 20;

// Run where the copy reads the NAS copy (the NAS for rsync, else the ML
// server): every entry under "<nas_path>/.", one record each, the path
// relative and of any bytes but NUL: "<bytes> <path>\0" for an entry but
// a directory, "d <path>\0" for a directory. Fails when the tree cannot be
// entered.
std::string FileListCommand(std::string_view nas_path);

struct ListedFile {
  int64_t bytes = 0;
  std::string path;
};
struct FileList {
  std::vector<ListedFile> files;  // every entry but the directories
  std::vector<std::string> dirs;  // every directory, parents before children
};
// Reads FileListCommand's output; false when a record is malformed.
bool ParseFileList(std::string_view output, FileList& list);

// Splits the entries of `list` into at most `streams` shards (fewer for
// few files), each a NUL-separated list of paths that its stream copies,
// a directory with all it holds (rsync -r, cp -R). A directory whose tree
// weighs at most a sixteenth of a stream's share (bytes plus a fixed cost
// per file) is one entry, so that rsync recurses into it rather than
// being handed its files one by one, which costs it more per file; a
// heavier one is split into its own entries, down to single files, an
// empty directory among them an entry of its own. Neighbouring entries
// go to one stream in runs of at most that weight (a directory's files
// mostly to one stream, which creates them under one directory lock
// instead of eight contending for it), the heaviest runs first, each
// onto the lightest shard; within a shard the paths are in byte order.
// Every file is under exactly one entry of one shard, and every directory
// under at most one: a split directory under none, its attributes set by
// the streams that copy what it holds (rsync's implied directories). No
// shard is empty.
std::vector<std::string> ShardFileList(const FileList& list, size_t streams);

// The first command of a streamed copy (remote/stream_skeleton.sh), on the
// ML server, bound to the caller: it reads the directory list (`dirs_bytes`
// bytes, NUL-separated paths) from the held input and makes every
// directory in staging, with no round trip to the NAS. For rsync, when
// staging holds an earlier attempt's files (or a directory cannot be made
// there), it also asks the NAS: an rsync makes the directories when mkdir
// could not, and one removes from staging what the NAS copy lacks, as
// --delete does for the single copy.
std::string StreamSkeletonCommand(const TransferPlan& plan, size_t dirs_bytes);

// One stream (remote/stream_copy.sh), on the ML server, bound to the
// caller: it reads its shard
// (`shard_bytes` bytes, NUL-separated paths) from the held input
// (ExecOptions::input with hold_input), then copies those paths from the
// NAS copy into staging with rsync -r --files-from (flags as the single
// copy's, without --progress and --delete; a listed directory whole) or
// cp -R --parents.
std::string StreamCopyCommand(const TransferPlan& plan, size_t shard_bytes);

}  // namespace dm
