// Peer copies on a fleet: ML servers in network namespaces that reach the
// NAS and each other over SSH, each through a shaped link, sharing one
// Redis. What the NAS sent is counted where it leaves the NAS namespace,
// and the uploads a peer serves at its sshd.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_run.h"

namespace dm::testing_fleet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The source of the fetch's copy as its records name it: the one
// "transfer complete" record's `source`, checked against the last
// "transferring dataset" one (each source tried logs one) and against
// `fetch --json`.
std::string SourceOf(Child& fetch) {
  const std::vector<json> done = Records(fetch.err(), "transfer complete");
  const std::vector<json> started = Records(fetch.err(), "transferring dataset");
  EXPECT_EQ(done.size(), 1u) << fetch.err();
  EXPECT_FALSE(started.empty()) << fetch.err();
  if (done.size() != 1 || started.empty()) return "";
  const std::string source = done[0].value("source", "");
  EXPECT_EQ(started.back().value("source", ""), source) << fetch.err();
  json doc = json::parse(fetch.out(), nullptr, false);
  EXPECT_TRUE(doc.is_object()) << fetch.out();
  if (doc.is_object()) {
    EXPECT_EQ(doc["datasets"][0].value("source", ""), source) << fetch.out();
  }
  return source;
}

// Every source a fetch tried, in order.
std::vector<std::string> SourcesTried(Child& fetch) {
  std::vector<std::string> out;
  for (const json& r : Records(fetch.err(), "transferring dataset")) {
    out.push_back(r.value("source", ""));
  }
  return out;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Samples every 10 ms, until destroyed, the uploads each ML host's sshd
// serves (its rsync senders) and the upload slots Redis counts for it.
class UploadSampler {
 public:
  explicit UploadSampler(Fleet& fleet)
      : fleet_(fleet),
        most_uploads_(static_cast<size_t>(fleet.size())),
        most_slots_(static_cast<size_t>(fleet.size())) {
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  ~UploadSampler() {
    stop_ = true;
    thread_.join();
  }

  int most_uploads(int host) const { return most_uploads_[static_cast<size_t>(host)]; }
  int most_slots(int host) const { return most_slots_[static_cast<size_t>(host)]; }
  int samples() const { return samples_; }

 private:
  void Sample() {
    const std::vector<int> now = fleet_.UploadsAtEach();
    // Every host's upload slot holders at once, in one round trip.
    std::vector<std::string> command = {
        "EVAL",
        "local n = {} for i, k in ipairs(KEYS) do n[i] = redis.call('ZCARD', k) end "
        "return table.concat(n, ' ')",
        std::to_string(fleet_.size())};
    for (int h = 0; h < fleet_.size(); ++h) {
      command.push_back("ml:slots:peer:ml" + std::to_string(h) + ":holders");
    }
    Result<std::string> holders = fleet_.redis().RawCommand(command);
    std::istringstream counts(holders.ok() ? *holders : "");
    for (int h = 0; h < fleet_.size(); ++h) {
      auto& uploads = most_uploads_[static_cast<size_t>(h)];
      uploads = std::max(uploads.load(), now.at(static_cast<size_t>(h)));
      int n = 0;
      if (counts >> n) {
        auto& slots = most_slots_[static_cast<size_t>(h)];
        slots = std::max(slots.load(), n);
      }
    }
    ++samples_;
  }

  Fleet& fleet_;
  std::atomic<bool> stop_{false};
  std::vector<std::atomic<int>> most_uploads_, most_slots_;
  std::atomic<int> samples_{0};
  std::thread thread_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PeerFleetTest : public FleetTest {
 protected:
  // Rewrites every host's configuration with `extra`.
  void Configure(const std::string& extra) {
    for (int i = 0; i < fleet_->size(); ++i) {
      configs_.at(static_cast<size_t>(i)) = fleet_->WriteConfig(i, extra);
    }
  }

  // Host i copies `name` (from the NAS: no peer holds it yet).
  void Seed(int i, const std::string& name, const std::string& content) {
    RunResult r = Run(i, {"fetch", "seed", name});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ASSERT_TRUE(HasCopy(i, name, content));
  }

  // Whether ML host i runs nothing below its sshd (no fetch's command is
  // left), within a bound for a loaded machine.
  bool Quiet(int i) {
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (!DescendantsOf(fleet_->ml_sshd(i).pid()).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  // Bytes staged on host i for `name` so far.
  int64_t Staged(int i, const std::string& name) const {
    std::error_code ec;
    int64_t bytes = 0;
    const std::string dir = fleet_->ml_data_dir(i) + "/.incoming/" + name;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) bytes += static_cast<int64_t>(it->file_size(size_ec));
    }
    return bytes;
  }

  bool NoStaging(int i, const std::string& name) const {
    std::error_code ec;
    return !fs::exists(fleet_->ml_data_dir(i) + "/.incoming/" + name, ec);
  }

  // What `locate --json` on host i says is stale.
  std::vector<std::string> Stale(int i, const std::string& name) {
    RunResult r = Run(i, {"locate", "--json", name});
    EXPECT_EQ(r.status, 0) << Describe(r);
    json doc = json::parse(r.out, nullptr, false);
    std::vector<std::string> out;
    if (!doc.is_object()) {
      ADD_FAILURE() << Describe(r);
      return out;
    }
    for (const json& h : doc["stale"]) out.push_back(h.get<std::string>());
    return out;
  }
};

// The fleet's own SSH set-up, as the bench and the peer pulls use it: a
// host's rsync with its RSYNC_RSH reaches the NAS and every peer on its
// bridge address, and a host whose key its peers no longer hold reaches
// only the NAS, refused by the peers with the error a fetch recognizes.
TEST_F(PeerFleetTest, AHostsRsyncReachesTheNasAndItsPeersWithItsCredentials) {
  StartFleet(3, "200mbit", "");
  if (fleet_ == nullptr) return;
  const std::string content = MakeNasDataset("reach", 64 << 10);
  fs::copy(fleet_->nas_data_dir() + "/reach", fleet_->ml_data_dir(1) + "/reach");
  fs::copy(fleet_->nas_data_dir() + "/reach", fleet_->ml_data_dir(2) + "/reach");
  struct Case {
    const char* what;
    bool credentials;
    std::string user, address, dir;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"the NAS", true, fleet_->nas_sshd().user(), fleet_->nas_ip(), fleet_->nas_data_dir(), true},
      {"peer 1", true, fleet_->peer_user(), fleet_->ml_ip(1), fleet_->ml_data_dir(1), true},
      {"peer 2", true, fleet_->peer_user(), fleet_->ml_ip(2), fleet_->ml_data_dir(2), true},
      {"the NAS without peer credentials", false, fleet_->nas_sshd().user(), fleet_->nas_ip(),
       fleet_->nas_data_dir(), true},
      {"peer 1 without peer credentials", false, fleet_->peer_user(), fleet_->ml_ip(1),
       fleet_->ml_data_dir(1), false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fleet_->SetPeerCredentials(0, c.credentials).ok());
    const std::string dst = fleet_->ml_data_dir(0) + "/got" + std::to_string(round++);
    RunResult r = RunOn(0, {"/usr/bin/rsync", "-a", "-e", fleet_->ml_ssh_command(0),
                            c.user + "@" + c.address + ":" + c.dir + "/reach/", dst + "/"});
    if (c.reaches) {
      EXPECT_EQ(r.status, 0) << Describe(r);
      EXPECT_EQ(ReadAll(dst + "/data.bin"), content);
    } else {
      EXPECT_NE(r.status, 0) << Describe(r);
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << Describe(r);
      EXPECT_FALSE(fs::exists(dst + "/data.bin"));
    }
  }
}


// The tree: eight hosts ask for one dataset at once with one NAS transfer
// at a time. The NAS sends about one copy and the hosts copy from each
// other; every copy is byte-identical, every fetch's records name where
// its copy came from, no peer serves more uploads than its cap, and no
// fetch leaves a process behind.
TEST_F(PeerFleetTest, EightHostsAtOnceTheNasSendsAtMostTwoCopiesAndEveryRecordSaysFromWhere) {
  constexpr int kHosts = 8;
  constexpr int64_t kBytes = 4 << 20;
  FleetOptions options;
  options.ml_hosts = kHosts;
  options.nas_rate = "64mbit";
  options.ml_rate = "128mbit";
  StartFleet(options, "peer_fetch: true\nnas_max_transfers: 1\n");
  if (fleet_ == nullptr) return;
  const std::string content = MakeNasDataset("wide", kBytes);
  Result<int64_t> sent_before = fleet_->NasSentBytes();
  ASSERT_TRUE(sent_before.ok()) << sent_before.error().message();

  std::vector<std::unique_ptr<Child>> fetches;
  int samples = 0;
  {
    UploadSampler sampler(*fleet_);
    for (int i = 0; i < kHosts; ++i) {
      fetches.push_back(Start(i, {"fetch", "--json", "job" + std::to_string(i), "wide"}));
      ASSERT_NE(fetches.back(), nullptr);
    }
    for (auto& f : fetches) f->Wait(seconds(180));
    EXPECT_GT(sampler.samples(), 0);
    samples = sampler.samples();
    for (int i = 0; i < kHosts; ++i) {
      EXPECT_LE(sampler.most_uploads(i), 2) << "ml" << i << " served more uploads than its cap";
      EXPECT_LE(sampler.most_slots(i), 2) << "ml" << i;
    }
  }
  Result<int64_t> sent_after = fleet_->NasSentBytes();
  ASSERT_TRUE(sent_after.ok()) << sent_after.error().message();

  int from_nas = 0;
  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE("ml" + std::to_string(i));
    Child& f = *fetches[static_cast<size_t>(i)];
    EXPECT_EQ(f.Wait(seconds(1)), 0) << f.err();
    EXPECT_TRUE(HasCopy(i, "wide", content));
    EXPECT_TRUE(NoStaging(i, "wide"));
    const std::string source = SourceOf(f);
    if (source == "nas") {
      ++from_nas;
    } else {
      EXPECT_NE(source, "ml" + std::to_string(i));
      EXPECT_EQ(source.rfind("ml", 0), 0u) << source;
      EXPECT_LT(std::atoi(source.c_str() + 2), kHosts) << source;
    }
    EXPECT_TRUE(Quiet(i));
  }
  EXPECT_GE(from_nas, 1);
  EXPECT_LE(from_nas, 2) << "the NAS served more than two copies";
  const int64_t sent = *sent_after - *sent_before;
  RecordProperty("copies_from_nas", from_nas);
  RecordProperty("nas_sent_bytes", std::to_string(sent));
  RecordProperty("samples", samples);
  EXPECT_LE(sent, 2 * kBytes) << "the NAS sent " << sent << " bytes for copies of " << kBytes;
  EXPECT_GE(sent, kBytes) << "the NAS sent less than one copy: the count misses it";
  EXPECT_EQ(fleet_->redis().RawCommand({"HLEN", "ml:copies:wide"}).value(),
            ":" + std::to_string(kHosts));
}

// A peer that fails mid-upload: its rsync killed, or its link gone (the
// pulling host's SSH keep-alives notice). The pulling fetch falls back to
// the NAS within its attempt and completes; its copy is byte-identical,
// no staging and no process of it is left, and the peer's copy and the
// NAS's are as they were.
TEST_F(PeerFleetTest, APeerFailingMidUploadLeavesTheFetchToTheNas) {
  struct Case {
    const char* fault;
    bool kill;
  };
  const Case cases[] = {{"the peer's rsync killed", true}, {"the peer's link down", false}};
  constexpr int64_t kBytes = 8 << 20;
  FleetOptions options;
  options.ml_hosts = 2;
  options.nas_rate = "64mbit";
  // The upload takes about 8 s, the NAS copy about 1 s.
  options.ml_rate = "8mbit";
  StartFleet(options, "peer_fetch: true\n");
  if (fleet_ == nullptr) return;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string name = "cut" + std::to_string(round++);
    const std::string content = MakeNasDataset(name, kBytes);
    Seed(0, name, content);

    auto fetch = Start(1, {"fetch", "--json", "puller", name});
    ASSERT_NE(fetch, nullptr);
    // Mid-upload: the peer serves it and bytes have arrived.
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while ((fleet_->UploadsAt(0) == 0 || Staged(1, name) == 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GT(Staged(1, name), 0) << fetch->err();
    ASSERT_LT(Staged(1, name), kBytes) << "the upload ended before the fault";
    if (c.kill) {
      for (pid_t pid : fleet_->Uploaders(0)) ::kill(pid, SIGKILL);
    } else {
      ASSERT_TRUE(fleet_->SetLink(0, false).ok());
    }
    EXPECT_EQ(fetch->Wait(seconds(120)), 0) << fetch->err();
    if (!c.kill) {
      ASSERT_TRUE(fleet_->SetLink(0, true).ok());
    }
    EXPECT_TRUE(HasCopy(1, name, content));
    EXPECT_TRUE(NoStaging(1, name));
    EXPECT_EQ(SourceOf(*fetch), "nas");
    EXPECT_EQ(SourcesTried(*fetch), (std::vector<std::string>{"ml0", "nas"}));
    const std::vector<json> warned =
        Records(fetch->err(), "copy from peer failed, trying the next source");
    ASSERT_EQ(warned.size(), 1u) << fetch->err();
    EXPECT_EQ(warned[0].value("source", ""), "ml0");
    EXPECT_EQ(Count(fetch->err(), "no SSH credentials for the peer"), 0u);
    EXPECT_TRUE(Quiet(1)) << "a command of the fetch is left on its host";
    // Nothing outside the pulling host's data directory changed.
    EXPECT_TRUE(HasCopy(0, name, content));
    EXPECT_EQ(ReadAll(fleet_->nas_data_dir() + "/" + name + "/data.bin"), content);
  }
}

// A copy of an older version is never a source: once the NAS dataset
// changed, the next host copies the new version from the NAS, the one
// after copies it from that host, and `locate` marks the old copy stale,
// whether the change shows in the file list (a file grows) or only in the
// contents (the same size rewritten, with verify_checksums).
TEST_F(PeerFleetTest, AStalePeerIsNeverUsedAndTheNewVersionComesFromTheNas) {
  struct Case {
    const char* change;
    bool checksums;
    bool same_size;
  };
  const Case cases[] = {{"a file grows", false, false},
                        {"the contents change at the same size, with checksums", true, true}};
  StartFleet(3, "200mbit", "");
  if (fleet_ == nullptr) return;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Configure(std::string("peer_fetch: true\n") + (c.checksums ? "verify_checksums: true\n" : ""));
    const std::string name = "moving" + std::to_string(round++);
    const std::string old_content = MakeNasDataset(name, 1 << 20);
    Seed(0, name, old_content);

    std::string new_content = old_content;
    if (c.same_size) {
      for (size_t i = 0; i < new_content.size(); i += 4096) new_content[i] ^= 0x5a;
    } else {
      new_content += std::string(4096, 'x');
    }
    std::ofstream(fleet_->nas_data_dir() + "/" + name + "/data.bin", std::ios::binary)
        << new_content;

    auto second = Start(1, {"fetch", "--json", "second", name});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Wait(seconds(120)), 0) << second->err();
    EXPECT_TRUE(HasCopy(1, name, new_content));
    EXPECT_EQ(SourceOf(*second), "nas");
    EXPECT_EQ(SourcesTried(*second), std::vector<std::string>{"nas"}) << "the stale copy was tried";

    auto third = Start(2, {"fetch", "--json", "third", name});
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->Wait(seconds(120)), 0) << third->err();
    EXPECT_TRUE(HasCopy(2, name, new_content));
    EXPECT_EQ(SourceOf(*third), "ml1");
    EXPECT_EQ(SourcesTried(*third), std::vector<std::string>{"ml1"});

    // The old copy stays where it was, marked.
    EXPECT_TRUE(HasCopy(0, name, old_content));
    EXPECT_EQ(Stale(2, name), std::vector<std::string>{"ml0"});
    EXPECT_TRUE(Quiet(1));
    EXPECT_TRUE(Quiet(2));
  }
}

