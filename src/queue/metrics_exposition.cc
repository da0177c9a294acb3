/*
 * Builds the text a Prometheus scrape receives. Each request first makes sure the metric groups
 * are registered, then collects the shared registry, appends the process families and serialises
 * the whole list. The process families are derived from /proc, sysconf and getrlimit, and a
 * mutex-guarded cache hands out copies of them. A figure that cannot be read becomes 0 instead of
 * failing the scrape.
 */
#include "queue/metrics_exposition.h"

#include <dirent.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "queue/budget_metrics.h"
#include "queue/disk_metrics.h"
#include "queue/program_metrics.h"
#include "queue/queue_metrics.h"

namespace dm {
namespace {

std::optional<std::string> ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to end of stream rather than by file size, because files under /proc report a size of 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fields of /proc/self/stat after the command name, so that index 0 is the
// state (field 3 of proc(5)).
std::vector<std::string> StatFields() {
  std::optional<std::string> text = ReadWhole("/proc/self/stat");
  std::vector<std::string> fields;
  if (!text) return fields;
  // The command name stands in parentheses and may itself hold spaces or ')', so only the last ')'
  // marks its end. For "7 (a) b) S 1" the fields are "S" and "1".
  size_t close = text->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text->substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// `proc_field` is the 1-based number used by proc(5) and must be at least 3; field 14, for
// example, is index 11. A smaller number wraps around to a huge index and, like a field that is
// missing, gives 0.
double FieldAt(const std::vector<std::string>& fields, size_t proc_field) {
  const size_t i = proc_field - 3;
  return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
}

// Seconds since the epoch at which the system booted ("btime").
double BootTime() {
  std::optional<std::string> text = ReadWhole("/proc/stat");
  if (!text) return 0;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix only; the 6 skips "btime " to reach the digits.
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // With descriptors 0, 1 and 2 open the loop counts 4 entries, since opendir holds one of its
  // own, and 3 is returned.
  return n - 1;  // the descriptor of the listing itself
}

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric m;
  // The serialiser reads the slot that matches the family's type, so the value has to go there.
  // Every type but Counter lands in the gauge slot.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  // CPU times and the start time come in clock ticks: at 100 ticks a second, 150 user and 50
  // system ticks make 2 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const std::vector<std::string> stat = StatFields();
  // The start time cannot change; read it once.
  static const double start_time = BootTime() + FieldAt(stat, 22) / ticks;
  rlimit limit{};
  // A failed call and an unlimited setting are both reported as 0.
  const double max_fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<double>(limit.rlim_cur)
                             : 0;
  return {
      Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             MetricType::Counter, (FieldAt(stat, 14) + FieldAt(stat, 15)) / ticks),
      Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenFds()),
      Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
             max_fds),
      Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
             FieldAt(stat, 23)),
      Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
             FieldAt(stat, 24) * page),
      Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             MetricType::Gauge, start_time),
  };
}

// The process figures, read again at most every 250 ms: a scrape under load
// (or with thousands of descriptors open) need not walk /proc each time.
std::vector<prometheus::MetricFamily> CachedProcessFamilies() {
  static std::mutex mu;
  static std::vector<prometheus::MetricFamily> cached;
  static std::chrono::steady_clock::time_point read_at;
  // Held while /proc is read as well, so scrapes that arrive together wait for one reading instead
  // of each making their own.
  std::lock_guard<std::mutex> lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // The empty check forces the first reading, when `read_at` holds no real time yet.
  if (cached.empty() || now - read_at >= std::chrono::milliseconds(250)) {
    cached = ProcessFamilies();
    read_at = now;
  }
  return cached;
}

}  // namespace

std::string MetricsExposition() {
  RegisterProgramMetrics();
  RegisterBudgetMetrics();
  RegisterDiskMetrics();
  std::vector<prometheus::MetricFamily> families = MetricsRegistry().Collect();
  // The loop runs over the caller's own copy, so moving the families out leaves the cache intact.
  for (prometheus::MetricFamily& f : CachedProcessFamilies()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace dm
