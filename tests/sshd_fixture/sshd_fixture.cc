/*
 * Starts and stops real sshd and ssh-agent processes for tests. SshdServer::Start makes a
 * temporary directory, generates host and user keys with ssh-keygen, writes the config, spawns
 * sshd and waits for its log to report a listening socket. The known_hosts files come last,
 * because they contain the port that finally worked. The directory and the process id are the
 * state the methods share: paths, log and keys hang off the first, while pausing, resuming and
 * killing walk the process tree below the second. Failures travel back as Status or Result values,
 * and the destructors clean up even after a partial start.
 */
#include "sshd_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/printf.h"

extern char** environ;

namespace dm {

namespace {

// The error number is a parameter because posix_spawnp returns its code directly, and because
// callers save errno before a close() that could overwrite it.
Error SysError(std::string_view what, int err) {
  return Error(Sprintf("%s: %s", what, std::strerror(err)), ErrorKind::kIO);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file and leaves it with exactly `mode`: open() applies the umask to a
// new file and ignores the mode for an existing one, so the chmod at the end settles it.
Status WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open " + path, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("write " + path, e);
    }
    // write() may accept only part of the buffer, so the loop carries on from the new offset until
    // everything is out.
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::chmod(path.c_str(), mode) != 0) return SysError("chmod " + path, errno);
  return OkStatus();
}

// Spawns argv with stdin from /dev/null and stdout+stderr into `out_fd`
// (or /dev/null when negative).
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which stay alive until posix_spawnp has returned.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive the exec while the
  // O_CLOEXEC original does not leak into the program.
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return SysError("spawn " + argv[0], rc);
  return pid;
}

// Returns the raw wait status, to be decoded with WIFEXITED and WEXITSTATUS, or -1 if waiting
// fails. On Linux WIFEXITED is false for -1, so RunProgram reports that as a failure too.
int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Binds to port 0 so that the kernel picks a port, then reads the choice back. The socket is
// closed before returning, so nothing reserves the port; Setup copes with losing it by retrying.
Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("bind 127.0.0.1:0", e);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::string tmpl =
      (std::filesystem::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards. The directory
  // starts out as 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp " + tmpl, errno);
  // Other accounts (the test user) must reach authorized_keys inside.
  if (::chmod(tmpl.c_str(), 0755) != 0) return SysError("chmod " + tmpl, errno);
  return tmpl;
}

std::string CurrentUserName() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// "<type> <base64>" from a .pub file.
Result<std::string> PublicKeyOf(const std::string& pub_path) {
  auto text = ReadFile(pub_path);
  if (!text.ok()) return text.error();
  std::istringstream in(*text);
  std::string type, blob;
  if (!(in >> type >> blob)) return Error("malformed public key " + pub_path);
  return type + " " + blob;
}

// An empty passphrase gives an unencrypted key. Passing -N even then keeps ssh-keygen from
// prompting. The public half lands in path + ".pub", where PublicKeyOf reads it.
Status KeyGen(const std::string& path, const std::string& type, const std::string& passphrase,
              bool pem) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t",         type, "-N",
                                   passphrase,   "-C", "dm-fixture", "-f", path};
  if (type == "rsa") {
    argv.insert(argv.end(), {"-b", "2048"});
  }
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  return RunProgram(argv);
}

// Rereads the whole log every 10 ms until the needle shows up. When the process ends first,
// waitpid here has already reaped it, so *exited tells the caller not to kill or wait for that pid
// again. False with *exited unset means the time ran out and the process still needs stopping.
bool WaitForLog(const std::string& path, std::string_view needle, pid_t pid,
                std::chrono::milliseconds limit, bool* exited) {
  auto until = std::chrono::steady_clock::now() + limit;
  *exited = false;
  while (std::chrono::steady_clock::now() < until) {
    auto text = ReadFile(path);
    if (text.ok() && text->find(needle) != std::string::npos) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      *exited = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Runs a program to completion, capturing stdout and stderr together. The parent closes its write
// end, or read() would never see end of file, and it drains the pipe before waiting, or a child
// with more output than the pipe holds would block forever. *output is filled even when the
// program exits with an error.
Status RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  auto pid = Spawn(argv, fds[1]);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return pid.error();
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = WaitExit(*pid);
  if (output != nullptr) *output = out;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(Sprintf("%s failed (status %d): %s", argv[0], status, out));
  }
  return OkStatus();
}

