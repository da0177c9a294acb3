// Fetches that copy from other ML servers: a fleet of managers on one
// machine (each with its own data directory and host id, one NAS
// directory and one redis-server), peers reached through the local shell
// (cp from the peer's data directory) or over a real sshd (an rsync pull).
// Every case ends with the invariants of a copy: the dataset absent or
// byte-identical to the NAS copy, nothing renamed from a copy that failed
// its check, the records naming where each copy came from.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_manager.h"
#include "core/peer_upload_slot.h"
#include "core_env.h"
#include "exec/ssh_client.h"
#include "queue/task_queue.h"
#include "redis/slot_lease.h"
#include "redis_fixture/redis_server.h"
#include "sshd_fixture/sshd_fixture.h"
#include "storage/dataset_versions.h"
#include "tree_util.h"

namespace dm::testing {
namespace {

namespace fs = std::filesystem;

// One ML server of the fleet: its configuration, manager and records.
struct Host {
  DataConfig config;
  LogCapture logs;
  std::unique_ptr<DataManager> manager;
  std::string data_dir() const { return config.MLDataDir; }
};

class PeerFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = StartConnectedRedis();
    ASSERT_TRUE(r.ok()) << r.error().message();
    redis_ = std::move(r->server);
    client_ = r->client;
    nas_ = tmp_.Sub("nas");
    fs::create_directories(nas_);
    std::mt19937 rng(25);
    tree_ = RandomTree(rng, 40, 64 * 1024);
    WriteTree(nas_ + "/ds", tree_);
    versions_ = std::make_unique<DatasetVersions>(client_);
  }

  void TearDown() override {
    for (auto& h : hosts_) {
      if (h->manager) h->manager->Close();
    }
    unsetenv("RSYNC_RSH");
  }

  // A fleet of none, the NAS copy as first written and an empty Redis.
  void Reset() {
    for (auto& h : hosts_) {
      if (h->manager) h->manager->Close();
      fs::remove_all(fs::path(h->data_dir()).parent_path());
    }
    hosts_.clear();
    fs::remove_all(nas_ + "/ds");
    WriteTree(nas_ + "/ds", tree_);
    ASSERT_TRUE(client_->Do(Context::Background(), {"FLUSHALL"}).ok());
  }

  // Adds hosts h<k>, each with peer_fetch on.
  void AddHosts(int n) {
    for (int i = 0; i < n; ++i) {
      auto h = std::make_unique<Host>();
      const std::string id = "h" + std::to_string(hosts_.size());
      h->config.MLDataDir = tmp_.Sub(id + "/active");
      h->config.NASDataDir = nas_;
      h->config.HostID = id;
      h->config.RedisAddr = redis_->addr();
      h->config.MaxAgeHours = 24;
      h->config.MaxSizeGB = 100;
      h->config.CleanupInterval = 60;
      h->config.MLPort = h->config.NASPort = 22;
      h->config.PeerFetch = true;
      h->config.PeerMaxUploads = 2;
      fs::create_directories(h->config.MLDataDir);
      hosts_.push_back(std::move(h));
      Open(*hosts_.back());
    }
  }

  void Open(Host& h) {
    if (h.manager) h.manager->Close();
    DataManagerParts parts;
    parts.ml = std::move(*NewSSHClient("", "", "", 22, ""));
    parts.nas = std::move(*NewSSHClient("", "", "", 22, ""));
    QueueConfig qc;
    qc.RedisAddr = redis_->addr();
    auto queue = NewTaskQueue(qc);
    ASSERT_TRUE(queue.ok()) << queue.error().message();
    parts.queue = std::move(*queue);
    parts.logger = h.logs.MakeLogger();
    parts.retry = FastRetry();
    parts.close_pause = std::chrono::milliseconds(1);
    h.manager = NewDataManagerFromParts(h.config, std::move(parts));
  }

  struct Fetched {
    Status status;
    FetchOutcome outcome;
  };
  Fetched Fetch(Host& h, const std::string& name = "ds") {
    Fetched f;
    f.status = h.manager->FetchDataset("job-" + h.config.HostID, name, &f.outcome);
    return f;
  }

  // The invariants of one host after a fetch of "ds".
  void ExpectCopyOf(Host& h, const std::string& source_dir) {
    SCOPED_TRACE(h.config.HostID);
    EXPECT_TRUE(Snapshot(h.data_dir() + "/ds") == Snapshot(source_dir)) << "copy differs";
    EXPECT_FALSE(fs::exists(h.data_dir() + "/.incoming/ds")) << "staging left behind";
  }

  std::string Source(Host& h) {
    auto done = h.logs.With("transfer complete");
    return done.empty() ? "" : done.back().value("source", "");
  }

  std::map<std::string, std::string> Copies() {
    auto c = versions_->Copies(Context::Background(), "ds");
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : std::map<std::string, std::string>{};
  }

