// A real OpenSSH server and agent for integration tests.
//
// SshdServer starts `/usr/sbin/sshd -D -e -f <own config>` on a free
// 127.0.0.1 port under its own temporary directory, with generated host and
// user keys, an authorized_keys file and matching known_hosts files (plain
// and hashed). It stops the server by its own PID when destroyed. Several
// servers may run at once, each with its own keys, for example an "ML
// server" whose rsync reaches a "NAS" server:
//
//   auto nas = SshdServer::Start();
//   SshdOptions ml_opts;
//   ml_opts.extra_config = {"SetEnv \"RSYNC_RSH=" + (*nas)->ssh_command() + "\""};
//   auto ml = SshdServer::Start(ml_opts);
//   if (!ml.ok()) GTEST_SKIP() << ml.error().message();
//   NewSSHClient("127.0.0.1", (*ml)->user(), (*ml)->ed25519_key(),
//                (*ml)->port(), (*ml)->known_hosts());
//
// For the ML server's rsync to reach the NAS, pass
//   "SetEnv \"RSYNC_RSH=" + nas->ssh_command() + "\""
// in the ML server's extra_config, and when the ML login user is not root
// call nas->ChownKeysTo(ml_user) so that user's ssh can read the NAS key.
//
// The user keys are all listed in authorized_keys except unauthorized_key():
//   ed25519_key()        OpenSSH format, no passphrase
//   rsa_pem_key()        RSA in PEM format, no passphrase
//   encrypted_key()      ed25519, OpenSSH format, passphrase kKeyPassphrase
//   encrypted_pem_key()  RSA in PEM format, passphrase kKeyPassphrase
//   unauthorized_key()   ed25519, no passphrase, refused by the server
//
// The login user is root by default; `SshdOptions::user` picks another
// existing account (see TestUserName). OpenSSH delivers signal requests only
// to non-root sessions, so cancellation tests log in as the test user.
//
// SshAgent runs `ssh-agent -D` on its own socket for agent cases.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace dm {

inline constexpr const char* kKeyPassphrase = "fixture-secret";

struct SshdOptions {
  // The account that logs in with the fixture's keys.
  std::string user = "root";
  // Host key types, in the order sshd is given them: "ed25519", "rsa",
  // "ecdsa".
  std::vector<std::string> host_key_types = {"ed25519"};
  // Extra sshd_config lines (for example "SetEnv NAME=value"). They come
  // before the fixture's own settings and so override them; a "Match"
  // line and everything after it go at the end.
  std::vector<std::string> extra_config;
  // When not empty, sshd runs in this network namespace (through `ip netns
  // exec`), listening on `listen_address`:`port`; the port must then be
  // given (a fresh namespace has every port free).
  std::string netns;
  std::string listen_address = "127.0.0.1";
  int port = 0;
  // False: only ed25519_key() is made (and authorized), which saves the
  // RSA key generation where many servers start.
  bool all_user_keys = true;
};

class SshdServer {
 public:
  // Generates keys and config, starts sshd and waits until it accepts
  // connections. Fails when sshd cannot be started or the user is unknown.
  static Result<std::unique_ptr<SshdServer>> Start(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  // The server's temporary directory (mode 0755), removed on destruction.
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  std::string ed25519_key() const { return dir_ + "/id_ed25519"; }
  std::string rsa_pem_key() const { return dir_ + "/id_rsa_pem"; }
  std::string encrypted_key() const { return dir_ + "/id_ed25519_enc"; }
  std::string encrypted_pem_key() const { return dir_ + "/id_rsa_pem_enc"; }
  std::string unauthorized_key() const { return dir_ + "/id_unauthorized"; }

  // "[<listen address>]:<port> <key>" for every host key, and the same hashed.
  std::string known_hosts() const { return dir_ + "/known_hosts"; }
  std::string hashed_known_hosts() const { return dir_ + "/known_hosts_hashed"; }
  // The public host keys as "<type> <base64>", one per host key type.
  const std::vector<std::string>& host_public_keys() const { return host_keys_; }
  // The first of them.
  const std::string& host_public_key() const { return host_keys_.front(); }

  // An OpenSSH client command line (without destination and command) that
  // reaches this server with ed25519_key() and known_hosts() only, for
  // example as RSYNC_RSH on another server:
  //   "ssh -F /dev/null -i <key> -p <port> -o UserKnownHostsFile=<file>
  //    -o StrictHostKeyChecking=yes -o BatchMode=yes"
  // sshd_config takes it as `SetEnv "RSYNC_RSH=<command>"`.
  std::string ssh_command() const;
  // The same without "-p <port>": a client configuration that leaves the
  // port to whoever runs it.
  std::string ssh_command_without_port() const;

  // Hands the user keys and known_hosts files to `account`, so that its
  // own OpenSSH client accepts and reads them (it refuses private keys that
  // others can read). This process keeps reading them as root.
  Status ChownKeysTo(const std::string& account);

  // What sshd has written to its standard error so far.
  std::string log() const;

  // SIGKILL to the listener and every connection process: clients see the
  // connection drop.
  void Kill();
  // SIGSTOP / SIGCONT to every connection process (not the listener): the
  // connections stay up but nothing on the server side answers.
  void PauseConnections();
  void ResumeConnections();

 private:
  SshdServer() = default;
  Status Setup();
  Status Launch();

  SshdOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> host_keys_;
};

class SshAgent {
 public:
  // Starts an agent with its socket in `dir`.
  static Result<std::unique_ptr<SshAgent>> Start(const std::string& dir);
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  // Adds an unencrypted private key; identities are listed in the order
  // they were added.
  Status Add(const std::string& key_path);
  const std::string& socket_path() const { return socket_; }

 private:
  SshAgent() = default;
  std::string socket_;
  pid_t pid_ = -1;
};

// Runs argv (argv[0] looked up in PATH) and waits; stdout and stderr go to
// `output` when given. Fails on a non-zero exit.
Status RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// The non-root account for tests that need one: $DM_TEST_USER or "dmtest".
std::string TestUserName();
// Empty when the test user can be used for logins (it exists and this
// process is root, so it can read the fixture's files either way); else
// the reason to skip.
std::string TestUserUnavailableReason();

// Every process below `pid` (children, grandchildren, ...).
std::vector<pid_t> DescendantsOf(pid_t pid);

}  // namespace dm