std::string TestUserName() {
  const char* name = std::getenv("DM_TEST_USER");
  return name != nullptr && *name != '\0' ? name : "dmtest";
}

// An empty result means the test user can be used; otherwise the text says why not.
std::string TestUserUnavailableReason() {
  if (::geteuid() != 0) return "needs root to let sshd log in as the test user";
  if (::getpwnam(TestUserName().c_str()) == nullptr) {
    return "test user " + TestUserName() + " does not exist (run scripts/setup-test-env.sh)";
  }
  return "";
}

// Takes one snapshot of parent links from /proc and walks it down from root. The result leaves out
// root itself and lists a parent before its children.
std::vector<pid_t> DescendantsOf(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {};
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only all-digit names, which are processes; entries such as "self" are skipped.
    if (end == e->d_name || *end != '\0') continue;
    auto stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // A process can exit between the directory listing and this read, so a missing file is no
    // error.
    if (!stat.ok()) continue;
    // The command name sits in parentheses and may itself contain spaces or ')'. Cutting after the
    // last ')' is what makes parsing reliable: "42 (a) b) S 7 ..." leaves " S 7 ...", so state is
    // S and the parent is 7.
    size_t paren = stat->rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream in(stat->substr(paren + 1));
    std::string state;
    long ppid = 0;
    if (in >> state >> ppid) children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(d);
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// If Setup fails, the unique_ptr destroys the half-built server, which kills whatever was launched
// and removes the directory.
Result<std::unique_ptr<SshdServer>> SshdServer::Start(SshdOptions options) {
  std::unique_ptr<SshdServer> server(new SshdServer());
  if (options.user.empty()) options.user = CurrentUserName();
  server->options_ = std::move(options);
  if (Status s = server->Setup(); !s.ok()) return s.error();
  return server;
}

Status SshdServer::Setup() {
  if (::getpwnam(options_.user.c_str()) == nullptr) {
    return Error("sshd fixture: no such user " + options_.user);
  }
  auto dir = MakeTempDir("dm-sshd");
  if (!dir.ok()) return dir.error();
  dir_ = *dir;

  for (const auto& type : options_.host_key_types) {
    std::string path = dir_ + "/ssh_host_" + type + "_key";
    if (Status s = KeyGen(path, type, "", false); !s.ok()) return s;
    auto pub = PublicKeyOf(path + ".pub");
    if (!pub.ok()) return pub.error();
    host_keys_.push_back(*pub);
  }
  if (host_keys_.empty()) return Error("sshd fixture: no host key types");

  struct UserKey {
    std::string path, type, passphrase;
    bool pem, authorized;
  };
  // The last key is generated but left out of authorized_keys, so sshd refuses it. Without
  // all_user_keys only the first one is made.
  const UserKey keys[] = {
      {ed25519_key(), "ed25519", "", false, true},
      {rsa_pem_key(), "rsa", "", true, true},
      {encrypted_key(), "ed25519", kKeyPassphrase, false, true},
      {encrypted_pem_key(), "rsa", kKeyPassphrase, true, true},
      {unauthorized_key(), "ed25519", "", false, false},
  };
  std::string authorized;
  for (const auto& k : keys) {
    if (!options_.all_user_keys && k.path != ed25519_key()) continue;
    if (Status s = KeyGen(k.path, k.type, k.passphrase, k.pem); !s.ok()) return s;
    if (!k.authorized) continue;
    auto pub = PublicKeyOf(k.path + ".pub");
    if (!pub.ok()) return pub.error();
    authorized += *pub + "\n";
  }
  if (Status s = WriteFile(dir_ + "/authorized_keys", authorized, 0644); !s.ok()) return s;

  // A port that was free a moment ago may be taken by the time sshd binds
  // it; try a few.
  Status launched = Error("sshd fixture: not started");
  // A port fixed by the options gets a single attempt, since trying the same one again is not what
  // the loop is for.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (options_.port != 0) {
      port_ = options_.port;
    } else {
      auto port = FreePort();
      if (!port.ok()) return port.error();
      port_ = *port;
    }
    launched = Launch();
    if (launched.ok() || options_.port != 0) break;
  }
  if (!launched.ok()) return launched;

  std::string known;
  for (const auto& key : host_keys_) {
    known += Sprintf("[%s]:%d %s\n", options_.listen_address, port_, key);
  }
  if (Status s = WriteFile(known_hosts(), known, 0644); !s.ok()) return s;
  if (Status s = WriteFile(hashed_known_hosts(), known, 0644); !s.ok()) return s;
  // -H hashes the host names in place and keeps the plain original as ".old", which is removed
  // next.
  if (Status s = RunProgram({"ssh-keygen", "-q", "-H", "-f", hashed_known_hosts()}); !s.ok()) {
    return s;
  }
  std::remove((hashed_known_hosts() + ".old").c_str());
  return OkStatus();
}

