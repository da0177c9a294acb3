// A soak of the built daemon: it runs with a cleanup every second, in local
// mode, authentication on, its own redis-server, while for --minutes:
//   --requests HTTP requests, paced evenly over the run, spread over the
//     routes by --clients clients on kept-alive connections;
//   --fetches API fetches (POST /v1/fetch) of --datasets small datasets,
//     by --fetchers clients at once (1), each followed at its
//     /v1/fetches/<id> to its end; after most of them
//     the job is marked completed and the dataset's record made old, so
//     that the next cleanup archives it and a later fetch copies it again;
//   the Redis server killed --restarts times, evenly spaced, and started
//     again on its port after --outage seconds.
// Every --sample-seconds the daemon's resident memory, open descriptors and
// threads are read from /proc. At the end: the least-squares slope of each
// (after the first tenth of the run, the warm-up) beside the noise of the
// samples around that line (the run is flat when the trend's move over the
// whole window is within twice that noise); the answers per route; the
// daemon's warning and error records, those outside the Redis outages
// (from the kill to --grace seconds after the restart) listed; the data
// directory and the archive checked against the NAS copies; the time from
// SIGTERM to the daemon's exit and its status. Exit status 0 when every
// check passed.
//
//   build/bench/http/http_soak [--minutes=20] [--requests=200000] [--fetches=1000]
//       [--datasets=40] [--clients=8] [--fetchers=1] [--restarts=2] [--outage=5] [--grace=20]
//       [--sample-seconds=2] [--out=DIR] [--binary=PATH]
//
// Every loop is bounded: the load ends at 1.5 times --minutes plus two
// minutes whatever it has sent, each fetch is followed for at most 120 s.
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/api_key.h"
#include "bench_util.h"
#include "redis_fixture/redis_server.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// The clients send this key as it stands, while the config file gets its hash.
constexpr char kKey[] = "soak-key-0123456789abcdef";

// A file that cannot be opened reads as an empty string, which lets the start-up failure message
// print whatever there is.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wall-clock time, because the outage windows are compared with the timestamps in the daemon's
// records. Durations and pacing use the steady clock instead.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// All the figures are doubles so that LeastSquares can pick any one of them through a member
// pointer.
struct ProcSample {
  double t = 0;  // seconds since the load began
  double rss_kib = 0;
  double fds = 0;
  double threads = 0;
};

// Fills the three figures from /proc and leaves s.t to the caller. It returns false when the
// descriptor directory cannot be opened or the status has no VmRSS line, as for a process that has
// ended but is not yet reaped; the sampler then drops the sample.
bool ReadProc(pid_t pid, ProcSample& s) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  bool got = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      s.rss_kib = std::atof(line.c_str() + 6);
      got = true;
    }
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atof(line.c_str() + 8);
  }
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return false;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  s.fds = n;
  return got;
}

// y = a + b t by least squares; the residuals' standard deviation, and the
// slope's standard error.
struct Fit {
  // Per second, as the sample times are in seconds; main multiplies by 60 to print it per minute.
  double slope = 0;
  double slope_se = 0;
  double noise = 0;
  double mean = 0;
  double min = 0;
  double max = 0;
  double span = 0;  // seconds covered
  // Samples used. Below three, the other fields stay zero.
  size_t n = 0;
};

// Fits one figure over the samples taken at `from` or later. The sums are taken around the means,
// which gives the slope directly: values 10, 12, 14 at t = 0, 1, 2 have means 1 and 12, stt = 2
// and sty = 4, so the slope is 2 and the noise 0.
Fit LeastSquares(const std::vector<ProcSample>& v, double ProcSample::*field, double from) {
  std::vector<std::pair<double, double>> p;
  for (const ProcSample& s : v) {
    if (s.t >= from) p.emplace_back(s.t, s.*field);
  }
  Fit f;
  f.n = p.size();
  // The line uses up two degrees of freedom, so with two points the division by n - 2 below would
  // be by zero. The zeros returned here pass main's flatness test.
  if (p.size() < 3) return f;
  double st = 0, sy = 0;
  for (auto [t, y] : p) {
    st += t;
    sy += y;
  }
  const double n = static_cast<double>(p.size());
  const double mt = st / n, my = sy / n;
  double stt = 0, sty = 0;
  f.min = f.max = p[0].second;
  for (auto [t, y] : p) {
    stt += (t - mt) * (t - mt);
    sty += (t - mt) * (y - my);
    f.min = std::min(f.min, y);
    f.max = std::max(f.max, y);
  }
  // stt is zero when the samples share one time; the slope is then taken as 0 instead of dividing
  // by it.
  f.slope = stt > 0 ? sty / stt : 0;
  double ss = 0;
  for (auto [t, y] : p) {
    // The distance from the fitted line, written through the point of means, which a least-squares
    // line passes through.
    const double r = y - (my + f.slope * (t - mt));
    ss += r * r;
  }
  f.noise = std::sqrt(ss / (n - 2));
  f.slope_se = stt > 0 ? f.noise / std::sqrt(stt) : 0;
  f.mean = my;
  // Relies on the samples being in time order, which holds because a single sampler thread appends
  // them.
  f.span = p.back().first - p.front().first;
  return f;
}

