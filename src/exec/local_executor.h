// LocalExecutor runs commands through the local shell (`sh -c`) and answers
// file questions from the local file system: the executor for a side that
// has no SSH host configured.
#pragma once

#include <string>
#include <string_view>

#include "exec/executor.h"

namespace dm {

class LocalExecutor final : public Executor {
 public:
  // Commands run in `base_path`, or in the current directory when empty.
  explicit LocalExecutor(std::string base_path = "");

  // The child runs in its own process group; when `ctx` ends before it
  // exits, the whole group is killed with SIGKILL and the failure
  // ("signal: killed") carries the context's end reason as its cause.
  // Standard input is /dev/null, or with hold_input a pipe whose write end
  // only this process holds; standard output and error are combined.
  CommandResult ExecContext(const Context& ctx, std::string_view command,
                            const ExecOptions& options = {}) override;

  // True when stat (following links) succeeds.
  bool FileExists(std::string_view path) override;
  // Sums the sizes of the path and everything beneath it, walking in
  // lexical order without following links; the first failure stops the
  // walk and comes back with the sum so far.
  SizeResult GetFileSize(std::string_view path) override;
  Status Close() override { return OkStatus(); }

  bool IsLocal() const override { return true; }
  const std::string& host() const override { return host_; }
  const std::string& base_path() const { return base_path_; }

 private:
  std::string base_path_;
  std::string host_;
};

}  // namespace dm
