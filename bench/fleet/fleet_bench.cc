// Fleet benchmark: many ML servers fetching one dataset from one NAS, on
// the namespace fleet (a NAS behind a tc-shaped link, N ML namespaces, one
// Redis), each host running the built data_manager. Needs root.
//
//   fleet_bench [--mode=cap|peer|both] [--hosts=16] [--size-mib=1024]
//               [--files=8] [--nas-mbit=200] [--caps=1,2]
//               [--peer-nas-mbit=1000] [--peer-mbit=1000] [--peer-cap=1]
//               [--peer-uploads=2] [--binary=<data_manager>]
//
// cap:  every host fetches the dataset at once through the NAS link shaped
//       to --nas-mbit, peer_fetch off: without a cap (the baseline: the
//       same link, so the same total bandwidth), then with each of --caps
//       as nas_max_transfers. Each round prints its wall time, the bytes
//       the NAS link sent (and as copies of the dataset), the most copies
//       the NAS served at once (its rsync senders, sampled every 50 ms),
//       and fairness: the shortest and longest wait per host from its
//       fetch's start to its copy's start, and to its end.
// peer: the NAS link shaped to --peer-nas-mbit and every ML host's link to
//       --peer-mbit; in the same fleet, one after the other: all from the
//       NAS with nas_max_transfers --peer-cap; a plain doubling tree of
//       `rsync -a` over ssh between the namespaces (host 0 pulls from the
//       NAS, then in round k every host that holds the copy serves one
//       that does not); and every host fetching at once with peer_fetch,
//       the same cap and peer_max_uploads --peer-uploads.
//
// rsync_compress is off everywhere (the data are random). Every copy is
// compared with the NAS's byte for byte. Each round is bounded (three
// times the time its bytes take at the link's rate, plus five minutes);
// SIGINT or SIGTERM kills the round's fetches, and the fleet (namespaces,
// servers, the temporary directory) is removed at the end either way.
// Figures go to standard output; nothing is asserted.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fleet.h"
#include "fleet_fetches.h"
#include "fleet_tree.h"