// Seconds since the epoch of an RFC 3339 time ("2026-12-21T12:46:08.123Z",
// or with an offset); -1 when it is none.
double ParseRFC3339(const std::string& s) {
  std::tm tm{};
  // 20 is the shortest full form: 19 characters of date and time and a "Z".
  if (s.size() < 20 || strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  // timegm reads the fields as UTC, whatever time zone the benchmark runs in; the offset is taken
  // off further down.
  double t = static_cast<double>(timegm(&tm));
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The substring keeps its point, so ".123" adds 0.123 s.
    t += std::atof(s.substr(i, j - i).c_str());
    i = j;
  }
  // An offset such as "+02:00" takes six characters, so its last one, at i + 5, must lie inside
  // the string. "Z" skips this block and leaves the time as UTC.
  if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 5 < s.size() + 0) {
    const int sign = s[i] == '+' ? 1 : -1;
    const int hh = std::atoi(s.substr(i + 1, 2).c_str());
    const int mm = std::atoi(s.substr(i + 4, 2).c_str());
    // Local time minus its offset is UTC: 12:46:08+02:00 takes off 7200 s and gives 10:46:08.
    t -= sign * (hh * 3600 + mm * 60);
  }
  return t;
}

// One kind of request in the mix. An answer outside `want` is counted as wrong, and under which
// heading depends on whether the request touched an outage.
struct Route {
  std::string method;
  std::string path;  // "{ds}" and "{fetch}" filled in per request
  // When false the request goes out without the key header, which is how the 401 answer is
  // provoked.
  bool key = true;
  std::vector<int> want;  // answers that are right at any time
  int weight = 1;
};

// The results of one route. Each worker fills its own set without a lock and adds it to the shared
// set when it finishes.
struct Tally {
  std::map<int, int64_t> statuses;  // 0: no answer
  std::vector<double> ms;
  int64_t wrong = 0;         // outside the outages, not in `want`
  int64_t wrong_outage = 0;  // inside them, not in `want`
  std::map<int, int64_t> wrong_statuses;
};

// Takes the nearest rank of a sorted copy, which is why v is passed by value. With 5 values, p =
// 0.5 gives index 2, the middle one, and p = 0.99 gives 0.99 * 4 + 0.5 = 4.46, cut to 4, the
// largest. No values give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The outages, in wall-clock seconds: [kill, restart + grace].
class Outages {
 public:
  void Add(double from, double to) {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.emplace_back(from, to);
  }
  // From here until Close, every time at or after `from` counts as inside an outage, since its end
  // is not yet known.
  void Open(double from) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = from;
  }
  // Ends the span that Open began, so the two must be called in pairs. `to` may lie in the future:
  // main passes the current time plus the grace, and requests made until then still count as
  // inside.
  void Close(double to) {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.emplace_back(open_, to);
    open_ = -1;
  }
  bool Within(double t) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (open_ >= 0 && t >= open_) return true;
    for (auto [a, b] : spans_) {
      if (t >= a && t <= b) return true;
    }
    return false;
  }
  // Returns a copy, so the caller can walk it without holding the lock.
  std::vector<std::pair<double, double>> spans() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }

 private:
  // Mutable so that the const readers can lock it; the workers and fetchers call Within while main
  // opens and closes spans.
  mutable std::mutex mu_;
  std::vector<std::pair<double, double>> spans_;
  double open_ = -1;
};

// Compares the two lists of relative paths first, so a missing or extra entry settles the answer
// before any contents are read. Contents are then compared for regular files, and directories
// count by their path alone.
bool SameTree(const fs::path& a, const fs::path& b) {
  std::vector<std::string> ea, eb;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(a, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ea.push_back(fs::relative(it->path(), a).string());
  }
  for (auto it = fs::recursive_directory_iterator(b, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    eb.push_back(fs::relative(it->path(), b).string());
  }
  // Directory iteration has no defined order, so the lists have to be sorted before they can be
  // compared.
  std::sort(ea.begin(), ea.end());
  std::sort(eb.begin(), eb.end());
  if (ea != eb) return false;
  for (const std::string& rel : ea) {
    if (fs::is_regular_file(a / rel) &&
        ReadFile((a / rel).string()) != ReadFile((b / rel).string()))
      return false;
  }
  return true;
}

}  // namespace