// Writes the config for the current port_, spawns sshd and waits up to ten seconds. Setup may call
// it several times, so a failed attempt leaves no process behind and resets pid_.
Status SshdServer::Launch() {
  // sshd keeps the first value of a keyword, so extra lines go before the
  // defaults to override them; a Match block and what follows it go last.
  //
  // bash sources ~/.bashrc for a command sent over SSH only when it is the
  // top-level shell; SHLVL=1 in the session makes it the second level. The
  // tests log in as root too, and a machine's interactive set-up there (a
  // Python version manager, say) costs a fraction of a second for every
  // command: minutes a suite on a loaded machine. Only the first SetEnv
  // line counts, so the variable joins an extra one.
  const std::string kShellLevel = "SHLVL=1";
  std::string config;
  bool session_env = false;
  size_t match = options_.extra_config.size();
  for (size_t i = 0; i < options_.extra_config.size(); ++i) {
    const std::string& line = options_.extra_config[i];
    if (strncasecmp(line.c_str(), "match ", 6) == 0) {
      match = i;
      break;
    }
    if (strncasecmp(line.c_str(), "setenv ", 7) == 0 && !session_env) {
      // For example, SetEnv "RSYNC_RSH=ssh ..." becomes SetEnv "RSYNC_RSH=ssh ..." SHLVL=1.
      config += line + " " + kShellLevel + "\n";
      session_env = true;
      continue;
    }
    config += line + "\n";
  }
  if (!session_env) config += "SetEnv " + kShellLevel + "\n";
  config += Sprintf(
      "Port %d\n"
      "ListenAddress %s\n"
      "AddressFamily inet\n",
      port_, options_.listen_address);
  for (const auto& type : options_.host_key_types) {
    config += "HostKey " + dir_ + "/ssh_host_" + type + "_key\n";
  }
  config +=
      "PidFile none\n"
      "AuthorizedKeysFile " +
      dir_ +
      "/authorized_keys\n"
      "StrictModes no\n"
      "UsePAM no\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "PermitRootLogin prohibit-password\n"
      "MaxSessions 100\n"
      "MaxStartups 100:30:200\n"
      "UseDNS no\n"
      "PrintMotd no\n"
      "LogLevel VERBOSE\n";
  for (size_t i = match; i < options_.extra_config.size(); ++i) {
    config += options_.extra_config[i] + "\n";
  }
  std::string config_path = dir_ + "/sshd_config";
  if (Status s = WriteFile(config_path, config, 0644); !s.ok()) return s;

  std::string log_path = dir_ + "/sshd.log";
  // O_TRUNC drops the log of an earlier attempt, so WaitForLog cannot match an old line.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return SysError("open " + log_path, errno);
  // -D keeps sshd in the foreground, so the spawned pid is the listener itself; -e sends its log
  // to stderr, which Spawn points at the log file.
  std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", config_path};
  if (!options_.netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", options_.netns});
  auto pid = Spawn(argv, log_fd);
  ::close(log_fd);
  if (!pid.ok()) return pid.error();
  pid_ = *pid;

  bool exited = false;
  if (WaitForLog(log_path, "Server listening on", pid_, std::chrono::seconds(10), &exited)) {
    return OkStatus();
  }
  // An sshd that exited was already reaped in WaitForLog; one that is merely slow has to be killed
  // and reaped here.
  if (!exited) {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_);
  }
  pid_ = -1;
  return Error("sshd fixture: sshd did not start: " + log());
}

