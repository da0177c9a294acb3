/*
 * Tests the fleet page from the gathered values to the HTML, without Redis. Scene feeds fixed
 * cards and holdings through the real BuildFleetView, so the page tests also depend on its sorting
 * and stale marks. Expected strings are matched as exact pieces of markup, which means that a
 * change of wording or attribute order in the renderer has to be made here too.
 */
#include "app/http/fleet_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/http/fleet_gather.h"
#include "app/http/markup_check_for_test.h"
#include "app/http/status_page.h"

namespace dm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kNow = 1706745600;  // 2024-02-01 00:00 UTC
constexpr int64_t kGiB = 1LL << 30;

// The last report is given as seconds before kNow, so ages come out exact and do not depend on the
// real clock. An empty http stands for a host that serves none.
HostRecord Card(const std::string& id, int64_t seen_ago, const std::string& http = "") {
  HostRecord r;
  r.host_id = id;
  r.used_bytes = 2 * kGiB;
  r.budget_bytes = 5 * kGiB;
  r.free_bytes = 10 * kGiB;
  r.incoming_bytes = 1 << 20;
  r.datasets = 3;
  r.held = 1;
  r.version = "1.4.0";
  r.http_addr = http;
  r.last_seen = Time::FromUnix(kNow - seen_ago);
  return r;
}

DatasetHolding Holding(const std::string& name, std::vector<std::string> hosts,
                       std::map<std::string, std::string> versions, std::string nas) {
  return {name, std::move(hosts), std::move(versions), std::move(nas)};
}

// Cards as the registry returns them (by key), copies as Redis holds them.
FleetPageView Scene() {
  // Out of order on purpose of the sorting check, with ages on both sides of the 60 s limit: 5, 60
  // and 75.
  const std::vector<HostRecord> cards = {Card("ml2", 75), Card("ml0", 5, "127.0.0.1:8080"),
                                         Card("ml1", 60)};
  FleetHoldings holdings;
  // In coco, ml0 matches the NAS version, ml1 differs from it, and ml9 has neither a recorded
  // version nor a card. In imagenet no version is known at all.
  holdings.datasets = {
      Holding("coco", {"ml0", "ml1", "ml9"},
              {{"ml0", "files:0123456789abcdef"}, {"ml1", "files:fedcba9876543210"}},
              "files:0123456789abcdef"),
      Holding("imagenet", {"ml0"}, {}, ""),
  };
  // One more than the two datasets listed, as if the list had been cut.
  holdings.total = 3;
  return BuildFleetView("ml0", Time::FromUnix(kNow), cards, holdings);
}

TEST(FleetView, CardsAreSortedAgedAndStaleAfterTwoMissedReports) {
  const FleetPageView v = Scene();
  ASSERT_EQ(v.hosts.size(), 3u);
  std::vector<std::string> order;
  for (const FleetPageHost& h : v.hosts) order.push_back(h.card.host_id);
  EXPECT_EQ(order, (std::vector<std::string>{"ml0", "ml1", "ml2"}));
  EXPECT_EQ(v.hosts[0].age_seconds, 5);
  // 60 s is two report periods: still fresh; a second more is stale.
  EXPECT_FALSE(v.hosts[1].stale);
  EXPECT_TRUE(v.hosts[2].stale);
  ASSERT_EQ(v.datasets.size(), 2u);
  const FleetPageDataset& coco = v.datasets[0];
  ASSERT_EQ(coco.copies.size(), 3u);
  EXPECT_FALSE(coco.copies[0].stale);
  EXPECT_TRUE(coco.copies[1].stale);
  // No version recorded, or no NAS version known: never called stale.
  EXPECT_FALSE(coco.copies[2].stale);
  EXPECT_FALSE(v.datasets[1].copies[0].stale);
  EXPECT_TRUE(coco.copies[0].reporting);
  EXPECT_FALSE(coco.copies[2].reporting);
  EXPECT_EQ(v.datasets_total, 3u);
}

TEST(FleetView, AFailedReadIsTheViewsErrorAndTheOtherReadStillShows) {
  // Only the cards fail here, so the holdings must still come through.
  const FleetPageView v = BuildFleetView("ml0", Time::FromUnix(kNow), Error("redis: refused"),
                                         FleetHoldings{{Holding("coco", {"ml0"}, {}, "")}, 1});
  EXPECT_EQ(v.error, "redis: refused");
  EXPECT_TRUE(v.hosts.empty());
  ASSERT_EQ(v.datasets.size(), 1u);
  EXPECT_TRUE(v.datasets[0].copies[0].reporting);  // unknown: not marked
  const std::string html = RenderFleetPage(v, PageViewer{});
  EXPECT_EQ(MarkupProblem(html), "");
  // The error line and the empty hosts section appear together, since an error does not stop the
  // sections.
  EXPECT_THAT(html, HasSubstr("The registry could not be read: redis: refused"));
  EXPECT_THAT(html, HasSubstr("No host has reported to the registry."));
}