// Runs the whole soak in sequence: Redis, test data and config, the daemon, then the load. While
// the sampler, worker and fetcher threads run, this thread itself carries out the Redis outages.
// It then joins the threads, ends the daemon, and judges the collected figures, the daemon's
// records and the directories. `ok` starts true and any failed check turns it false without
// skipping the later reports.
int main(int argc, char** argv) {
  const double minutes = std::stod(dm::Flag(argc, argv, "minutes", "20"));
  const int64_t requests = std::stoll(dm::Flag(argc, argv, "requests", "200000"));
  const int fetches = std::stoi(dm::Flag(argc, argv, "fetches", "1000"));
  const int datasets = std::stoi(dm::Flag(argc, argv, "datasets", "40"));
  const int clients = std::stoi(dm::Flag(argc, argv, "clients", "8"));
  // At least one, because it is also the step of the fetchers' loop, which would not advance with
  // 0.
  const int fetcher_count = std::max(1, std::stoi(dm::Flag(argc, argv, "fetchers", "1")));
  const int restarts = std::stoi(dm::Flag(argc, argv, "restarts", "2"));
  const double outage = std::stod(dm::Flag(argc, argv, "outage", "5"));
  const double grace = std::stod(dm::Flag(argc, argv, "grace", "20"));
  const double sample_every = std::stod(dm::Flag(argc, argv, "sample-seconds", "2"));
  const std::string out_dir = dm::Flag(argc, argv, "out", "");
  const std::string binary = dm::Flag(argc, argv, "binary", DM_BINARY_PATH);
  const double duration = minutes * 60;
  // The default 20 minutes give 1200 s of planned load and a hard stop at 1920 s.
  const double hard_stop = duration * 1.5 + 120;

  // Redis comes first because its address is written into the daemon's config.
  auto redis_started = dm::RedisServer::Start();
  if (!redis_started.ok()) {
    std::fprintf(stderr, "redis: %s\n", redis_started.error().message().c_str());
    return 1;
  }
  dm::RedisServer& redis = **redis_started;
  std::string tmpl = (fs::temp_directory_path() / "dm-http-soak-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path nas = dir / "nas", ml = dir / "ml", archive = dir / "archive";
  fs::create_directories(ml);
  fs::create_directories(archive);
  for (int i = 0; i < datasets; ++i) {
    const fs::path d = nas / ("ds-" + std::to_string(i));
    fs::create_directories(d / "sub");
    for (int f = 0; f < 3; ++f) {
      // The size depends on dataset and part and the letter on the part, so a mixed-up copy shows
      // in the comparison: part-1 of ds-2 is 4096 + 194 + 1 = 4291 bytes of "b".
      std::ofstream(d / ("part-" + std::to_string(f))) << std::string(4096 + 97 * i + f, 'a' + f);
    }
    std::ofstream(d / "sub" / "meta.json") << "{\"dataset\": " << i << "}\n";
  }
  {
    // The inner block closes, and so flushes, the config before the daemon is forked to read it.
    // The one-hour age limit matters to the fetchers, which backdate dataset records far beyond
    // it.
    std::ofstream cfg(dir / "c.yaml");
    cfg << "ml_data_dir: " << ml.string() << "\nnas_data_dir: " << nas.string()
        << "\narchive_dir: " << archive.string() << "\nredis_addr: " << redis.addr()
        << "\nhttp_listen: \"127.0.0.1:0\"\ncleanup_interval_seconds: 1\nmax_age_hours: 1\n"
        << "max_size_gb: 1\nauth:\n  enabled: true\n  api_keys:\n    soak:\n      hash: "
        << dm::HashAPIKey(kKey) << "\n      roles: [admin]\n";
  }
  fs::permissions(dir / "c.yaml", fs::perms::owner_read | fs::perms::owner_write);

  const std::string err_path = (dir / "daemon.err").string();
  pid_t pid = fork();
  if (pid == 0) {
    // The daemon gets SIGKILL when the thread that forked it ends, so an aborted soak leaves none
    // running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    FILE* err = std::fopen(err_path.c_str(), "w");
    dup2(fileno(err), STDERR_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    // The wait for the address and the later count of records both parse stderr as JSON lines.
    setenv("LOG_FORMAT", "json", 1);
    const std::string config = (dir / "c.yaml").string();
    execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), "--api-key", kKey, "daemon",
          static_cast<char*>(nullptr));
    // Reached when exec fails; _exit avoids running the parent's exit handlers and flushing its
    // buffers from the child.
    _exit(127);
  }
  std::string addr;
  // 1200 polls 50 ms apart allow about 60 s. Each poll reads the file from its start, so a record
  // caught half written, which parses as discarded, is found whole on a later pass.
  for (int i = 0; i < 1200 && addr.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(err_path);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"msg\":\"serving HTTP\"") == std::string::npos) continue;
      json rec = json::parse(line, nullptr, false);
      if (!rec.is_discarded()) addr = rec.value("addr", "");
    }
  }
  if (addr.empty()) {
    std::fprintf(stderr, "the daemon did not serve:\n%s\n", ReadFile(err_path).c_str());
    // The child may still be running without having served, so it is killed and reaped before
    // giving up.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  // Splits at the last colon: what stands before it is the host and what follows is the port the
  // kernel chose.
  const std::string host = addr.substr(0, addr.rfind(':'));
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::printf(
      "http_soak: %.1f min, %lld requests by %d clients, %d fetches of %d datasets, %d Redis "
      "restarts (%.0f s down each), samples every %.1f s; daemon at %s\n",
      minutes, static_cast<long long>(requests), clients, fetches, datasets, restarts, outage,
      sample_every, addr.c_str());
  std::fflush(stdout);

  // The mix: read routes most, the errors a client makes, a dry run now
  // and then. 5xx during an outage is counted apart.
  const std::vector<Route> routes = {
      {"GET", "/healthz", true, {200}, 6},
      {"GET", "/metrics", true, {200}, 5},
      {"GET", "/v1/datasets", true, {200}, 6},
      {"GET", "/v1/transfers/{ds}", true, {200, 404}, 2},
      {"GET", "/v1/fetches/{fetch}", true, {200, 404}, 2},
      {"GET", "/v1/fetches/no-such-fetch", true, {404}, 1},
      {"GET", "/v1/fleet", true, {200}, 1},
      {"GET", "/v1/locate/{ds}", true, {200, 404}, 1},
      {"GET", "/", true, {200}, 1},
      {"GET", "/no-such-route", true, {404}, 1},
      {"GET", "/v1/datasets?bogus=1", true, {400}, 1},
      {"GET", "/v1/datasets", false, {401}, 1},
      {"POST", "/v1/cleanup?dry_run=1", true, {200}, 1},
  };
  // Holds each route's index as many times as its weight, 29 entries in all. Request n takes entry
  // n % 29, so requests 0 to 5 go to /healthz, 6 to 10 to /metrics, and request 29 starts over.
  // Changing a weight shifts this order.
  std::vector<size_t> wheel;
  for (size_t r = 0; r < routes.size(); ++r) {
    for (int w = 0; w < routes[r].weight; ++w) wheel.push_back(r);
  }

  Outages outages;
  // Guards what the threads share: the samples, the merged tallies, latest_fetch and the fetch
  // counts and times. Outages has its own lock. After the joins main reads them without it.
  std::mutex mu;
  std::vector<Tally> tallies(routes.size());
  // Until the first fetch is accepted, this stands in for an id and the route answers 404, which
  // its `want` list allows.
  std::string latest_fetch = "none-yet";
  std::atomic<int64_t> next_request{0};
  // Set after the workers and fetchers are joined, so in practice it is the sampler that it ends.
  std::atomic<bool> stop{false};
  const auto t0 = Steady::now();
  // Taken beside t0, so that outage times kept on the wall clock can be printed as seconds into
  // the run.
  const double wall0 = WallSeconds();
  auto since = [&] { return std::chrono::duration<double>(Steady::now() - t0).count(); };
  // Sleeps in steps of at most 0.2 s so that a set `stop` is noticed soon. A time already past
  // returns at once, which lets a caller that has fallen behind catch up.
  auto sleep_until = [&](double at) {
    while (!stop && since() < at) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.2, at - since())));
    }
  };

  std::vector<ProcSample> samples;
  std::thread sampler([&] {
    for (int64_t k = 0; !stop && since() < hard_stop + 60; ++k) {
      // Sample k is due at k * sample_every from the start, so the time spent reading /proc does
      // not add up to a drift.
      sleep_until(static_cast<double>(k) * sample_every);
      ProcSample s;
      s.t = since();
      if (ReadProc(pid, s)) {
        std::lock_guard<std::mutex> lock(mu);
        samples.push_back(s);
      }
    }
  });

  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      // One client per thread, so each worker keeps its own connection alive.
      httplib::Client client(host, port);
      client.set_keep_alive(true);
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(30, 0);
      std::vector<Tally> mine(routes.size());
      // The shared counter hands each number to exactly one worker. A slow answer holds up one
      // worker while the others take the following numbers.
      for (int64_t n = next_request++; n < requests; n = next_request++) {
        // Request n is due at its share of the run: of 200000 requests over 1200 s, number 50000
        // is due at 300 s.
        sleep_until(duration * static_cast<double>(n) / static_cast<double>(requests));
        // The number just taken is given up unsent; the total then falls short of --requests and
        // the soak fails.
        if (stop || since() > hard_stop) break;
        const size_t r = wheel[static_cast<size_t>(n) % wheel.size()];
        const Route& route = routes[r];
        std::string path = route.path;
        if (size_t at = path.find("{ds}"); at != std::string::npos) {
          // The dataset changes every 7 numbers and is shifted by the worker's index: n = 70 on
          // worker 2 asks for ds-12 when there are 40. The modulo needs --datasets to be at least
          // 1, here and in the fetchers.
          path.replace(at, 4, "ds-" + std::to_string((n / 7 + c) % datasets));
        }
        if (size_t at = path.find("{fetch}"); at != std::string::npos) {
          std::lock_guard<std::mutex> lock(mu);
          path.replace(at, 7, latest_fetch);
        }
        httplib::Headers headers;
        if (route.key) headers.emplace("X-API-Key", kKey);
        const auto s0 = Steady::now();
        httplib::Result res = route.method == "GET"
                                  ? client.Get(path.c_str(), headers)
                                  : client.Post(path.c_str(), headers, "", "application/json");
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - s0).count();
        // 0 stands for no answer at all; no route has it in `want`, so it counts as wrong.
        const int status = res ? res->status : 0;
        Tally& t = mine[r];
        ++t.statuses[status];
        t.ms.push_back(ms);
        if (std::find(route.want.begin(), route.want.end(), status) == route.want.end()) {
          const double wall = WallSeconds();
          // Tests the request's end and its start. An answer that arrives just after a window but
          // was asked for inside it, say 3000 ms earlier, still belongs to the outage.
          if (outages.Within(wall) || outages.Within(wall - ms / 1000)) {
            ++t.wrong_outage;
          } else {
            ++t.wrong;
            ++t.wrong_statuses[status];
          }
        }
      }
      // Merging once at the end keeps the workers from contending for the lock while they measure
      // latencies.
      std::lock_guard<std::mutex> lock(mu);
      for (size_t r = 0; r < routes.size(); ++r) {
        for (auto [st, n] : mine[r].statuses) tallies[r].statuses[st] += n;
        for (auto [st, n] : mine[r].wrong_statuses) tallies[r].wrong_statuses[st] += n;
        tallies[r].ms.insert(tallies[r].ms.end(), mine[r].ms.begin(), mine[r].ms.end());
        tallies[r].wrong += mine[r].wrong;
        tallies[r].wrong_outage += mine[r].wrong_outage;
      }
    });
  }

  // The fetches, one after another on their own schedule.
  std::map<std::string, int64_t> fetch_states;
  // Submissions answered with anything but 202 are split by whether an outage was on; unfinished
  // fetches are accepted ones that reached no end state in time.
  int64_t fetch_submit_wrong = 0, fetch_submit_outage = 0, fetch_unfinished = 0;
  std::vector<double> fetch_seconds;
  std::vector<std::thread> fetchers;
  for (int f = 0; f < fetcher_count; ++f)
    fetchers.emplace_back([&, f] {
      httplib::Client client(host, port);
      client.set_keep_alive(true);
      client.set_connection_timeout(5, 0);
      client.set_read_timeout(30, 0);
      const httplib::Headers headers = {{"X-API-Key", kKey}};
      // Each fetcher starts at its own index and steps by their number, so no fetch is submitted
      // twice: of two, fetcher 1 takes 1, 3, 5 and so on.
      for (int i = f; i < fetches; i += fetcher_count) {
        sleep_until(duration * static_cast<double>(i) / static_cast<double>(fetches));
        if (stop || since() > hard_stop) break;
        const std::string job = "soak-job-" + std::to_string(i);
        // The datasets are used in turn, so with 40 of them fetch 40 asks for ds-0 again.
        const std::string ds = "ds-" + std::to_string(i % datasets);
        const json body = {{"job", job}, {"datasets", {ds}}};
        const auto f0 = Steady::now();
        httplib::Result res = client.Post("/v1/fetch", headers, body.dump(), "application/json");
        std::string id;
        // A 202 can mean a new fetch, which has an id to follow, or one already running for that
        // dataset. The latter is just counted, and the loop moves on without marking the job or
        // ageing the record.
        if (res && res->status == 202) {
          json doc = json::parse(res->body, nullptr, false);
          if (!doc.is_discarded() && doc.contains("fetches") && !doc["fetches"].empty()) {
            id = doc["fetches"][0].value("id", "");
          } else if (!doc.is_discarded() && doc.contains("in_progress") &&
                     !doc["in_progress"].empty()) {
            std::lock_guard<std::mutex> lock(mu);
            ++fetch_states["already in progress"];
          }
        } else {
          std::lock_guard<std::mutex> lock(mu);
          if (outages.Within(WallSeconds())) {
            ++fetch_submit_outage;
          } else {
            ++fetch_submit_wrong;
            std::printf("  fetch %d: answer %d %s\n", i, res ? res->status : 0,
                        res ? res->body.c_str() : "");
          }
          continue;
        }
        if (id.empty()) continue;
        {
          std::lock_guard<std::mutex> lock(mu);
          latest_fetch = id;
        }
        std::string state;
        const auto until = Steady::now() + std::chrono::seconds(120);
        while (Steady::now() < until) {
          // A poll that fails or gets another status is tried again after the pause, so a Redis
          // outage in the middle of a fetch does not end the following early.
          httplib::Result st = client.Get(("/v1/fetches/" + id).c_str(), headers);
          if (st && st->status == 200) {
            json doc = json::parse(st->body, nullptr, false);
            const std::string s = doc.is_discarded() ? "" : doc.value("state", "");
            if (s == "copied" || s == "present" || s == "failed" || s == "cancelled") {
              state = s;
              break;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          // An empty state means the deadline passed before any of the four end states was seen.
          if (state.empty()) {
            ++fetch_unfinished;
          } else {
            ++fetch_states[state];
            fetch_seconds.push_back(std::chrono::duration<double>(Steady::now() - f0).count());
          }
        }
        // The job ends; three fetches in four leave their dataset old enough
        // for the next cleanup to archive it.
        (void)redis.RawCommand({"HSET", "ml:status:" + job, "status", "completed"});
        // Fetches 3, 7, 11 and so on leave the record alone. With 40 datasets, a multiple of 4,
        // these fall on the same datasets each time round, so ds-3, ds-7 and their like are never
        // backdated here.
        if (i % 4 != 3) {
          const json record = {{"name", ds},
                               {"size_bytes", 3 * 4096},
                               {"location", "ml"},
                               {"last_access", "2001-01-01T00:00:00Z"}};
          (void)redis.RawCommand({"SET", "ml:dataset:" + ds, record.dump()});
        }
      }
    });

  // The Redis outages.
  for (int k = 1; k <= restarts; ++k) {
    // Spaces the kills inside the run, with none at its ends: two restarts in 1200 s fall at 400 s
    // and 800 s.
    sleep_until(duration * k / (restarts + 1));
    if (stop) break;
    const double from = WallSeconds();
    // Opened before the kill, so that a request failing the moment Redis goes down already falls
    // inside the window.
    outages.Open(from);
    redis.Kill();
    std::printf("  %6.1f s: Redis killed\n", since());
    std::fflush(stdout);
    sleep_until(since() + outage);
    dm::Status st = redis.Restart();
    // A failed restart is tried up to 50 more times, 200 ms apart. The window stays open
    // meanwhile.
    for (int tries = 0; !st.ok() && tries < 50; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      st = redis.Restart();
    }
    // The grace runs from the end of the restart attempts and covers the errors the daemon may
    // still report while it recovers its connections.
    outages.Close(WallSeconds() + grace);
    std::printf("  %6.1f s: Redis started again%s\n", since(),
                st.ok() ? "" : (" FAILED: " + st.error().message()).c_str());
    std::fflush(stdout);
  }

  for (std::thread& w : workers) w.join();
  for (std::thread& f : fetchers) f.join();
  const double load_seconds = since();
  // Must follow the joins above: set earlier, it would make the workers and fetchers drop their
  // remaining work. The sampler is joined before SIGTERM, so no sample shows the daemon shutting
  // down.
  stop = true;
  sampler.join();

  // SIGTERM and the exit.
  const auto k0 = Steady::now();
  // Records stamped from this moment on are listed as shutdown records and do not fail the soak.
  const double term_wall = WallSeconds();
  kill(pid, SIGTERM);
  int status = 0;
  pid_t waited = 0;
  // Polls rather than blocks, so that a daemon that ignores SIGTERM can be killed after 60 s. The
  // 5 ms pause limits how finely the exit time is measured.
  while ((waited = waitpid(pid, &status, WNOHANG)) == 0 &&
         Steady::now() - k0 < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waited == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const double exit_ms = std::chrono::duration<double, std::milli>(Steady::now() - k0).count();
  // After the SIGKILL path `waited` is still 0, so a daemon that had to be killed fails here
  // whatever its status says.
  const bool exited_ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;

  bool ok = true;
  int64_t sent = 0;
  std::printf("load: %.1f s\nanswers per route:\n", load_seconds);
  for (size_t r = 0; r < routes.size(); ++r) {
    const Tally& t = tallies[r];
    // Each request sent adds one latency, answered or not, so this counts requests rather than
    // answers.
    sent += static_cast<int64_t>(t.ms.size());
    std::string st;
    for (auto [code, n] : t.statuses) st += " " + std::to_string(code) + "x" + std::to_string(n);
    std::printf("  %-4s %-28s %7zu  p50 %7.2f ms  p99 %8.2f ms  max %8.1f ms  |%s",
                routes[r].method.c_str(), routes[r].path.c_str(), t.ms.size(),
                Percentile(t.ms, 0.5), Percentile(t.ms, 0.99),
                t.ms.empty() ? 0 : *std::max_element(t.ms.begin(), t.ms.end()), st.c_str());
    if (t.wrong_outage)
      std::printf("  (%lld other during outages)", static_cast<long long>(t.wrong_outage));
    if (t.wrong) {
      ok = false;
      std::printf("  WRONG outside outages:");
      for (auto [code, n] : t.wrong_statuses)
        std::printf(" %dx%lld", code, static_cast<long long>(n));
    }
    std::printf("\n");
  }
  std::printf("requests sent: %lld of %lld (%.0f req/s)\n", static_cast<long long>(sent),
              static_cast<long long>(requests), static_cast<double>(sent) / load_seconds);
  if (sent < requests) ok = false;

  int64_t fetch_ended = 0;
  std::printf("fetches:");
  for (auto [s, n] : fetch_states) {
    std::printf(" %s %lld", s.c_str(), static_cast<long long>(n));
    if (s != "already in progress") fetch_ended += n;
  }
  std::printf("; refused during outages %lld, refused otherwise %lld, not ended in 120 s %lld\n",
              static_cast<long long>(fetch_submit_outage),
              static_cast<long long>(fetch_submit_wrong), static_cast<long long>(fetch_unfinished));
  std::printf(
      "  fetch, request to end: p50 %.2f s  p99 %.2f s  max %.2f s\n",
      Percentile(fetch_seconds, 0.5), Percentile(fetch_seconds, 0.99),
      fetch_seconds.empty() ? 0 : *std::max_element(fetch_seconds.begin(), fetch_seconds.end()));
  // Refusals outside the outages, fetches that did not end and cancelled ones fail the soak. Those
  // that ended as "failed" or were refused during an outage are printed without affecting the
  // verdict.
  if (fetch_submit_wrong || fetch_unfinished || fetch_states.count("cancelled")) ok = false;

  // The process figures.
  const double warm = duration / 10;
  std::printf("daemon, %zu samples (slopes after the first %.0f s):\n", samples.size(), warm);
  struct Figure {
    const char* name;
    double ProcSample::*field;
    const char* unit;
  };
  for (const Figure& fig : {Figure{"RSS", &ProcSample::rss_kib, "KiB"},
                            Figure{"open descriptors", &ProcSample::fds, ""},
                            Figure{"threads", &ProcSample::threads, ""}}) {
    // The fit over the whole run supplies its lowest value and slope for the printout; the verdict
    // rests on the fit after the warm-up.
    const Fit all = LeastSquares(samples, fig.field, 0);
    const Fit f = LeastSquares(samples, fig.field, warm);
    const double move = f.slope * f.span;
    // Either test is enough: the drift over the window lies within twice the scatter, or the slope
    // cannot be told from zero at two standard errors. For example 0.01 KiB/s over 1080 s moves
    // 10.8 KiB, which is flat against a noise of 6.
    const bool flat = std::fabs(move) <= 2 * f.noise || std::fabs(f.slope) <= 2 * f.slope_se;
    std::printf(
        "  %-16s mean %.1f %s, min %.0f, max %.0f; slope %+.3f %s/min (s.e. %.3f) -> %+.1f over "
        "%.0f s against a noise (residual sd) of %.1f: %s; whole run from %.0f: slope %+.3f/min\n",
        fig.name, f.mean, fig.unit, f.min, f.max, f.slope * 60, fig.unit, f.slope_se * 60, move,
        f.span, f.noise, flat ? "flat" : "NOT FLAT", all.min, all.slope * 60);
    if (!flat) ok = false;
  }

  // The records.
  std::map<std::string, int64_t> outside, inside, plain, shutdown;
  int64_t records = 0, errors_outside = 0;
  {
    std::ifstream in(err_path);
    for (std::string line; std::getline(in, line);) {
      json rec = json::parse(line, nullptr, false);
      if (rec.is_discarded() || !rec.is_object()) {
        // The plain log lines of start-up ("authenticated as user ...").
        ++plain[line.size() > 20 ? line.substr(20, 100) : line];
        continue;
      }
      ++records;
      const std::string level = rec.value("level", "");
      if (level != "WARN" && level != "ERROR") continue;
      const double t = ParseRFC3339(rec.value("time", ""));
      // The level, the message and the first 100 characters of the error form the key under which
      // records are grouped.
      std::string what = level + " " + rec.value("msg", "");
      if (rec.contains("error") && rec["error"].is_string()) {
        what += ": " + rec["error"].get<std::string>().substr(0, 100);
      }
      // Tested before the outages, because the grace of a late outage can reach past SIGTERM. A
      // record whose time cannot be parsed has t = -1 and falls through to the outside group,
      // which fails the soak.
      if (t >= term_wall) {
        ++shutdown[what];
      } else if (t >= 0 && outages.Within(t)) {
        ++inside[what];
      } else {
        ++outside[what];
        if (level == "ERROR") ++errors_outside;
      }
    }
  }
  std::printf("daemon records: %lld\n  warnings and errors during the Redis outages:\n",
              static_cast<long long>(records));
  for (auto [what, n] : inside)
    std::printf("    %5lld  %s\n", static_cast<long long>(n), what.c_str());
  std::printf("  warnings and errors after SIGTERM:%s\n", shutdown.empty() ? " none" : "");
  for (auto [what, n] : shutdown)
    std::printf("    %5lld  %s\n", static_cast<long long>(n), what.c_str());
  std::printf("  plain log lines:%s\n", plain.empty() ? " none" : "");
  for (auto [what, n] : plain)
    std::printf("    %5lld  %s\n", static_cast<long long>(n), what.c_str());
  std::printf("  warnings and errors outside them:%s\n", outside.empty() ? " none" : "");
  for (auto [what, n] : outside)
    std::printf("    %5lld  %s\n", static_cast<long long>(n), what.c_str());
  if (!outside.empty()) ok = false;
  for (auto [a, b] : outages.spans()) {
    std::printf("  outage window %.1f s to %.1f s of the run\n", a - wall0, b - wall0);
  }

  // The data: every dataset in the data directory and every archived copy
  // is the NAS copy; no staging left.
  int64_t in_ml = 0, in_archive = 0, differing = 0, staging = 0, lock_files = 0;
  // With an error code the iterators do not throw on a directory that cannot be opened; the loop
  // then has nothing to visit.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ml, ec)) {
    const std::string name = e.path().filename().string();
    // Names starting with a dot are not datasets. What lies in them, apart from lock files, counts
    // as left in staging.
    if (name.rfind(".", 0) == 0) {
      for (const auto& s : fs::directory_iterator(e.path(), ec)) {
        // The datasets' lock files stay, one per name (dataset_lock.h).
        if (s.path().filename().string().ends_with(":lock")) {
          ++lock_files;
          continue;
        }
        // Counts every entry but names just the first five, to keep the report short.
        if (staging++ < 5)
          std::printf("  left in %s: %s\n", name.c_str(), s.path().filename().c_str());
      }
      continue;
    }
    ++in_ml;
    if (!SameTree(e.path(), nas / name)) ++differing;
  }
  // The archive has two levels, a directory per archiving with the datasets below it, so one
  // dataset can be counted here several times.
  for (const auto& stamp : fs::directory_iterator(archive, ec)) {
    for (const auto& e : fs::directory_iterator(stamp.path(), ec)) {
      ++in_archive;
      if (!SameTree(e.path(), nas / e.path().filename())) ++differing;
    }
  }
  std::printf(
      "data: %lld datasets in the data directory, %lld archived copies, %lld differing from "
      "the NAS, %lld entries left in staging (beside %lld lock files)\n",
      static_cast<long long>(in_ml), static_cast<long long>(in_archive),
      static_cast<long long>(differing), static_cast<long long>(staging),
      static_cast<long long>(lock_files));
  if (differing || staging) ok = false;
  std::printf(
      "SIGTERM to exit: %.0f ms, %s\n", exit_ms,
      exited_ok ? "status 0"
                : (waited == 0
                       ? "killed after 60 s"
                       : ("status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1))
                             .c_str()));
  if (!exited_ok) ok = false;
  (void)fetch_ended;
  (void)errors_outside;

  // Saved before the temporary directory is removed below, as the daemon's log lives in it.
  // Without --out both the samples and the log are gone after the run.
  if (!out_dir.empty()) {
    fs::create_directories(out_dir, ec);
    std::ofstream csv(fs::path(out_dir) / "samples.csv");
    csv << "seconds,rss_kib,fds,threads\n";
    for (const ProcSample& s : samples) {
      csv << s.t << "," << s.rss_kib << "," << s.fds << "," << s.threads << "\n";
    }
    fs::copy_file(err_path, fs::path(out_dir) / "daemon.err", fs::copy_options::overwrite_existing,
                  ec);
  }
  fs::remove_all(dir, ec);
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