// A host whose key its peers do not hold: its fetch warns once that it has
// no credentials for the peers (and tries no other: they share them) and
// copies from the NAS. With the key it copies from a peer, without a
// warning.
TEST_F(PeerFleetTest, WithoutCredentialsForItsPeersAHostCopiesFromTheNasWithOneWarning) {
  struct Case {
    const char* what;
    bool credentials;
  };
  const Case cases[] = {{"with its key at the peers", true}, {"without", false}};
  StartFleet(3, "200mbit", "peer_fetch: true\n");
  if (fleet_ == nullptr) return;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "keyed" + std::to_string(round++);
    const std::string content = MakeNasDataset(name, 1 << 20);
    // Two peers hold the version.
    Seed(0, name, content);
    Seed(2, name, content);
    ASSERT_TRUE(fleet_->SetPeerCredentials(1, c.credentials).ok());

    auto fetch = Start(1, {"fetch", "--json", "job", name});
    ASSERT_NE(fetch, nullptr);
    EXPECT_EQ(fetch->Wait(seconds(120)), 0) << fetch->err();
    EXPECT_TRUE(HasCopy(1, name, content));
    EXPECT_TRUE(NoStaging(1, name));
    const std::string source = SourceOf(*fetch);
    const std::vector<json> warned =
        Records(fetch->err(), "no SSH credentials for the peer, copying from the NAS");
    EXPECT_EQ(Count(fetch->err(), "copy from peer failed"), 0u) << fetch->err();
    const std::vector<std::string> tried = SourcesTried(*fetch);
    if (c.credentials) {
      EXPECT_TRUE(source == "ml0" || source == "ml2") << source;
      EXPECT_TRUE(warned.empty()) << fetch->err();
      EXPECT_EQ(tried.size(), 1u);
    } else {
      EXPECT_EQ(source, "nas");
      ASSERT_EQ(warned.size(), 1u) << fetch->err();
      ASSERT_EQ(tried.size(), 2u);
      EXPECT_EQ(warned[0].value("source", ""), tried[0]);
      EXPECT_EQ(tried[1], "nas");
    }
    EXPECT_TRUE(Quiet(1));
  }
}

