// PrometheusServer runs a private Prometheus server for a test: on a free
// 127.0.0.1 port (a new port is tried when the chosen one is taken), with
// its storage in its own temporary directory and one scrape job that reads
// `target` every second. It is stopped (and its directory removed) when the
// object goes away, and killed if the test process dies.
//
//   auto prom = PrometheusServer::Start("127.0.0.1:9464");
//   ASSERT_TRUE(prom.ok()) << prom.error().message();
//   Result<std::optional<double>> v = (*prom)->QueryValue("up");
//
// Start fails (it does not skip) when prometheus is not on PATH.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace dm {

class PrometheusServer {
 public:
  static Result<std::unique_ptr<PrometheusServer>> Start(const std::string& target);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

  // The value of the first sample of an instant query, nullopt when the
  // result is empty.
  Result<std::optional<double>> QueryValue(const std::string& promql) const;
  // The log Prometheus wrote so far (for failure messages).
  std::string Log() const;

 private:
  explicit PrometheusServer(std::string dir) : dir_(std::move(dir)) {}
  // One try on one port: started and ready, or the reason it is not.
  Status Launch(const std::string& target, int port);
  void Kill();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace dm
