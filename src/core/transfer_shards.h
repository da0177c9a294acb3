// A dataset copied by several streams at once: the NAS copy's file list is
// read once, split into shards balanced by bytes and by count, and each
// shard is copied by its own cp or rsync into the one staging directory,
// after a first command that makes the directories (and, for rsync,
// removes what the NAS copy lacks). Staging, the lock, the verification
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
// server): every entry under "<nas_path>/." but directories, one record
// "<bytes> <path>\0" each, the path relative and of any bytes but NUL.
// Fails when the tree cannot be entered.
std::string FileListCommand(std::string_view nas_path);

struct ListedFile {
  int64_t bytes = 0;
  std::string path;
};
// Reads FileListCommand's output; false when a record is malformed.
bool ParseFileList(std::string_view output, std::vector<ListedFile>& files);

// Splits `files` into at most `streams` shards (fewer for few files), each
// a NUL-separated list of paths, balanced by bytes plus a fixed cost per
// file: the largest files first, each onto the lightest shard; within a
// shard the paths are in byte order. Every file is in exactly one shard;
// no shard is empty.
std::vector<std::string> ShardFileList(std::vector<ListedFile> files, size_t streams);

// The first command of a streamed copy (remote/stream_skeleton.sh), on the
// ML server, bound to the caller: it makes every directory of the NAS copy in staging; for rsync
// it first removes from staging what the NAS copy lacks, as --delete
// does for the single copy.
std::string StreamSkeletonCommand(const TransferPlan& plan);

// One stream (remote/stream_copy.sh), on the ML server, bound to the
// caller: it reads its shard
// (`shard_bytes` bytes, NUL-separated paths) from the held input
// (ExecOptions::input with hold_input), then copies those paths from the
// NAS copy into staging with rsync --files-from (flags as the single
// copy's, without --progress and --delete) or cp -R --parents.
std::string StreamCopyCommand(const TransferPlan& plan, size_t shard_bytes);

}  // namespace dm