// The upload cap, counted at each peer's sshd and in Redis: seven hosts
// ask at once for a dataset one host holds, through slow links, so that
// more of them want a peer than its slots allow; no host ever serves more
// than peer_max_uploads, and the first holder serves that many.
TEST_F(PeerFleetTest, APeerNeverServesMoreThanItsUploadCap) {
  constexpr int kHosts = 7;
  constexpr int kCap = 2;
  constexpr int64_t kBytes = 4 << 20;
  FleetOptions options;
  options.ml_hosts = kHosts;
  // A copy takes about 4 s from a peer and from the NAS alike.
  options.nas_rate = "8mbit";
  options.ml_rate = "8mbit";
  StartFleet(options, "peer_fetch: true\nnas_max_transfers: 1\npeer_max_uploads: " +
                          std::to_string(kCap) + "\n");
  if (fleet_ == nullptr) return;
  const std::string content = MakeNasDataset("capped", kBytes);
  Seed(0, "capped", content);

  std::vector<std::unique_ptr<Child>> fetches;
  UploadSampler sampler(*fleet_);
  for (int i = 1; i < kHosts; ++i) {
    fetches.push_back(Start(i, {"fetch", "--json", "job", "capped"}));
    ASSERT_NE(fetches.back(), nullptr);
  }
  int from_peers = 0;
  for (int i = 1; i < kHosts; ++i) {
    SCOPED_TRACE("ml" + std::to_string(i));
    Child& f = *fetches[static_cast<size_t>(i - 1)];
    EXPECT_EQ(f.Wait(seconds(180)), 0) << f.err();
    EXPECT_TRUE(HasCopy(i, "capped", content));
    if (SourceOf(f) != "nas") ++from_peers;
  }
  EXPECT_GT(sampler.samples(), 0);
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_LE(sampler.most_uploads(i), kCap) << "ml" << i << " served more than its cap";
    EXPECT_LE(sampler.most_slots(i), kCap) << "ml" << i;
  }
  EXPECT_EQ(sampler.most_uploads(0), kCap) << "the cap was never met";
  RecordProperty("copies_from_peers", from_peers);
  RecordProperty("samples", sampler.samples());
  EXPECT_GE(from_peers, kHosts - 2);
}
}  // namespace
}  // namespace dm::testing_fleet
