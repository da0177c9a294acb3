/*
 * Sets up and tears down a daemon for a benchmark to load. Start launches a private Redis first,
 * because its address goes into the config file, then forks the daemon with stderr sent to a file
 * and polls that file for the address it serves on, since port 0 leaves the choice to the kernel.
 * When Start returns an error, the half-built object is destroyed and its destructor's Stop ends
 * the child, if any, and removes the directory.
 */
#include "bench_daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "auth/api_key.h"
#include "common/printf.h"

namespace dm {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "addr" of the daemon's "serving HTTP" record, or "".
std::string ServingAddr(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"msg\":\"serving HTTP\"") == std::string::npos) continue;
    // Parsing without exceptions lets a line the daemon has only half written come back as
    // discarded; the next poll reads it again.
    auto rec = nlohmann::json::parse(line, nullptr, false);
    if (!rec.is_discarded()) return rec.value("addr", "");
  }
  return "";
}

}  // namespace

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The 6 skips "VmRSS:"; atol then passes over the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

Result<std::unique_ptr<BenchDaemon>> BenchDaemon::Start(const std::string& binary, int datasets) {
  std::unique_ptr<BenchDaemon> d(new BenchDaemon());
  auto redis = RedisServer::Start();
  if (!redis.ok()) return Errorf("redis: %w", redis.error());
  d->redis_ = std::move(*redis);
  std::string tmpl = (fs::temp_directory_path() / "dm-http-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp failed");
  d->dir_ = tmpl;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "nas");
  for (int i = 0; i < datasets; ++i) {
    fs::create_directories(dir / "ml" / ("ds-" + std::to_string(i)));
    std::ofstream(dir / "ml" / ("ds-" + std::to_string(i)) / "part-0") << std::string(4096, 'x');
  }
  // With datasets = 0 the loop creates nothing, so the ML directory is made here.
  fs::create_directories(dir / "ml");
  {
    std::ofstream cfg(dir / "c.yaml");
    cfg << "ml_data_dir: " << (dir / "ml").string() << "\nnas_data_dir: " << (dir / "nas").string()
        << "\nredis_addr: " << d->redis_->addr() << "\nhttp_listen: \"127.0.0.1:0\"\n"
        << "auth:\n  enabled: true\n  api_keys:\n    bench:\n      hash: " << HashAPIKey(kBenchKey)
        << "\n      roles: [viewer, data_engineer]\n";
  }
  fs::permissions(dir / "c.yaml", fs::perms::owner_read | fs::perms::owner_write);

  const std::string err_path = (dir / "daemon.err").string();
  const std::string config = (dir / "c.yaml").string();
  d->pid_ = fork();
  if (d->pid_ == 0) {
    // Survives the exec. The signal comes when the thread that forked ends, so Start belongs on a
    // thread that outlives the daemon.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    FILE* err = std::fopen(err_path.c_str(), "w");
    if (err != nullptr) dup2(fileno(err), STDERR_FILENO);
    setenv("LOG_FORMAT", "json", 1);
    execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), "--api-key", kBenchKey,
          "daemon", static_cast<char*>(nullptr));
    // Reached when exec fails; _exit keeps the child from flushing stdio buffers copied from the
    // parent.
    _exit(127);
  }
  std::string addr;
  // 600 polls 50 ms apart give the 30 s limit.
  for (int i = 0; i < 600 && addr.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    addr = ServingAddr(ReadFile(err_path));
  }
  if (addr.empty()) return Errorf("the daemon did not serve:\n%s", ReadFile(err_path));
  d->host_ = addr.substr(0, addr.rfind(':'));
  d->port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  return d;
}

// A second call does nothing and returns -1, as the pid and the directory are cleared; the
// destructor relies on this after an explicit Stop. A daemon ended by a signal also gives -1.
int BenchDaemon::Stop() {
  int code = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) code = WEXITSTATUS(status);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
  return code;
}

BenchDaemon::~BenchDaemon() { Stop(); }

}  // namespace dm