  TempDir tmp_{"dm_peer"};
  std::unique_ptr<RedisServer> redis_;
  std::shared_ptr<RedisClient> client_;
  std::unique_ptr<DatasetVersions> versions_;
  std::string nas_;
  std::map<std::string, std::string> tree_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(PeerFetchTest, EightHostsAtOnceTheNasSendsAtMostTwoCopiesAndEveryRecordSaysFromWhere) {
  AddHosts(8);
  // One NAS copy at a time: the first host copies from the NAS, the others
  // wait their turn and leave the queue as soon as a peer holds the copy.
  for (auto& h : hosts_) h->config.NASMaxTransfers = 1;
  std::vector<Fetched> results(hosts_.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = Fetch(*hosts_[i]); });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> ids;
  for (auto& h : hosts_) ids.insert(h->config.HostID);
  int from_nas = 0;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    Host& h = *hosts_[i];
    SCOPED_TRACE(h.config.HostID);
    ASSERT_TRUE(results[i].status.ok()) << results[i].status.error().message();
    ExpectCopyOf(h, nas_ + "/ds");
    const std::string source = results[i].outcome.source;
    if (source == "nas") {
      ++from_nas;
    } else {
      EXPECT_NE(source, h.config.HostID);
      EXPECT_TRUE(ids.count(source)) << source;
    }
    EXPECT_EQ(Source(h), source);
    auto started = h.logs.With("transferring dataset");
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().value("source", ""), source);
  }
  EXPECT_GE(from_nas, 1);
  EXPECT_LE(from_nas, 2) << "the NAS sent more than two copies";
  // Every host now serves the one version.
  const auto copies = Copies();
  ASSERT_EQ(copies.size(), hosts_.size());
  for (const auto& [host, digest] : copies) EXPECT_EQ(digest, copies.at("h0")) << host;
  EXPECT_TRUE(StaleCopies(Context::Background(), *versions_, "ds")->empty());
  auto transfer = TransferRecord(*client_, "ds");
  EXPECT_TRUE(ids.count(transfer["source"]) || transfer["source"] == "nas") << transfer["source"];
}

