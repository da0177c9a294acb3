// The NAS transfer cap on a fleet: ML servers in network namespaces fetch
// from one NAS through a shaped link, sharing one Redis. The copies are
// counted at the NAS (its rsync senders) and the slots in Redis, sampled
// every 10 ms while the fetches run.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_run.h"

namespace dm::testing_fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The pid in a slot token ("<host>:<pid>:<n>:<random>").
long TokenPid(const std::string& token) {
  size_t last = token.rfind(':');
  if (last == std::string::npos || last == 0) return -1;
  size_t second = token.rfind(':', last - 1);
  if (second == std::string::npos || second == 0) return -1;
  size_t third = token.rfind(':', second - 1);
  if (third == std::string::npos) return -1;
  return std::strtol(token.c_str() + third + 1, nullptr, 10);
}

std::vector<long> Pids(const std::string& tokens) {
  std::vector<long> out;
  std::istringstream in(tokens);
  for (std::string t; in >> t;) out.push_back(TokenPid(t));
  return out;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Samples the copies at the NAS and the slot holders and waiters in Redis
// every 10 ms until destroyed.
class Sampler {
 public:
  Sampler(Fleet& fleet) : fleet_(fleet) {
    const std::string base = "ml:slots:nas:" + fleet.nas_ip() + ":" + fleet.nas_data_dir() + ":";
    holders_key_ = base + "holders";
    queue_key_ = base + "queue";
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }

  // Holders and waiters (pids) as Redis has them at once.
  bool Slots(std::vector<long>* holders, std::vector<long>* queue) {
    Result<std::string> r = fleet_.redis().RawCommand(
        {"EVAL",
         "return table.concat(redis.call('ZRANGE', KEYS[1], 0, -1), ' ') .. '|' .. "
         "table.concat(redis.call('ZRANGE', KEYS[2], 0, -1), ' ')",
         "2", holders_key_, queue_key_});
    if (!r.ok() || r->find('|') == std::string::npos) return false;
    *holders = Pids(r->substr(0, r->find('|')));
    *queue = Pids(r->substr(r->find('|') + 1));
    return true;
  }

  // Waits until `pid` holds a slot (or, with `queued`, holds or waits).
  bool WaitFor(long pid, bool queued, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<long> h, q;
      if (Slots(&h, &q)) {
        auto has = [&](const std::vector<long>& v) {
          return std::find(v.begin(), v.end(), pid) != v.end();
        };
        if (has(h) || (queued && has(q))) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  // Waits until `pid` holds no slot.
  bool WaitUntilGone(long pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<long> h, q;
      if (Slots(&h, &q) && std::find(h.begin(), h.end(), pid) == h.end()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  // The order the fetches were asked in: a later one never holds a slot
  // while an earlier one waits.
  void SetOrder(std::vector<long> pids) {
    std::lock_guard<std::mutex> lock(mu_);
    order_ = std::move(pids);
  }

  int most_copies() const { return most_copies_; }
  int most_holders() const { return most_holders_; }
  int samples() const { return samples_; }
  std::string order_violation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return violation_;
  }

 private:
  void Sample() {
    most_copies_ = std::max(most_copies_.load(), fleet_.CopiesAtNas());
    std::vector<long> h, q;
    if (!Slots(&h, &q)) return;
    ++samples_;
    most_holders_ = std::max(most_holders_.load(), static_cast<int>(h.size()));
    std::lock_guard<std::mutex> lock(mu_);
    auto rank = [&](long pid) {
      auto it = std::find(order_.begin(), order_.end(), pid);
      return it == order_.end() ? -1 : static_cast<int>(it - order_.begin());
    };
    for (long holder : h) {
      for (long waiter : q) {
        if (rank(holder) >= 0 && rank(waiter) >= 0 && rank(holder) > rank(waiter) &&
            violation_.empty()) {
          violation_ = "pid " + std::to_string(holder) + " held a slot while the earlier pid " +
                       std::to_string(waiter) + " waited";
        }
      }
    }
  }

  Fleet& fleet_;
  std::string holders_key_, queue_key_;
  std::atomic<bool> stop_{false};
  std::atomic<int> most_copies_{0}, most_holders_{0}, samples_{0};
  mutable std::mutex mu_;
  std::vector<long> order_;
  std::string violation_;
  std::thread thread_;
};

// Four hosts fetch four datasets with a cap of two: never more than two
// copies run at the NAS or hold slots, the slots go in the order asked,
// the wait is logged once per fetch, and every copy completes
// byte-identical.
TEST_F(FleetTest, TheCapHoldsAtTheNasAndSlotsGoInTheOrderAsked) {
  constexpr int kHosts = 4;
  StartFleet(kHosts, "32mbit", "nas_max_transfers: 2\n");
  if (fleet_ == nullptr) return;
  std::vector<std::string> contents;
  for (int i = 0; i < kHosts; ++i) {
    contents.push_back(MakeNasDataset("set" + std::to_string(i), 12 << 20));
  }

  Sampler sampler(*fleet_);
  std::vector<std::unique_ptr<Child>> fetches;
  std::vector<long> pids;
  for (int i = 0; i < kHosts; ++i) {
    fetches.push_back(Start(i, {"fetch", "job" + std::to_string(i), "set" + std::to_string(i)}));
    ASSERT_NE(fetches.back(), nullptr);
    pids.push_back(fetches.back()->pid());
    sampler.SetOrder(pids);
    // Each asks once the one before it holds a slot or waits for one.
    ASSERT_TRUE(sampler.WaitFor(pids.back(), true, seconds(60)))
        << "fetch " << i << " never reached the slots: " << fetches.back()->err();
  }
  int waited = 0;
  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fetches[static_cast<size_t>(i)]->Wait(seconds(120)), 0)
        << fetches[static_cast<size_t>(i)]->err();
    const std::string err = fetches[static_cast<size_t>(i)]->err();
    EXPECT_LE(Count(err, "waiting for a NAS transfer slot"), 1u) << err;
    waited += static_cast<int>(Count(err, "waiting for a NAS transfer slot"));
    EXPECT_TRUE(HasCopy(i, "set" + std::to_string(i), contents[static_cast<size_t>(i)]));
  }
  EXPECT_GE(waited, 1) << "no fetch met the cap";
  EXPECT_GT(sampler.samples(), 0);
  EXPECT_LE(sampler.most_copies(), 2);
  EXPECT_GE(sampler.most_copies(), 1);
  EXPECT_LE(sampler.most_holders(), 2);
  EXPECT_EQ(sampler.order_violation(), "");
}

// A holder that dies or is cut off mid-copy never gives its slot back: it
// leaves the holders once its lease ran out (3 s here) and the first
// waiter takes its place; every other host's fetch goes on — the one
// copying beside it and the two waiting behind it — and completes
// byte-identical; the faulted host keeps no partial dataset and no
// process. (The order of the turns is the cap test's: here a fetch whose
// attempt fails queues again, and on a loaded machine a waiter that misses
// its 3 s lease loses its place, both as designed.)
TEST_F(FleetTest, AHolderKilledOrCutOffFreesItsSlotWithinTheLease) {
  struct Case {
    const char* fault;
    bool kill;
  };
  const Case cases[] = {{"SIGKILL", true}, {"link down", false}};
  constexpr int kLeaseSeconds = 3;
  StartFleet(
      4, "32mbit",
      "nas_max_transfers: 2\nnas_transfer_lease_seconds: " + std::to_string(kLeaseSeconds) + "\n");
  if (fleet_ == nullptr) return;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string r = std::to_string(round++);
    const std::string big = "big" + r, beside = "beside" + r;
    const std::string big_content = MakeNasDataset(big, 24 << 20);
    const std::string beside_content = MakeNasDataset(beside, 12 << 20);
    // The hosts that wait behind the holder, and their datasets.
    const std::vector<int> waiting_hosts = {1, 3};
    std::vector<std::string> small, small_content;
    for (int h : waiting_hosts) {
      small.push_back("small" + r + "h" + std::to_string(h));
      small_content.push_back(MakeNasDataset(small.back(), 1 << 20));
    }
    Sampler sampler(*fleet_);

    auto holder = Start(0, {"fetch", "holder", big});
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(sampler.WaitFor(holder->pid(), false, seconds(60))) << holder->err();
    ASSERT_TRUE(holder->WaitForStderr("transferring dataset", seconds(60))) << holder->err();
    std::vector<long> order = {holder->pid()};
    // Host 2 copies beside the holder, in the other slot.
    auto copying = Start(2, {"fetch", "beside", beside});
    ASSERT_NE(copying, nullptr);
    order.push_back(copying->pid());
    sampler.SetOrder(order);
    ASSERT_TRUE(sampler.WaitFor(copying->pid(), false, seconds(60))) << copying->err();
    std::vector<std::unique_ptr<Child>> waiters;
    for (size_t k = 0; k < waiting_hosts.size(); ++k) {
      waiters.push_back(Start(waiting_hosts[k], {"fetch", "waiter", small[k]}));
      ASSERT_NE(waiters.back(), nullptr);
      order.push_back(waiters.back()->pid());
      sampler.SetOrder(order);
      ASSERT_TRUE(sampler.WaitFor(waiters.back()->pid(), true, seconds(60)))
          << waiters.back()->err();
    }

    const auto fault_at = std::chrono::steady_clock::now();
    if (c.kill) {
      holder->Signal(SIGKILL);
    } else {
      ASSERT_TRUE(fleet_->SetLink(0, false).ok());
    }
    ASSERT_TRUE(sampler.WaitUntilGone(holder->pid(), seconds(60)));
    const auto freed_after = std::chrono::steady_clock::now() - fault_at;
    // The lease, the sampling and a loaded machine's slack.
    EXPECT_LT(freed_after, seconds(kLeaseSeconds + 10));
    ASSERT_TRUE(sampler.WaitFor(waiters[0]->pid(), false, seconds(60))) << waiters[0]->err();
    if (!c.kill) {
      ASSERT_TRUE(fleet_->SetLink(0, true).ok());
    }

    EXPECT_EQ(copying->Wait(seconds(120)), 0) << copying->err();
    EXPECT_TRUE(HasCopy(2, beside, beside_content));
    for (size_t k = 0; k < waiters.size(); ++k) {
      SCOPED_TRACE(small[k]);
      EXPECT_EQ(waiters[k]->Wait(seconds(120)), 0) << waiters[k]->err();
      EXPECT_TRUE(HasCopy(waiting_hosts[k], small[k], small_content[k]));
    }
    const int status = holder->Wait(seconds(180));
    if (c.kill) {
      EXPECT_EQ(status, 128 + SIGKILL);
      EXPECT_TRUE(Absent(0, big));
    } else {
      // Cut off, the fetch fails cleanly or completes once the link is
      // back.
      EXPECT_TRUE(status == 0 || status == 1) << status << holder->err();
      EXPECT_TRUE(status == 0 ? HasCopy(0, big, big_content) : Absent(0, big)) << holder->err();
    }
    EXPECT_LE(sampler.most_holders(), 2);
    // Nothing of the fetches stays on any host.
    for (int h = 0; h < fleet_->size(); ++h) {
      SCOPED_TRACE("ml" + std::to_string(h));
      const auto until = std::chrono::steady_clock::now() + seconds(30);
      while (!DescendantsOf(fleet_->ml_sshd(h).pid()).empty() &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      EXPECT_TRUE(DescendantsOf(fleet_->ml_sshd(h).pid()).empty());
    }
  }
}

}  // namespace
}  // namespace dm::testing_fleet
