/*
 * Parses benchmark flags, times and runs commands, and sets up the executor a benchmark talks to,
 * either local or through a fixture sshd. The choice of login user is shared: the sshd is started
 * for the same user that LoginUser reports, so a tree passed to HandOver with that name belongs to
 * the account the sessions run as.
 */
#include "bench_util.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/printf.h"
#include "common/shell_quote.h"
#include "exec/ssh_client.h"

namespace dm {

namespace fs = std::filesystem;

std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  // The "=" is part of the prefix, so "--n" doesn't match "--nodes=3". The first match wins, and
  // "--n=" gives an empty string, not `def`.
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return def;
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string LoginUser() {
  return TestUserUnavailableReason().empty() ? TestUserName() : std::string("root");
}

void HandOver(const std::string& root, const std::string& user) {
  if (user == "root") return;
  struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return;
  std::error_code ec;
  // Only the top directory gets mode 0755; entries below it change owner but keep their modes.
  fs::permissions(root,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  // An error while walking turns the iterator into the end iterator, so the loop just stops and
  // later entries keep their owner.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // lchown changes a symlink itself, not the file it points to, which may lie outside the tree.
    if (lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  }
}

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Sh(const std::string& command) {
  // Quoting makes the command a single argument of the inner sh, so the redirection covers all of
  // it: for "a; b" both outputs are dropped.
  if (std::system(("sh -c " + shellQuote(command) + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
  }
}

Result<std::unique_ptr<Executor>> MLSide(bool ssh, std::unique_ptr<SshdServer>* sshd,
                                         const std::vector<std::string>& session_env) {
  if (!ssh) return NewSSHClient("", "", "", 22, "");
  SshdOptions opts;
  opts.user = LoginUser();
  if (!session_env.empty()) {
    std::string line = "SetEnv";
    // {"A=1", "B=2"} becomes the one line SetEnv "A=1" "B=2".
    for (const std::string& e : session_env) line += " \"" + e + "\"";
    opts.extra_config.push_back(line);
  }
  auto s = SshdServer::Start(opts);
  if (!s.ok()) return Errorf("no sshd: %w", s.error());
  *sshd = std::move(*s);
  // The caller owns the server by now, even if this connection fails, and must keep it as long as
  // the client is in use.
  return NewSSHClient("127.0.0.1", (*sshd)->user(), (*sshd)->ed25519_key(), (*sshd)->port(),
                      (*sshd)->known_hosts());
}

}  // namespace dm