std::string SshdServer::ssh_command() const {
  // substr(4) drops the leading "ssh " so that the port option can go first: "ssh -p 2222 "
  // followed by "-F /dev/null ...".
  return Sprintf("ssh -p %d ", port_) + ssh_command_without_port().substr(4);
}

// /dev/null as config keeps the account's own ssh settings out, and BatchMode makes ssh fail
// instead of prompting.
std::string SshdServer::ssh_command_without_port() const {
  return Sprintf(
      "ssh -F /dev/null -i %s -o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes -o "
      "BatchMode=yes",
      ed25519_key(), known_hosts());
}

// Lets another account use the keys: ssh rejects a private key that is open to others, so handing
// over ownership works where widening the mode would not. Call it after Start, once the files
// exist.
Status SshdServer::ChownKeysTo(const std::string& account) {
  struct passwd* pw = ::getpwnam(account.c_str());
  if (pw == nullptr) return Error("sshd fixture: no such user " + account);
  for (const std::string& path :
       {ed25519_key(), rsa_pem_key(), encrypted_key(), encrypted_pem_key(), unauthorized_key(),
        known_hosts(), hashed_known_hosts()}) {
    // With a reduced key set, absent files are expected and skipped; with the full set a missing
    // one surfaces as a chown error.
    if (!options_.all_user_keys && ::access(path.c_str(), F_OK) != 0) continue;
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return SysError("chown " + path, errno);
  }
  return OkStatus();
}

std::string SshdServer::log() const {
  auto text = ReadFile(dir_ + "/sshd.log");
  return text.ok() ? *text : "";
}

void SshdServer::Kill() {
  if (pid_ <= 0) return;
  // The tree must be collected before the listener dies, because orphans get a new parent and
  // could no longer be found from pid_.
  std::vector<pid_t> tree = DescendantsOf(pid_);
  ::kill(pid_, SIGKILL);
  for (pid_t p : tree) {
    ::kill(p, SIGCONT);
    ::kill(p, SIGKILL);
  }
  // Only the listener is this process's own child, so it is the only one waited for. Clearing pid_
  // makes a second Kill do nothing.
  WaitExit(pid_);
  pid_ = -1;
}

// Freezes the processes below the listener but not the listener, so connections opened after this
// snapshot are not stopped.
void SshdServer::PauseConnections() {
  if (pid_ <= 0) return;
  for (pid_t p : DescendantsOf(pid_)) ::kill(p, SIGSTOP);
}

void SshdServer::ResumeConnections() {
  if (pid_ <= 0) return;
  for (pid_t p : DescendantsOf(pid_)) ::kill(p, SIGCONT);
}

SshdServer::~SshdServer() {
  // The processes go first so that they are not still using the directory while it is deleted. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::unique_ptr<SshAgent>> SshAgent::Start(const std::string& dir) {
  static int counter = 0;
  std::unique_ptr<SshAgent> agent(new SshAgent());
  // Pid and counter keep socket names apart within one directory: the second agent of process 700
  // gets agent.700.2.sock.
  agent->socket_ = Sprintf("%s/agent.%d.%d.sock", dir, static_cast<int>(::getpid()), ++counter);
  auto pid = Spawn({"ssh-agent", "-D", "-a", agent->socket_}, -1);
  if (!pid.ok()) return pid.error();
  agent->pid_ = *pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, agent->socket_.c_str(), sizeof addr.sun_path - 1);
    // A successful connect proves the agent is listening, which the mere presence of the socket
    // file would not.
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return agent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error("ssh-agent did not start on " + agent->socket_);
}

Status SshAgent::Add(const std::string& key_path) {
  // env sets the variable for ssh-add alone, leaving the test process's environment untouched.
  return RunProgram({"env", "SSH_AUTH_SOCK=" + socket_, "ssh-add", "-q", key_path});
}

SshAgent::~SshAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    WaitExit(pid_);
  }
  ::unlink(socket_.c_str());
}

}  // namespace dm
