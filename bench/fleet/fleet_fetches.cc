/*
 * Runs one command per host at the same time and turns the results into the figures of a round.
 * FetchEverywhere builds the commands, reads the links' byte counters before and after RunAtOnce,
 * then takes copy times and sources from the JSON log each child wrote to stderr and compares the
 * copies with the NAS's. RunAtOnce and Stop share a list of live children and a stop flag, so
 * another thread can kill a round under way. Nothing here clears that flag: once it is set, later
 * rounds start no children.
 */
#include "fleet_fetches.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace dm::fleet_bench {

namespace {

namespace fs = std::filesystem;
using testing_commands::Child;
using SystemClock = std::chrono::system_clock;

// Guards g_running, and makes the stop check and the start of a child one step.
std::mutex g_mu;
// Borrowed pointers: RunAtOnce owns the children, and each waiter removes its entry before the
// owner goes away.
std::vector<Child*> g_running;
std::atomic<bool> g_stopped{false};

double SecondsBetween(SystemClock::time_point a, SystemClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// "2026-01-02T03:04:05.123456789Z" as a time point; nullopt when it is not
// one.
std::optional<SystemClock::time_point> ParseTime(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  // The fraction is scaled to nanoseconds: ".25" reads as 25 with two digits, then seven more
  // multiplications by ten give 250000000. Digits past the ninth are skipped.
  int64_t nanos = 0;
  if (*rest == '.') {
    int digits = 0;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (*rest - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // timegm reads the fields as UTC. What follows the fraction, such as the "Z", is not checked.
  return SystemClock::from_time_t(timegm(&tm)) +
         std::chrono::duration_cast<SystemClock::duration>(std::chrono::nanoseconds(nanos));
}

// The time of the first JSON record of `stderr_text` with message `msg`,
// and the record itself.
std::optional<SystemClock::time_point> FirstRecord(const std::string& stderr_text,
                                                   const std::string& msg,
                                                   nlohmann::json* record = nullptr) {
  std::istringstream in(stderr_text);
  for (std::string line; std::getline(in, line);) {
    // A cheap filter before parsing; the exact comparison of "msg" below decides, since the text
    // may also occur in another field.
    if (line.find(msg) == std::string::npos) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("msg", "") != msg) continue;
    // Filled even when the record's time does not parse, in which case the result is still
    // nullopt.
    if (record != nullptr) *record = j;
    return ParseTime(j.value("time", ""));
  }
  return std::nullopt;
}

// Paths relative to `root`, sorted so that two trees can be compared with ==. A missing root gives
// an empty list.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  // Two failed file_size calls return the same value, so the error codes have to be tested as
  // well.
  if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const std::streamsize got = fa.gcount();
    if (got != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(got)) != 0) {
      return false;
    }
    // A short read is the end of both files. A file of exactly 1 MiB takes a second pass, which
    // reads 0 bytes and ends here.
    if (got < static_cast<std::streamsize>(ba.size())) return true;
  }
}

}  // namespace

LinkBytes SentBytes(const Fleet& fleet) {
  LinkBytes b;
  if (Result<int64_t> nas = fleet.NasSentBytes(); nas.ok()) b.nas = *nas;
  int64_t hosts = 0;
  for (int i = 0; i < fleet.size(); ++i) {
    std::string out;
    if (!RunProgram(
             Fleet::InNamespace(fleet.ml_ns(i), {"cat", "/sys/class/net/eth0/statistics/tx_bytes"}),
             &out)
             .ok()) {
      // One unreadable host leaves `hosts` unset, so a partial sum is not taken for the total.
      return b;
    }
    hosts += std::strtoll(out.c_str(), nullptr, 10);
  }
  b.hosts = hosts;
  return b;
}

// A negative reading means unknown, and the difference is then left unset.
LinkBytes Sent(const LinkBytes& before, const LinkBytes& after) {
  LinkBytes d;
  if (before.nas >= 0 && after.nas >= 0) d.nas = after.nas - before.nas;
  if (before.hosts >= 0 && after.hosts >= 0) d.hosts = after.hosts - before.hosts;
  return d;
}

// With `cap` slots, the k-th start in time order takes the slot freed by the (k - cap)-th end. For
// cap 2, starts 0, 0, 10.5, 12 and ends 10, 11.5, 20, 22 the gaps are 0.5 and 0.5. There are none
// when no more than `cap` hosts copied, and a gap is negative when more than `cap` copies
// overlapped.
std::vector<double> HandoverGaps(const RoundFigures& round, int cap) {
  std::vector<SystemClock::time_point> starts, ends;
  for (const HostFigures& h : round.hosts) {
    if (h.copy_s < 0) continue;
    starts.push_back(h.copy_start);
    ends.push_back(h.copy_end);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::vector<double> gaps;
  for (size_t k = static_cast<size_t>(cap); k < starts.size(); ++k) {
    gaps.push_back(SecondsBetween(ends[k - static_cast<size_t>(cap)], starts[k]));
  }
  return gaps;
}

void Stop() {
  // Set before the lock is taken: a child being started is either in the list by the time the loop
  // runs, or its start sees the flag.
  g_stopped = true;
  std::lock_guard<std::mutex> lock(g_mu);
  for (Child* c : g_running) c->Signal(SIGKILL);
}

bool Stopped() { return g_stopped; }

// Empties the hosts' data directories and Redis, so the next round starts cold; the NAS's dataset
// stays. Errors are ignored.
void ResetFleet(Fleet& fleet) {
  for (int i = 0; i < fleet.size(); ++i) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(fleet.ml_data_dir(i), ec);
         !ec && it != fs::directory_iterator(); ++it) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  (void)fleet.redis().RawCommand({"FLUSHALL"});
}

