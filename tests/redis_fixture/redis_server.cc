/*
 * Runs real redis-server processes for tests, each in a temporary directory of its own, and lets a
 * test pause, stop, kill or restart them. The public ways to start one lead to a single Start,
 * which picks a port and calls Launch; Launch forks the server and polls it through RawCommand
 * until it answers. pid_ and paused_ describe the child: Launch sets them, and Stop and Kill put
 * pid_ back to -1 once the process is reaped. The destructor stops the server and removes its
 * directory.
 */
#include "redis_fixture/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/file_io.h"
#include "common/printf.h"
#include "redis/redis_client.h"
#include "redis_fixture/resp_wire.h"

namespace dm {

namespace {

// Binding to port 0 makes the kernel choose a free port, which getsockname then reports. The
// socket is closed again, so the port is free only at that moment; Start retries for this reason.
Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof(sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // close may overwrite errno, so it is kept first.
    int e = errno;
    close(fd);
    return Errorf("bind 127.0.0.1:0: %s", std::strerror(e));
  }
  close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

}  // namespace

// Searches PATH and then the sbin directories, where a user's PATH may not lead. Empty elements,
// as in "/a::/b", are skipped. An empty result means not found.
std::string FindRedisBinary(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/usr/local/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

Result<std::unique_ptr<RedisServer>> RedisServer::Start(const Options& options) {
  return Start(options, "", Placement{});
}

Result<std::unique_ptr<RedisServer>> RedisServer::StartAt(const Placement& placement) {
  return Start(Options{}, "", placement);
}

Result<std::unique_ptr<RedisServer>> RedisServer::StartSentinel(std::string config,
                                                                const Options& options) {
  return Start(options, std::move(config), Placement{});
}

// An empty sentinel_config means a plain server, and a placement with port 0 means any free port.
Result<std::unique_ptr<RedisServer>> RedisServer::Start(const Options& options,
                                                        std::string sentinel_config,
                                                        const Placement& placement) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Errorf("redis fixture: no temporary directory: %s", ec.message());
  std::string pattern = (base / "dm-redis-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
  // zero.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return Errorf("mkdtemp: %s", std::strerror(errno));
  // From here on the object owns the directory, so the error returns below also clean it up.
  std::unique_ptr<RedisServer> server(new RedisServer(options, buf.data()));
  server->sentinel_config_ = std::move(sentinel_config);
  server->placement_ = placement;
  // A port picked as free can be taken by someone else before the server
  // binds it; try a few.
  Status st = OkStatus();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (placement.port != 0) {
      server->port_ = placement.port;
    } else {
      Result<int> port = FreePort();
      if (!port.ok()) return port.error();
      server->port_ = *port;
    }
    st = server->Launch();
    if (st.ok()) return server;
    if (placement.port != 0) break;  // a port of its own namespace
  }
  return st.error();
}

// Needs port_ to be set and no child to be running, since pid_ is overwritten. Returns only when
// the server answers, has exited, or 10 s have passed.
Status RedisServer::Launch() {
  const std::string bin = FindRedisBinary("redis-server");
  if (bin.empty()) return Error("redis fixture: redis-server not found on PATH");
  std::vector<std::string> args = {bin};
  if (!sentinel_config_.empty()) {
    // A sentinel rewrites its configuration file with what it learns, so
    // each launch starts from the given text.
    const std::string conf = dir_ + "/sentinel.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) return Errorf("redis fixture: cannot write %s", conf);
    std::fputs(sentinel_config_.c_str(), f);
    std::fclose(f);
    args.insert(args.end(), {conf, "--sentinel"});
  } else {
    // An empty save setting turns snapshots off, so by default data is gone once the process ends.
    args.insert(args.end(), {"--save", "", "--appendonly", "no"});
  }
  args.insert(args.end(), {"--port", std::to_string(port_), "--bind", placement_.bind, "--dir",
                           dir_, "--logfile", dir_ + "/redis.log", "--daemonize", "no"});
  // A server in a namespace of its own serves the namespaces on its
  // bridge, which protected mode would refuse without a password.
  if (!placement_.netns.empty()) args.insert(args.end(), {"--protected-mode", "no"});
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  // Placed last so that a test's own arguments can override the defaults above.
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // argv points into the strings of args, so args must not change between here and execv.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Built before the fork so that the child has no memory to allocate, which could hang if another
  // thread held the allocator's lock.
  const std::string netns_path = placement_.netns.empty() ? "" : "/run/netns/" + placement_.netns;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    // The kernel kills the server when the thread that forked it ends, so no server outlives a
    // crashed test. The getppid check covers a parent that died before this call took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (!netns_path.empty()) {
      int ns = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
      // Only the child enters the namespace; the test process stays in its own.
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  pid_ = pid;
  paused_ = false;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An early exit is typical of a port that was taken. waitpid has reaped the child, so pid_ is
    // cleared to keep later signals from hitting a reused process ID.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      Result<std::string> log = ReadWholeFile(dir_ + "/redis.log");
      return Errorf("redis fixture: redis-server on port %d exited early; its log:\n%s", port_,
                    log.ok() ? *log : "");
    }
    // Until this server has bound the port (or given up on it), another
    // one may be answering there: only a reply from our process counts.
    Result<std::string> info = RawCommand({"INFO", "server"});
    // The closing line break keeps process 123 from matching a reply that says 1234.
    if (info.ok() &&
        info->find("process_id:" + std::to_string(pid_) + "\r\n") != std::string::npos) {
      // A server with persistence answers PING and INFO while it is still
      // loading its data, and refuses other commands until it is done.
      if (!sentinel_config_.empty()) return OkStatus();
      // The key need not exist; any reply other than a LOADING error will do.
      Result<std::string> probe = RawCommand({"EXISTS", "redis-fixture-probe"});
      if (probe.ok() && probe->rfind("-LOADING", 0) != 0) return OkStatus();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return Errorf("redis fixture: redis-server on port %d did not answer in time", port_);
}

// The password goes in unescaped, so it must hold no characters with a meaning in a URL.
std::string RedisServer::url() const {
  std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
  return "redis://" + auth + addr() + "/0";
}

// Each call has its own connection, so a SELECT does not carry over to the next. An error reply
// from Redis comes back as ordinary text beginning with "-"; only a failed exchange gives an error
// Result.
Result<std::string> RedisServer::RawCommand(const std::vector<std::string>& args) const {
  int fd = DialIn(placement_.netns, placement_.bind, port_, 2000);
  if (fd < 0) return Errorf("redis fixture: cannot connect to port %d", port_);
  std::string out = options_.password.empty() ? "" : EncodeCommand({"AUTH", options_.password});
  out += EncodeCommand(args);
  Result<std::string> reply = Error("redis fixture: send failed");
  if (SendAll(fd, out)) {
    RespReader reader(fd);
    // AUTH and the command are sent together, so the first reply belongs to AUTH and is replaced
    // by the second.
    if (!options_.password.empty()) reply = reader.Next();
    if (options_.password.empty() || reply.ok()) reply = reader.Next();
  }
  close(fd);
  return reply;
}

// SIGKILL also ends a paused process and gives the server no chance to save. Calling it with no
// child does nothing.
void RedisServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  paused_ = false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  // A stopped process would not act on SIGTERM until it is continued.
  if (paused_) kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      paused_ = false;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
}

// The frozen server keeps its connections open but sends no replies, which looks to a client like
// a hang and not a disconnect.
void RedisServer::Pause() {
  if (pid_ > 0 && !paused_) {
    kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void RedisServer::Resume() {
  if (pid_ > 0 && paused_) {
    kill(pid_, SIGCONT);
    paused_ = false;
  }
}

// Reuses the port, directory and options, so clients can reconnect to the same address. It also
// works after Kill, when Stop has nothing to do.
Status RedisServer::Restart() {
  Stop();
  return Launch();
}

RedisServer::~RedisServer() {
  Stop();
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// If a later step fails, the local unique_ptr shuts the server down on return.
Result<ConnectedRedis> StartConnectedRedis() {
  Result<std::unique_ptr<RedisServer>> server = RedisServer::Start();
  if (!server.ok()) return server.error();
  Result<RedisOptions> options = RedisOptionsFor((*server)->addr(), "", 0);
  if (!options.ok()) return options.error();
  Result<std::shared_ptr<RedisClient>> client = RedisClient::Connect(*options);
  if (!client.ok()) return client.error();
  return ConnectedRedis{std::move(*server), std::move(*client)};
}

}  // namespace dm
