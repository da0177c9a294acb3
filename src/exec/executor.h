// Executor is the seam through which the program runs shell commands and
// inspects files on one host: the ML server or the NAS. Two implementations
// exist: SSHClient runs everything on a remote host over one SSH connection;
// LocalExecutor runs it through the local shell and file system. Every
// operation may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"

namespace dm {

// Output past the cap keeps its head and tail with a marker between; 64 MiB
// holds `ls -1` of far more than 100,000 dataset names whole.
inline constexpr size_t kDefaultOutputCap = size_t{64} << 20;

struct ExecOptions {
  size_t output_cap = kDefaultOutputCap;
  // Called with each piece of output as it arrives, on a thread of the
  // executor's own; it must return quickly and not call into the executor.
  // The pieces are also part of the result's output.
  std::function<void(std::string_view)> on_output;
  // Standard input stays open, never written, until the call ends: the
  // command exits, `ctx` ends, the connection drops or this process dies.
  // Then it reaches end of file, so a command that reads it can tie its
  // life to its caller's. Otherwise standard input is empty.
  bool hold_input = false;
  // Written to standard input first; then the input ends, or with
  // hold_input stays open as above. The command should read all of it.
  std::string input;
};

// A command's combined standard output and standard error, and its failure
// (non-zero exit, death by signal, transport error, cancellation) or none.
struct CommandResult {
  std::string output;
  Status status;
  bool ok() const { return status.ok(); }
};

// A size in bytes and the failure that stopped the measurement, if any
// (a local walk returns the partial sum with its first failure).
struct SizeResult {
  int64_t bytes = 0;
  Status status;
  bool ok() const { return status.ok(); }
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `command` with `sh -c` semantics. When `ctx` ends first, the command
  // is stopped and the result says so.
  virtual CommandResult ExecContext(const Context& ctx, std::string_view command,
                                    const ExecOptions& options = {}) = 0;
  // ExecContext with a context that never ends.
  CommandResult Exec(std::string_view command) {
    return ExecContext(Context::Background(), command);
  }

  virtual bool FileExists(std::string_view path) = 0;
  virtual SizeResult GetFileSize(std::string_view path) = 0;
  virtual Status Close() = 0;

  // True for the local implementation.
  virtual bool IsLocal() const = 0;
  // The host name; empty for the local implementation.
  virtual const std::string& host() const = 0;
};

}  // namespace dm