bool SameAsNas(const Fleet& fleet, int i, const std::string& dataset) {
  const std::string nas = fleet.nas_data_dir() + "/" + dataset;
  const std::string ml = fleet.ml_data_dir(i) + "/" + dataset;
  const std::vector<std::string> files = FilesUnder(nas);
  // An empty or missing dataset on the NAS counts as different, so two empty trees do not pass as
  // a good copy.
  if (files.empty() || files != FilesUnder(ml)) return false;
  for (const std::string& f : files) {
    if (!SameFile(nas + "/" + f, ml + "/" + f)) return false;
  }
  return true;
}

// Results keep the order of `commands`; a command that never ran keeps a default `ended`.
// `most_at_nas` is only ever raised.
std::vector<Finished> RunAtOnce(Fleet& fleet, const std::vector<Command>& commands,
                                std::chrono::seconds bound, int* most_at_nas) {
  const size_t n = commands.size();
  std::vector<Finished> done(n);
  if (Stopped()) return done;
  // The most copies the NAS serves at once, sampled every 50 ms.
  std::atomic<bool> sampling{true};
  // Written by the sampler alone, so its separate load and store lose no update.
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), fleet.CopiesAtNas());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Sized up front: the waiters hold references into this vector and `done`, which must not
  // reallocate.
  std::vector<std::unique_ptr<Child>> children(n);
  std::vector<std::thread> waiters;
  for (size_t k = 0; k < n; ++k) {
    testing_commands::ChildOptions o;
    o.cwd = commands[k].cwd;
    for (const auto& [name, value] : commands[k].env) o.env[name] = value;
    const std::vector<std::string> args(commands[k].argv.begin() + 1, commands[k].argv.end());
    done[k].started = SystemClock::now();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (Stopped()) break;
      children[k] = Child::Start(commands[k].argv[0], args, o);
      if (children[k] != nullptr) g_running.push_back(children[k].get());
    }
    if (children[k] == nullptr) continue;
    waiters.emplace_back([&, k] {
      // Waits without the lock, or Stop could not get in to kill the children.
      const int status = children[k]->Wait(bound);
      done[k].ended = SystemClock::now();
      done[k].status = status;
      std::lock_guard<std::mutex> lock(g_mu);
      g_running.erase(std::find(g_running.begin(), g_running.end(), children[k].get()));
    });
  }
  for (std::thread& w : waiters) w.join();
  sampling = false;
  sampler.join();
  for (size_t k = 0; k < n; ++k) {
    // Read only after every waiter has joined.
    if (children[k] != nullptr) done[k].err = children[k]->err();
  }
  if (most_at_nas != nullptr) *most_at_nas = std::max(*most_at_nas, most.load());
  return done;
}

RoundFigures FetchEverywhere(Fleet& fleet, const std::string& binary,
                             const std::vector<std::string>& configs, const std::string& dataset,
                             std::chrono::seconds bound) {
  RoundFigures round;
  const int n = fleet.size();
  round.hosts.resize(static_cast<size_t>(n));
  std::vector<Command> commands;
  for (int i = 0; i < n; ++i) {
    Command c;
    c.argv = {"/usr/sbin/ip",
              "netns",
              "exec",
              fleet.ml_ns(i),
              binary,
              "--config",
              configs.at(static_cast<size_t>(i)),
              "fetch",
              "bench" + std::to_string(i),
              dataset};
    c.cwd = fleet.dir();
    // FirstRecord needs JSON lines, and ParseTime takes their times as UTC.
    c.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
             {"HOME", fleet.dir() + "/home" + std::to_string(i)},
             {"TZ", "UTC"},
             {"LOG_FORMAT", "json"}};
    commands.push_back(std::move(c));
  }
  // The counters are read outside t0 to t1, so reading them does not add to the wall time.
  const LinkBytes before = SentBytes(fleet);
  const auto t0 = SystemClock::now();
  const std::vector<Finished> done = RunAtOnce(fleet, commands, bound, &round.most_copies_at_nas);
  const auto t1 = SystemClock::now();
  const LinkBytes sent = Sent(before, SentBytes(fleet));

  round.wall_s = SecondsBetween(t0, t1);
  round.nas_bytes = sent.nas;
  round.host_bytes = sent.hosts;
  for (int i = 0; i < n; ++i) {
    const Finished& d = done[static_cast<size_t>(i)];
    HostFigures& h = round.hosts[static_cast<size_t>(i)];
    h.status = d.status;
    // Never started or never waited for: its times stay unset.
    if (d.ended == SystemClock::time_point{}) continue;
    h.to_end_s = SecondsBetween(d.started, d.ended);
    if (auto at = FirstRecord(d.err, "transferring dataset")) {
      // Subtracts our clock from a time in the child's log, which is why this code uses the system
      // clock and not a steady one.
      h.to_copy_s = SecondsBetween(d.started, *at);
      h.copy_start = *at;
    }
    nlohmann::json record;
    if (auto at = FirstRecord(d.err, "transfer complete", &record)) {
      h.source = record.value("source", "");
      h.copy_end = *at;
      if (h.to_copy_s >= 0) h.copy_s = SecondsBetween(h.copy_start, h.copy_end);
    }
    // Compared after the round was timed, and only for a fetch that exited with 0.
    h.identical = h.status == 0 && SameAsNas(fleet, i, dataset);
    // Keeps the lowest-numbered failing host, with the last 2000 bytes of its stderr: of 5000
    // bytes, those from 3000 on.
    if (h.status != 0 && round.first_error.empty()) {
      round.first_error = "host " + std::to_string(i) + " exited " + std::to_string(h.status) +
                          ": " + d.err.substr(d.err.size() > 2000 ? d.err.size() - 2000 : 0);
    }
  }
  return round;
}

}  // namespace dm::fleet_bench