namespace dm {
namespace {

namespace fs = std::filesystem;
using fleet_bench::HostFigures;
using fleet_bench::RoundFigures;

constexpr const char* kDataset = "fleetset";

int g_signal_pipe[2] = {-1, -1};
std::string g_binary = DM_BINARY_PATH;

void OnSignal(int) {
  const char c = 's';
  (void)!::write(g_signal_pipe[1], &c, 1);
}

// SIGINT and SIGTERM stop the benchmark through a thread of its own (a
// handler, so children still start with the default dispositions).
void StopOnSignals() {
  if (::pipe(g_signal_pipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([] {
    char c = 0;
    while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "stopping: the fetches are killed, then the fleet is removed\n");
    fleet_bench::Stop();
  }).detach();
}

// `files` files of random bytes, `total` bytes in all, under the NAS.
void MakeDataset(const std::string& dir, int64_t total, int files) {
  fs::create_directories(dir);
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (int f = 0; f < files; ++f) {
    int64_t left = total / files + (f == 0 ? total % files : 0);
    std::ofstream out(dir + "/part" + std::to_string(f) + ".bin", std::ios::binary);
    while (left > 0) {
      for (uint64_t& w : block) {  // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        w = z ^ (z >> 31);
      }
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
}

struct Spread {
  double min = 0, max = 0;
};

template <typename F>
Spread SpreadOf(const std::vector<HostFigures>& hosts, F field) {
  Spread s{1e300, -1e300};
  for (const HostFigures& h : hosts) {
    const double v = field(h);
    if (v < 0) continue;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
  }
  if (s.max < s.min) s = {-1, -1};
  return s;
}

int Identical(const std::vector<HostFigures>& hosts) {
  return static_cast<int>(
      std::count_if(hosts.begin(), hosts.end(), [](const HostFigures& h) { return h.identical; }));
}

void PrintHeader() {
  std::printf("  %-22s %8s %16s %7s %6s %17s %17s %9s\n", "round", "wall s", "NAS bytes", "copies",
              "at NAS", "to copy min-max s", "to end min-max s", "identical");
}

void PrintRound(const std::string& label, const RoundFigures& r, int64_t dataset_bytes) {
  const Spread to_copy = SpreadOf(r.hosts, [](const HostFigures& h) { return h.to_copy_s; });
  const Spread to_end = SpreadOf(r.hosts, [](const HostFigures& h) { return h.to_end_s; });
  std::printf("  %-22s %8.1f %16lld %7.3f %6d %8.1f-%-8.1f %8.1f-%-8.1f %5d/%-3zu\n", label.c_str(),
              r.wall_s, static_cast<long long>(r.nas_bytes),
              static_cast<double>(r.nas_bytes) / static_cast<double>(dataset_bytes),
              r.most_copies_at_nas, to_copy.min, to_copy.max, to_end.min, to_end.max,
              Identical(r.hosts), r.hosts.size());
  if (!r.first_error.empty()) std::printf("    first failure: %s\n", r.first_error.c_str());
  std::fflush(stdout);
}

// min / median / max of `v`.
std::string MinMedMax(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
  return buf;
}

// With a cap: each copy's duration and the slots' idle time between copies.
void PrintHandovers(const RoundFigures& r, int cap) {
  std::vector<double> copies;
  for (const HostFigures& h : r.hosts) {
    if (h.copy_s >= 0) copies.push_back(h.copy_s);
  }
  std::printf("    copy s (min / median / max) %s; slot idle between copies s %s\n",
              MinMedMax(copies).c_str(), MinMedMax(fleet_bench::HandoverGaps(r, cap)).c_str());
}

// What the ML hosts' links sent: the copies that went from host to host.
void PrintHostBytes(const RoundFigures& r, int64_t dataset_bytes) {
  std::printf("    ML host links sent %lld bytes (%.3f copies)\n",
              static_cast<long long>(r.host_bytes),
              static_cast<double>(r.host_bytes) / static_cast<double>(dataset_bytes));
}

// Where the copies came from: "nas 1, ml0 2, ml1 3 ..."
void PrintSources(const RoundFigures& r) {
  std::vector<std::pair<std::string, int>> counts;
  for (const HostFigures& h : r.hosts) {
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return c.first == h.source; });
    if (it == counts.end()) {
      counts.emplace_back(h.source, 1);
    } else {
      ++it->second;
    }
  }
  std::sort(counts.begin(), counts.end());
  std::printf("    sources:");
  for (const auto& [source, n] : counts) {
    std::printf(" %s %d", source.empty() ? "(none)" : source.c_str(), n);
  }
  std::printf("\n");
}

std::chrono::seconds BoundFor(int64_t bytes, int mbit) {
  const double link_s = static_cast<double>(bytes) * 8 / (mbit * 1e6);
  return std::chrono::seconds(static_cast<int64_t>(3 * link_s) + 300);
}

std::vector<std::string> Configs(const Fleet& fleet, const std::string& extra) {
  std::vector<std::string> out;
  for (int i = 0; i < fleet.size(); ++i) out.push_back(fleet.WriteConfig(i, extra));
  return out;
}

struct Setup {
  int hosts = 16;
  int64_t size = int64_t{1} << 30;
  int files = 8;
};

// A fleet of `s.hosts` with the dataset on its NAS; the ML hosts' links
// shaped to `ml_mbit` (0: not shaped).
Result<std::unique_ptr<Fleet>> StartFleet(const Setup& s, int nas_mbit, int ml_mbit = 0) {
  auto fleet = Fleet::Start({.ml_hosts = s.hosts,
                             .nas_rate = std::to_string(nas_mbit) + "mbit",
                             .ml_rate = ml_mbit > 0 ? std::to_string(ml_mbit) + "mbit" : ""});
  if (!fleet.ok()) return fleet;
  MakeDataset((*fleet)->nas_data_dir() + "/" + kDataset, s.size, s.files);
  return fleet;
}

int CapMode(const Setup& s, int nas_mbit, const std::vector<int>& caps) {
  std::printf(
      "cap mode: %d hosts fetch one dataset of %lld MiB in %d files at once; NAS link %d "
      "Mbit/s (all copies over it: %.1f s at its rate); peer_fetch off\n",
      s.hosts, static_cast<long long>(s.size >> 20), s.files, nas_mbit,
      static_cast<double>(s.size) * s.hosts * 8 / (nas_mbit * 1e6));
  auto fleet = StartFleet(s, nas_mbit);
  if (!fleet.ok()) {
    std::fprintf(stderr, "fleet: %s\n", fleet.error().message().c_str());
    return 1;
  }
  Fleet& f = **fleet;
  const auto bound = BoundFor(s.size * s.hosts, nas_mbit);
  PrintHeader();
  const std::string common = "rsync_compress: false\npeer_fetch: false\n";
  fleet_bench::ResetFleet(f);
  const RoundFigures open =
      fleet_bench::FetchEverywhere(f, g_binary, Configs(f, common), kDataset, bound);
  PrintRound("no cap", open, s.size);
  PrintHandovers(open, s.hosts);
  for (int cap : caps) {
    if (fleet_bench::Stopped()) break;
    fleet_bench::ResetFleet(f);
    const RoundFigures capped = fleet_bench::FetchEverywhere(
        f, g_binary, Configs(f, common + "nas_max_transfers: " + std::to_string(cap) + "\n"),
        kDataset, bound);
    PrintRound("nas_max_transfers " + std::to_string(cap), capped, s.size);
    PrintHandovers(capped, cap);
    std::printf("    wall against no cap: %.3fx (goal <= 1.05x)\n", capped.wall_s / open.wall_s);
  }
  fleet_bench::ResetFleet(f);
  return fleet_bench::Stopped() ? 1 : 0;
}

int PeerMode(const Setup& s, int nas_mbit, int peer_mbit, int cap, int uploads) {
  std::printf(
      "peer mode: %d hosts, one dataset of %lld MiB in %d files; NAS link %d Mbit/s, "
      "each ML host's link %d Mbit/s; nas_max_transfers %d, peer_max_uploads %d\n",
      s.hosts, static_cast<long long>(s.size >> 20), s.files, nas_mbit, peer_mbit, cap, uploads);
  auto fleet = StartFleet(s, nas_mbit, peer_mbit);
  if (!fleet.ok()) {
    std::fprintf(stderr, "fleet: %s\n", fleet.error().message().c_str());
    return 1;
  }
  Fleet& f = **fleet;
  const auto bound = BoundFor(s.size * s.hosts, std::min(nas_mbit, peer_mbit));
  const std::string common =
      "rsync_compress: false\nnas_max_transfers: " + std::to_string(cap) + "\n";
  PrintHeader();
  fleet_bench::ResetFleet(f);
  const RoundFigures nas = fleet_bench::FetchEverywhere(
      f, g_binary, Configs(f, common + "peer_fetch: false\n"), kDataset, bound);
  PrintRound("all from the NAS", nas, s.size);
  PrintHandovers(nas, cap);

  fleet_bench::ResetFleet(f);
  const RoundFigures tree = fleet_bench::PlainTree(f, kDataset, bound);
  PrintRound("plain rsync tree", tree, s.size);
  PrintHostBytes(tree, s.size);
  std::printf("    rounds (s):");
  for (double r : fleet_bench::LastTreeRounds()) std::printf(" %.1f", r);
  std::printf("\n");

  fleet_bench::ResetFleet(f);
  const RoundFigures peers = fleet_bench::FetchEverywhere(
      f, g_binary,
      Configs(f, common + "peer_fetch: true\npeer_max_uploads: " + std::to_string(uploads) + "\n"),
      kDataset, bound);
  PrintRound("peer_fetch", peers, s.size);
  PrintHandovers(peers, s.hosts);
  PrintHostBytes(peers, s.size);
  PrintSources(peers);
  std::printf(
      "    wall against all from the NAS: %.3fx (goal <= 0.25x); against the plain tree: "
      "%.3fx (goal <= 1.3x); NAS sent %.3f copies (goal <= 1.5)\n",
      peers.wall_s / nas.wall_s, peers.wall_s / tree.wall_s,
      static_cast<double>(peers.nas_bytes) / static_cast<double>(s.size));
  fleet_bench::ResetFleet(f);
  return fleet_bench::Stopped() ? 1 : 0;
}

int Main(int argc, char** argv) {
  if (std::string why = Fleet::UnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "fleet_bench: %s\n", why.c_str());
    return 1;
  }
  StopOnSignals();
  g_binary = Flag(argc, argv, "binary", DM_BINARY_PATH);
  const std::string mode = Flag(argc, argv, "mode", "both");
  Setup s;
  s.hosts = std::atoi(Flag(argc, argv, "hosts", "16").c_str());
  s.size = std::atoll(Flag(argc, argv, "size-mib", "1024").c_str()) << 20;
  s.files = std::max(1, std::atoi(Flag(argc, argv, "files", "8").c_str()));
  if (s.hosts < 2 || s.hosts > 200 || s.size <= 0) {
    std::fprintf(stderr, "fleet_bench: --hosts in 2..200 and --size-mib at least 1\n");
    return 2;
  }
  std::vector<int> caps;
  for (const std::string& c : SplitList(Flag(argc, argv, "caps", "1,2"))) {
    caps.push_back(std::max(1, std::atoi(c.c_str())));
  }
  int rc = 0;
  if (mode == "cap" || mode == "both") {
    rc |= CapMode(s, std::atoi(Flag(argc, argv, "nas-mbit", "200").c_str()), caps);
  }
  if ((mode == "peer" || mode == "both") && !fleet_bench::Stopped()) {
    rc |= PeerMode(s, std::atoi(Flag(argc, argv, "peer-nas-mbit", "1000").c_str()),
                   std::atoi(Flag(argc, argv, "peer-mbit", "1000").c_str()),
                   std::max(1, std::atoi(Flag(argc, argv, "peer-cap", "1").c_str())),
                   std::max(1, std::atoi(Flag(argc, argv, "peer-uploads", "2").c_str())));
  }
  return rc;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) { return dm::Main(argc, argv); }