TEST(FleetPage, ShowsEachHostsFiguresInWordsAndWhoHoldsWhat) {
  const std::string html = RenderFleetPage(Scene(), PageViewer{"alice", "", ""});
  EXPECT_EQ(MarkupProblem(html), "");
  // A bar per host, with its text alternative and the same words below it.
  EXPECT_THAT(html, HasSubstr("<desc id=\"host0-d\">2.00 GiB used of a 5.00 GiB budget (40%); "
                              "10.00 GiB free; 1.0 MiB incoming.</desc>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"disk-words\">2.00 GiB used of a 5.00 GiB"));
  // The card of ml2 was given first but is the third row, hence host2.
  EXPECT_THAT(html, HasSubstr("<title id=\"host2-t\">Disk of ml2</title>"));
  EXPECT_THAT(html, HasSubstr("ml0 <span class=\"muted\">(this host)</span>"));
  EXPECT_THAT(html, HasSubstr("3 hosts in the registry, 1 stale"));
  EXPECT_THAT(html, HasSubstr("<tr class=\"stale\"><th scope=\"row\">ml2</th>"));
  // 75 s before midnight is 23:58:45, shown to the minute. The first "1 min" is the rounded age of
  // 75 s, the second the 60 s threshold.
  EXPECT_THAT(html, HasSubstr("2024-01-31 23:58 UTC (1 min ago) <span class=\"warn stale\">"
                              "stale: no report for over 1 min</span>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"http://127.0.0.1:8080/\">127.0.0.1:8080</a>"));
  EXPECT_THAT(html, HasSubstr("not serving"));
  EXPECT_THAT(html, HasSubstr("<td data-label=\"Version\">1.4.0</td>"));
  // The datasets: holders, their versions, the stale copy, a host gone.
  EXPECT_THAT(html, HasSubstr("the first 2 of 3 datasets by name"));
  EXPECT_THAT(html, HasSubstr("<li>ml0 <span class=\"muted\" title=\"files:0123456789abcdef\">"
                              "files:01234567</span></li>"));
  // ml1's version is cut to eight characters after the colon, followed by the mark for differing
  // from the NAS.
  EXPECT_THAT(html, HasSubstr("files:fedcba98</span> <span class=\"warn stale\">stale copy"));
  EXPECT_THAT(html, HasSubstr("<li>ml9 <span class=\"muted\">(host not reporting)</span></li>"));
}

TEST(FleetPage, TheTwoPagesLinkEachOther) {
  const std::string fleet = RenderFleetPage(Scene(), PageViewer{});
  EXPECT_THAT(fleet, HasSubstr("<a href=\"/\">This host</a>"));
  EXPECT_THAT(fleet, HasSubstr("<a href=\"/fleet\" aria-current=\"page\">Fleet</a>"));
  StatusView status;
  status.now = kNow;
  status.fleet = true;
  const std::string host = RenderStatusPage(status, PageViewer{});
  EXPECT_THAT(host, HasSubstr("<a href=\"/\" aria-current=\"page\">This host</a>"));
  EXPECT_THAT(host, HasSubstr("<a href=\"/fleet\">Fleet</a>"));
  // With fleet off, the path must not occur anywhere in the page, not just in the links.
  status.fleet = false;
  EXPECT_THAT(RenderStatusPage(status, PageViewer{}), Not(HasSubstr("/fleet")));
}

TEST(FleetPage, OnlyAPlainHostAndPortBecomesALink) {
  // The refused addresses each hold at least one character outside the allowed set: a slash, '@',
  // a quote, a blank or parentheses. The empty one gives no link either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"[::1]:9000", "http://[::1]:9000/"},
      {"gpu-07.lab:80", "http://gpu-07.lab:80/"},
      {"", ""},
      {"x/../evil", ""},
      {"a@b:80", ""},
      {"h:80\"", ""},
      {"h :80", ""},
      {"javascript:alert(1)", ""},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(HostLink(addr), want) << addr;
}

}  // namespace
}  // namespace dm