TEST_F(PeerFetchTest, AStaleCopyIsNeverASourceAndTheNewVersionComesFromTheNas) {
  struct Case {
    const char* name;
    bool checksums;
    std::function<void(std::string&)> change;  // of one file's content
  };
  const Case cases[] = {
      {"a file grows", false, [](std::string& t) { t += "more"; }},
      {"a file changes in place (checksums)", true,
       [](std::string& t) { t[0] = static_cast<char>(t[0] ^ 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddHosts(3);
    for (auto& h : hosts_) h->config.VerifyChecksums = c.checksums;
    ASSERT_TRUE(Fetch(*hosts_[0]).status.ok());
    const std::string file = nas_ + "/ds/" + tree_.begin()->first;
    std::string text = tree_.begin()->second;
    ASSERT_FALSE(text.empty());
    c.change(text);
    std::ofstream(file, std::ios::trunc | std::ios::binary) << text;

    Fetched second = Fetch(*hosts_[1]);
    ASSERT_TRUE(second.status.ok()) << second.status.error().message();
    EXPECT_EQ(second.outcome.source, "nas");
    ExpectCopyOf(*hosts_[1], nas_ + "/ds");
    // The next host takes the current version from the host that has it.
    Fetched third = Fetch(*hosts_[2]);
    ASSERT_TRUE(third.status.ok());
    EXPECT_EQ(third.outcome.source, "h1");
    ExpectCopyOf(*hosts_[2], nas_ + "/ds");
    for (int i : {1, 2}) {
      for (const auto& r : hosts_[i]->logs.With("transferring dataset")) {
        EXPECT_NE(r.value("source", ""), "h0") << "the stale copy was tried";
      }
    }
    auto copies = Copies();
    EXPECT_NE(copies["h0"], copies["h1"]);
    EXPECT_EQ(copies["h1"], copies["h2"]);
    // locate marks the old copy.
    auto stale = StaleCopies(Context::Background(), *versions_, "ds");
    ASSERT_TRUE(stale.ok()) << stale.error().message();
    EXPECT_EQ(*stale, std::vector<std::string>{"h0"});
  }
}

TEST_F(PeerFetchTest, APeerCopyThatFailsFallsBackWithinTheAttemptAndIsNeverRenamed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& peer_copy)> spoil;
  };
  const Case cases[] = {
      {"the peer's copy is gone", [](const std::string& d) { fs::remove_all(d); }},
      {"a file of it is shorter",
       [](const std::string& d) {
         for (auto& e : fs::recursive_directory_iterator(d)) {
           if (e.is_regular_file() && e.file_size() > 0) {
             fs::resize_file(e.path(), e.file_size() - 1);
             return;
           }
         }
       }},
      {"it holds a file more", [](const std::string& d) { std::ofstream(d + "/extra") << "x"; }},
      {"a file of it differs in content (checksums)",
       [](const std::string& d) {
         for (auto& e : fs::recursive_directory_iterator(d)) {
           if (e.is_regular_file() && e.file_size() > 0) {
             std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
             char c = 0;
             f.read(&c, 1);
             f.seekp(0);
             c = static_cast<char>(c ^ 1);
             f.write(&c, 1);
             return;
           }
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddHosts(3);
    const bool checksums = std::string(c.name).find("checksums") != std::string::npos;
    for (auto& h : hosts_) {
      h->config.VerifyChecksums = checksums;
      Open(*h);
    }
    ASSERT_TRUE(Fetch(*hosts_[0]).status.ok());
    // h1 holds a good copy, h0 a spoilt one that the records still call
    // current: the fetch of h2 gets the good copy (or the NAS one) either
    // way round.
    ASSERT_TRUE(versions_->RecordCopy(Context::Background(), "ds", "h1", Copies()["h0"]).ok());
    fs::create_directories(hosts_[1]->data_dir());
    fs::copy(nas_ + "/ds", hosts_[1]->data_dir() + "/ds", fs::copy_options::recursive);
    ASSERT_TRUE(versions_->PublishPeerCard(Context::Background(), "h1",
                                           {"", 22, fs::canonical(hosts_[1]->data_dir()), 2})
                    .ok());
    c.spoil(hosts_[0]->data_dir() + "/ds");

    Fetched f = Fetch(*hosts_[2]);
    ASSERT_TRUE(f.status.ok()) << f.status.error().message();
    ExpectCopyOf(*hosts_[2], nas_ + "/ds");
    EXPECT_EQ(f.outcome.attempts, 1) << "the fallback is within the attempt";
    EXPECT_NE(f.outcome.source, "h0");
    const auto warnings = hosts_[2]->logs.With("copy from peer failed, trying the next source");
    if (f.outcome.source == "h1") {
      EXPECT_LE(warnings.size(), 1u);
    } else {
      EXPECT_EQ(f.outcome.source, "nas");
    }
    for (const auto& w : warnings) EXPECT_EQ(w.value("source", ""), "h0");

    // With the good peer gone too, the NAS serves.
    fs::remove_all(hosts_[1]->data_dir() + "/ds");
    fs::remove_all(hosts_[2]->data_dir() + "/ds");
    ASSERT_TRUE(versions_->ForgetCopy(Context::Background(), "ds", "h2").ok());
    Fetched again = Fetch(*hosts_[2]);
    ASSERT_TRUE(again.status.ok()) << again.status.error().message();
    EXPECT_EQ(again.outcome.source, "nas");
    ExpectCopyOf(*hosts_[2], nas_ + "/ds");
  }
}

// Two copies from one peer share its link: a fetch takes an idle peer's
// slot before a busy peer's free one. Each round one of two holders serves
// an upload (a slot held here); h2's copy comes from the other every time.
TEST_F(PeerFetchTest, AnIdlePeerIsChosenBeforeABusyOneWithASlotFree) {
  AddHosts(3);
  ASSERT_TRUE(Fetch(*hosts_[0]).status.ok());
  const std::string version = Copies()["h0"];
  ASSERT_FALSE(version.empty());
  fs::copy(nas_ + "/ds", hosts_[1]->data_dir() + "/ds", fs::copy_options::recursive);
  ASSERT_TRUE(versions_->RecordCopy(Context::Background(), "ds", "h1", version).ok());
  ASSERT_TRUE(versions_->PublishPeerCard(Context::Background(), "h1",
                                         {"", 22, fs::canonical(hosts_[1]->data_dir()), 2})
                  .ok());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string busy = round % 2 == 0 ? "h0" : "h1";
    const std::string idle = round % 2 == 0 ? "h1" : "h0";
    SlotLease upload(client_, PeerSlotName(busy), 2, std::chrono::seconds(30), "test:upload");
    Result<SlotTurn> turn = upload.TakeOrWait(Context::Background());
    ASSERT_TRUE(turn.ok() && turn->held);
    Fetched f = Fetch(*hosts_[2]);
    ASSERT_TRUE(f.status.ok()) << f.status.error().message();
    EXPECT_EQ(f.outcome.source, idle);
    ExpectCopyOf(*hosts_[2], nas_ + "/ds");
    ASSERT_TRUE(upload.Release(Context::Background()).ok());
    fs::remove_all(hosts_[2]->data_dir() + "/ds");
  }
  // Both busy: a free slot of either serves.
  SlotLease a(client_, PeerSlotName("h0"), 2, std::chrono::seconds(30), "test:a");
  SlotLease b(client_, PeerSlotName("h1"), 2, std::chrono::seconds(30), "test:b");
  ASSERT_TRUE(a.TakeOrWait(Context::Background())->held);
  ASSERT_TRUE(b.TakeOrWait(Context::Background())->held);
  Fetched f = Fetch(*hosts_[2]);
  ASSERT_TRUE(f.status.ok()) << f.status.error().message();
  EXPECT_TRUE(f.outcome.source == "h0" || f.outcome.source == "h1") << f.outcome.source;
  ExpectCopyOf(*hosts_[2], nas_ + "/ds");
}

// Peers over SSH: the rsync pull reaches the peer's sshd with this host's
// own SSH set-up (RSYNC_RSH here).
class PeerOverSshTest : public PeerFetchTest {
 protected:
  void StartPeerSshd(std::vector<std::string> extra = {}) {
    SshdOptions o;
    o.extra_config = std::move(extra);
    auto s = SshdServer::Start(o);
    if (!s.ok()) GTEST_SKIP() << s.error().message();
    sshd_ = std::move(*s);
  }
  // h0 copies from the NAS and serves over the sshd as root@127.0.0.1.
  void ServeFromH0() {
    hosts_[0]->config.PeerAddress = "127.0.0.1";
    hosts_[0]->config.MLPort = sshd_->port();
    Open(*hosts_[0]);
    ASSERT_TRUE(Fetch(*hosts_[0]).status.ok());
    for (auto& h : hosts_) h->config.PeerUser = "root";
  }
  std::unique_ptr<SshdServer> sshd_;
};

TEST_F(PeerOverSshTest, AnRsyncPullFromThePeerAndWithoutCredentialsTheNasWithOneWarning) {
  StartPeerSshd();
  if (sshd_ == nullptr) return;
  AddHosts(3);
  ServeFromH0();

  setenv("RSYNC_RSH", sshd_->ssh_command().c_str(), 1);
  Fetched f = Fetch(*hosts_[1]);
  ASSERT_TRUE(f.status.ok()) << f.status.error().message();
  EXPECT_EQ(f.outcome.source, "h0");
  ExpectCopyOf(*hosts_[1], nas_ + "/ds");
  ASSERT_TRUE(versions_->ForgetCopy(Context::Background(), "ds", "h1").ok());

  // A key the peer refuses: one warning, then the NAS.
  const std::string refused =
      "ssh -F /dev/null -i " + sshd_->unauthorized_key() + " -p " + std::to_string(sshd_->port()) +
      " -o UserKnownHostsFile=" + sshd_->known_hosts() + " -o StrictHostKeyChecking=yes";
  setenv("RSYNC_RSH", refused.c_str(), 1);
  Fetched g = Fetch(*hosts_[2]);
  ASSERT_TRUE(g.status.ok()) << g.status.error().message();
  EXPECT_EQ(g.outcome.source, "nas");
  ExpectCopyOf(*hosts_[2], nas_ + "/ds");
  EXPECT_EQ(hosts_[2]->logs.With("no SSH credentials for the peer, copying from the NAS").size(),
            1u);
  EXPECT_TRUE(hosts_[2]->logs.With("copy from peer failed, trying the next source").empty());
}

TEST_F(PeerOverSshTest, APeerKilledMidUploadFallsBackToTheNasAndCompletes) {
  // The peer's session announces itself and waits before it serves, so the
  // test kills it while the pull is connected and waiting for data.
  const std::string gate = tmp_.Sub("gate");
  fs::create_directories(gate);
  StartPeerSshd({"ForceCommand touch " + gate + "/serving; while [ -e " + gate +
                 "/hold ]; do sleep 0.05; done; exec sh -c \"$SSH_ORIGINAL_COMMAND\""});
  if (sshd_ == nullptr) return;
  AddHosts(2);
  ServeFromH0();
  setenv("RSYNC_RSH", sshd_->ssh_command().c_str(), 1);
  std::ofstream(gate + "/hold") << "";

  std::atomic<bool> killed{false};
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(gate + "/serving") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(gate + "/serving")) return;
    sshd_->Kill();
    killed = true;
  });
  Fetched f = Fetch(*hosts_[1]);
  killer.join();
  ASSERT_TRUE(killed) << "the pull never reached the peer";
  ASSERT_TRUE(f.status.ok()) << f.status.error().message();
  EXPECT_EQ(f.outcome.source, "nas");
  EXPECT_EQ(f.outcome.attempts, 1);
  ExpectCopyOf(*hosts_[1], nas_ + "/ds");
  auto warnings = hosts_[1]->logs.With("copy from peer failed, trying the next source");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("source", ""), "h0");
  auto started = hosts_[1]->logs.With("transferring dataset");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].value("source", ""), "h0");
  EXPECT_EQ(started[1].value("source", ""), "nas");
}

}  // namespace
}  // namespace dm::testing
