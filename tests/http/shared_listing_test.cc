// SharedListing: requests during a listing share it, an answer stands for
// its reuse period, and Invalidate (a fetch or cleanup ended) makes the
// next request list again, also when it came during a listing.
#include "app/http/shared_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dm {
namespace {

using std::chrono::seconds;

// A listing that counts its runs and, while `hold` is set, waits at a gate.
class Lister {
 public:
  SharedListing::Answer operator()() {
    std::unique_lock<std::mutex> lock(mu_);
    const int n = ++runs_;
    entered_.notify_all();
    cv_.wait_for(lock, seconds(60), [this] { return !hold_; });
    return {200, "listing " + std::to_string(n)};
  }
  void Hold(bool h) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  bool WaitRuns(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return entered_.wait_for(lock, seconds(60), [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable entered_;
  bool hold_ = false;
  int runs_ = 0;
};

TEST(SharedListingTest, ConcurrentRequestsShareOneListing) {
  Lister lister;
  SharedListing listing([&] { return lister(); }, seconds(3600));
  lister.Hold(true);
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = listing.Get().body; });
  ASSERT_TRUE(lister.WaitRuns(1));
  for (size_t i = 1; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = listing.Get().body; });
  lister.Hold(false);
  for (std::thread& t : threads) t.join();
  // Whether a late thread joined the flight or met the cached answer, it
  // is the one listing.
  for (const std::string& body : got) EXPECT_EQ(body, "listing 1");
  EXPECT_EQ(lister.runs(), 1);
  EXPECT_EQ(listing.Get().body, "listing 1");
  listing.Invalidate();
  EXPECT_EQ(listing.Get().body, "listing 2");
}

TEST(SharedListingTest, InvalidateDuringAListingListsAgainAndReuseExpires) {
  Lister lister;
  SharedListing listing([&] { return lister(); }, seconds(3600));
  lister.Hold(true);
  std::string first;
  std::thread t([&] { first = listing.Get().body; });
  ASSERT_TRUE(lister.WaitRuns(1));
  listing.Invalidate();  // the running listing may have missed the change
  lister.Hold(false);
  t.join();
  EXPECT_EQ(first, "listing 1");
  EXPECT_EQ(listing.Get().body, "listing 2");

  Lister fresh;
  SharedListing every([&] { return fresh(); }, std::chrono::milliseconds(0));
  EXPECT_EQ(every.Get().body, "listing 1");
  EXPECT_EQ(every.Get().body, "listing 2");
}

}  // namespace
}  // namespace dm
