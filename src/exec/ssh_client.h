// SSHClient runs shell commands on one remote host over a single SSH
// connection (libssh), with every command on its own channel. NewSSHClient
// makes one, or a LocalExecutor when no host or key is configured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exec/executor.h"

namespace dm {

class SshConnection;

// Host-key algorithms asked for, most preferred first.
inline constexpr const char* kHostKeyAlgorithms =
    "ssh-rsa,rsa-sha2-256,rsa-sha2-512,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
    "ecdsa-sha2-nistp521";

// With an empty `host` or `keyPath`: a local executor, and nothing is read,
// dialled or logged. Otherwise: reads and parses the key (an encrypted key
// falls back to the first identity of the SSH agent), checks the known_hosts
// file (`knownHostsPath`, or ~/.ssh/known_hosts when empty) before dialling
// (a missing file's error ends with the ssh-keyscan line that fills it),
// dials "host:port" with a 10 s limit on the TCP connect only, verifies the
// host key and authenticates as `user` with that one key.
Result<std::unique_ptr<Executor>> NewSSHClient(std::string host, std::string user,
                                               std::string keyPath, int64_t port,
                                               std::string knownHostsPath);

class SSHClient final : public Executor {
 public:
  ~SSHClient() override;

  // On its own channel; combined stdout and stderr, a non-zero exit is an
  // error. When `ctx` ends first: "TERM", 5 s grace, forced close, 5 s
  // more (see SshConnection::Run).
  CommandResult ExecContext(const Context& ctx, std::string_view command,
                            const ExecOptions& options = {}) override;
  // `test -e <path> && echo exists`; every failure is false.
  bool FileExists(std::string_view path) override;
  // `du -sb <path> | cut -f1`, read as a decimal number.
  SizeResult GetFileSize(std::string_view path) override;
  Status Close() override;

  bool IsLocal() const override { return false; }
  const std::string& host() const override { return host_; }

 private:
  friend Result<std::unique_ptr<Executor>> NewSSHClient(std::string, std::string, std::string,
                                                        int64_t, std::string);
  SSHClient(std::string host, std::unique_ptr<SshConnection> connection);

  std::string host_;
  std::unique_ptr<SshConnection> connection_;
};

// The remote command lines, with `path` as one shell-quoted word.
std::string FileExistsCommand(std::string_view path);
std::string FileSizeCommand(std::string_view path);
// Reads the decimal number at the start of the trimmed output; otherwise
// "failed to parse file size from output %q: %w" with the output as given.
SizeResult ParseFileSizeOutput(const std::string& output);

// A configured key or known_hosts path after ExpandPath; a "~" that is left
// because the home directory is unknown is dropped and the rest joined onto
// the (empty) home, so "~/k" becomes "/k".
std::string ExpandSSHPath(std::string_view path);

}  // namespace dm
