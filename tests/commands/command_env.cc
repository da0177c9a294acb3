/*
 * Gives each test a scratch directory with its own redis-server and config file, runs the built
 * binary there and turns its standard error into records and plain messages that tests can
 * compare. Setup fixes the directory and the server first, because the config, the child's
 * environment and every relative path derive from them. A finished run hands back its output
 * whole, while a daemon is polled until ready and then asked for its address. Two loopback socket
 * holders stand in for servers that must stay untouched or unreachable.
 */
#include "command_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/plain_log_for_test.h"
#include "auth/api_key.h"

namespace dm::testing_commands {

namespace fs = std::filesystem;

void CommandEnv::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "dm-commands-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  // Only the NAS directory is made here; the ML one is left to the program, and tests check that
  // building the manager creates it.
  fs::create_directories(Path(kNasDir));
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  redis_ = std::move(*server);
  // Comes last because the default config reads the address of the server started just above.
  WriteConfig();
}

void CommandEnv::TearDown() {
  // The server goes before its surroundings are deleted; the error code keeps a failed removal
  // from throwing out of teardown.
  redis_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void CommandEnv::WriteConfig(const std::string& extra, const std::string& redis_addr,
                             const std::string& ml_dir) {
  const std::string redis = redis_addr.empty() ? redis_->addr() : redis_addr;
  // `extra` is appended verbatim after the last newline, so it must be whole top-level YAML lines.
  // Each call replaces the previous c.yaml.
  WriteFile("c.yaml", "ml_data_dir: \"" + ml_dir + "\"\nnas_data_dir: \"" + kNasDir +
                          "\"\nredis_addr: \"" + redis + "\"\n" + extra);
}

void CommandEnv::WriteFile(const std::string& rel, const std::string& content, int mode) {
  fs::path p = Path(rel);
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the mode changes. The explicit chmod makes the mode independent of the umask.
  std::ofstream(p, std::ios::trunc | std::ios::binary) << content;
  chmod(p.c_str(), static_cast<mode_t>(mode));
}

void CommandEnv::MakeNasDataset(const std::string& name, size_t bytes) {
  WriteFile(std::string(kNasDir) + "/" + name + "/part-0", std::string(bytes, 'x'), 0644);
}

std::unique_ptr<Child> CommandEnv::StartServingDaemon(const std::vector<std::string>& args,
                                                      const Env& env, std::string& addr) {
  using std::chrono::seconds;
  std::unique_ptr<Child> child = Start(args, env);
  if (child == nullptr) {
    ADD_FAILURE() << "cannot start the daemon";
    return nullptr;
  }
  // Readiness needs both conditions: a signal sent before the handlers are installed would kill
  // the daemon instead of shutting it down.
  if (!child->WaitForStderr("cleanup configuration", seconds(30)) ||
      !child->WaitUntilCatching({SIGINT, SIGTERM}, seconds(30))) {
    ADD_FAILURE() << "the daemon did not get ready:\n" << child->err();
    // A zero timeout kills a daemon that is still running.
    child->Wait(seconds(0));
    return nullptr;
  }
  // Standard error is read once, with no further wait, so the address record must have been
  // written before the two conditions above were met.
  std::vector<ojson> serving = RecordsWith(Records(child->err()), "serving HTTP");
  if (serving.size() != 1) {
    ADD_FAILURE() << "no \"serving HTTP\" record:\n" << child->err();
    return nullptr;
  }
  addr = serving[0]["addr"].get<std::string>();
  return child;
}

Env CommandEnv::ChildEnv(const Env& extra) const {
  Env env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_}, {"TZ", "UTC"}, {"LOG_FORMAT", "json"}};
  for (const auto& [k, v] : extra) {
    // An empty value means removal, so a variable cannot be passed as set but empty. {"TZ", ""}
    // drops TZ, {"TZ", "Asia/Kolkata"} replaces UTC.
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  return env;
}

RunResult CommandEnv::Run(const std::vector<std::string>& args, const Env& extra_env) {
  // The qualification is needed: inside the class, plain Run names this member and hides the free
  // function.
  return testing_commands::Run(DM_BINARY_PATH, args, ChildOptions{dir_, ChildEnv(extra_env), ""});
}

std::unique_ptr<Child> CommandEnv::Start(const std::vector<std::string>& args,
                                         const Env& extra_env) {
  return Child::Start(DM_BINARY_PATH, args, ChildOptions{dir_, ChildEnv(extra_env), ""});
}

std::vector<ojson> Records(const std::string& err) {
  std::vector<ojson> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line[0] == '{') {
      // With exceptions off, a line cut short while the child is still writing comes back as
      // discarded and is skipped.
      ojson j = ojson::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    // A last line without a newline has been handled by now; "a\n{}" yields "a" from position 0,
    // then "{}" from position 2.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> Messages(const std::vector<ojson>& records) {
  std::vector<std::string> out;
  // A record without "msg" gives an empty string, so positions match those in `records`.
  for (const ojson& r : records) out.push_back(r.value("msg", ""));
  return out;
}

std::vector<ojson> RecordsWith(const std::vector<ojson>& records, const std::string& msg) {
  std::vector<ojson> out;
  for (const ojson& r : records) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

std::vector<std::string> PlainLines(const std::string& err) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // substr throws when its start lies past the end, so this relies on the stamp check accepting
    // only lines of at least 20 characters.
    if (HasPlainLogStamp(line)) out.push_back(line.substr(20));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "--- stderr:\n" + r.err;
}

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, so that Connected returns at once when nobody has connected.
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

bool Listener::Connected() const {
  // The kernel completes connections up to the backlog by itself, so a client succeeds before this
  // call. Accepting takes one off the queue: after a single connection, a second call returns
  // false.
  int c = accept(fd_, nullptr, nullptr);
  if (c < 0) return false;
  close(c);
  return true;
}

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "cannot bind a port to hold closed";
    return;
  }
  socklen_t len = sizeof a;
  // Port 0 let the kernel choose; this reads back its choice.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

std::string ApiKeyEntry(const std::string& user, const std::string& key, const std::string& rest) {
  // The user sits four blanks deep and its fields six, so `rest` needs six-blank lines that end in
  // a newline.
  return "    " + user + ":\n      hash: " + HashAPIKey(key) + "\n" + rest;
}

}  // namespace dm::testing_commands
