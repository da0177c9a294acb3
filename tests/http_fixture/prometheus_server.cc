/*
 * Starts a real Prometheus as a child process and queries it over HTTP through Curl. Start makes
 * the directory and calls Launch with a fresh port up to five times; Launch writes the
 * configuration, forks, and polls the ready page until the server answers, exits or runs out of
 * time. The object owns both the process and the directory: pid_ is positive only while there is a
 * child to reap, and the destructor kills that child before it removes the files.
 */
#include "http_fixture/prometheus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http_fixture/curl.h"

namespace dm {
namespace {

namespace fs = std::filesystem;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 is still set in the address, so the kernel picks a free port and getsockname reads it
  // back. After close another process may take that port, which is why Start tries again with a
  // new one.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string FindPrometheus() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "prometheus";
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F. For example "{" is 0x7B
  // and becomes "%7B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<PrometheusServer>> PrometheusServer::Start(const std::string& target) {
  if (FindPrometheus().empty()) return Error("prometheus not found on PATH");
  std::string tmpl = (fs::temp_directory_path() / "dm-prometheus-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp failed");
  // From here the object owns the directory, so its destructor removes it also when no attempt
  // succeeds.
  std::unique_ptr<PrometheusServer> s(new PrometheusServer(tmpl));
  Status last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    last = s->Launch(target, FreePort());
    if (last.ok()) return s;
  }
  return Error("prometheus did not start: " + last.error().message());
}

Status PrometheusServer::Launch(const std::string& target, int port) {
  const fs::path dir = dir_;
  {
    // The inner block closes the file, and so flushes it, before the child is forked to read it.
    std::ofstream cfg(dir / "prometheus.yml", std::ios::trunc);
    cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: data_manager\n    static_configs:\n"
        << "      - targets: ['" << target << "']\n";
  }
  std::error_code ec;
  // Each attempt starts with empty storage, whatever an earlier one left there.
  fs::remove_all(dir / "data", ec);
  std::vector<std::string> args = {
      FindPrometheus(), "--config.file=" + (dir / "prometheus.yml").string(),
      "--storage.tsdb.path=" + (dir / "data").string(),
      "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = (dir / "prometheus.log").string();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Appending keeps the output of earlier attempts, so Log shows them too.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return Error("fork failed");
  pid_ = pid;
  port_ = port;
  // Ready, or ended (the port was taken): a generous bound for a loaded
  // machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs. Once it returns the pid the child is
    // reaped, and pid_ must be cleared so that Kill cannot signal a later process with the same
    // number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("prometheus exited during start-up: " + Log());
    }
    CurlRequest ready;
    ready.url = url() + "/-/ready";
    ready.max_seconds = 5;
    CurlReply r = Curl(ready);
    if (r.status == 200) return OkStatus();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Kill();
  return Error("prometheus not ready after 60 s: " + Log());
}

PrometheusServer::~PrometheusServer() {
  Kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void PrometheusServer::Kill() {
  // This makes a second call harmless and keeps -1 away from kill, where it would mean every
  // process the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Waiting reaps the child and makes sure it no longer writes when the destructor removes the
  // directory.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string PrometheusServer::Log() const {
  std::ifstream in(fs::path(dir_) / "prometheus.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result<std::optional<double>> PrometheusServer::QueryValue(const std::string& promql) const {
  CurlRequest query;
  query.url = url() + "/api/v1/query?query=" + PercentEncode(promql);
  CurlReply r = Curl(query);
  if (r.status != 200) return Error("query failed: " + r.Describe());
  // The last argument turns off exceptions: text that is not JSON gives a discarded value, tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || doc.value("status", "") != "success") {
    return Error("query failed: " + r.body);
  }
  const nlohmann::json& result = doc["data"]["result"];
  if (!result.is_array() || result.empty()) return std::optional<double>();
  const nlohmann::json& value = result[0]["value"];
  if (!value.is_array() || value.size() != 2 || !value[1].is_string()) {
    return Error("unexpected query result: " + r.body);
  }
  // Prometheus sends a sample as [time, "value"]. The value is a string so that it can also be
  // "NaN" or "+Inf", which stod accepts.
  return std::optional<double>(std::stod(value[1].get<std::string>()));
}

}  // namespace dm
