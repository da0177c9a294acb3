/*
 * Checks the merge of fetch and transfer records and the choice of candidate datasets on hand-made
 * records. Every time is an offset from the constant kNow, passed in as the current time, so the
 * results do not depend on the clock.
 */
#include "app/http/fetch_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

constexpr int64_t kNow = 1706745600;

// An `ended` of 0 leaves ended_at unset, which LastFetches reads as a fetch still running.
FetchRecord Api(const std::string& dataset, int64_t started, int64_t ended,
                const std::string& state) {
  FetchRecord r;
  r.id = dataset + std::to_string(started);
  r.job = "api-job";
  r.dataset = dataset;
  r.state = state;
  r.queued_at = Time::FromUnix(started - 1);
  r.started_at = Time::FromUnix(started);
  if (ended != 0) r.ended_at = Time::FromUnix(ended);
  return r;
}

NamedTransfer Transfer(const std::string& dataset, TransferFields fields) {
  return {dataset, std::move(fields)};
}

// The (dataset, origin) of each row.
std::vector<std::string> Rows(const std::vector<StatusFetch>& rows) {
  std::vector<std::string> out;
  for (const StatusFetch& f : rows) out.push_back(f.dataset + "/" + f.origin);
  return out;
}

TEST(LastFetches, TransferRecordsFillInWhatTheApiDidNotFetch) {
  // The coco fetch has no end, so it covers the transfer that started 98 s ago. The mnist fetch
  // spans 900 to 800 s ago and does not cover the copy of 3600 s ago, so mnist gets two rows.
  const std::vector<FetchRecord> api = {Api("coco", kNow - 100, 0, "running"),
                                        Api("mnist", kNow - 900, kNow - 800, "copied")};
  const std::vector<NamedTransfer> transfers = {
      // The API's own copy of coco (started after its fetch began).
      Transfer("coco", {{"status", "transferring"}, {"started_at", std::to_string(kNow - 98)}}),
      // A CLI copy of mnist an hour before the API found it present.
      Transfer("mnist", {{"status", "completed"},
                         {"job_name", "cli-job"},
                         {"size_bytes", "4096"},
                         {"started_at", std::to_string(kNow - 3600)},
                         {"duration_seconds", "12.5"},
                         {"error", "an earlier copy's error"},
                         {"source", "nas"}}),
      // A copy that failed, from a peer.
      Transfer("imagenet", {{"status", "failed"},
                            {"started_at", std::to_string(kNow - 300)},
                            {"duration_seconds", "99"},
                            {"error", "rsync: broken pipe"},
                            {"source", "ml1"}}),
      // A peer copying from this host: another host's fetch.
      Transfer(
          "glue",
          {{"status", "completed"}, {"started_at", std::to_string(kNow - 50)}, {"source", "ml0"}}),
      // Never started.
      Transfer("empty", {{"status", "transferring"}}),
  };
  // The rows start 100, 300, 900 and 3600 s ago. The glue copy, 50 s ago, would come first, but
  // its source is the host passed here.
  const std::vector<StatusFetch> rows = LastFetches(api, transfers, "ml0", kNow, 10);
  EXPECT_EQ(Rows(rows), (std::vector<std::string>{"coco/API", "imagenet/transfer record",
                                                  "mnist/API", "mnist/transfer record"}));
  const StatusFetch& cli = rows[3];
  EXPECT_EQ(cli.job, "cli-job");
  EXPECT_EQ(cli.outcome, "completed");
  EXPECT_EQ(cli.size_bytes, 4096);
  EXPECT_EQ(cli.started_at, kNow - 3600);
  EXPECT_DOUBLE_EQ(cli.duration_seconds, 12.5);
  // The record does hold an error text, but a completed status keeps it out of the row.
  EXPECT_EQ(cli.error, "");
  EXPECT_EQ(cli.source, "nas");
  const StatusFetch& failed = rows[1];
  EXPECT_EQ(failed.error, "rsync: broken pipe");
  // The record's "99" is ignored because the copy did not complete.
  EXPECT_EQ(failed.duration_seconds, 0);
  EXPECT_EQ(failed.source, "ml1");
  // From the fetch record's own times: it started 900 s ago and ended 800 s ago.
  EXPECT_DOUBLE_EQ(rows[2].duration_seconds, 100);

  // The latest n only.
  EXPECT_EQ(Rows(LastFetches(api, transfers, "ml0", kNow, 2)),
            (std::vector<std::string>{"coco/API", "imagenet/transfer record"}));
}

TEST(LastFetches, CandidatesAreTheCopiesThenTheDatasetsAccessedLast) {
  std::vector<DatasetEntry> entries(5);
  for (int i = 0; i < 5; ++i) {
    entries[i].info.name = "d" + std::to_string(i);
    // d2 gets a zero time and so sorts last; the others run d0, d1, d3, d4 from latest to oldest.
    entries[i].info.last_access = i == 2 ? Time() : Time::FromUnix(kNow - 100 * i);
  }
  std::vector<PartialCopy> copies(2);
  copies[0].name = "staging";
  copies[1].name = "d4";
  // With n = 2 the four latest, d0, d1, d3 and d4, are looked at. d4 is already there as a partial
  // copy and is not repeated, and d2, in fifth place, falls outside the limit.
  EXPECT_EQ(TransferCandidates(entries, copies, 2),
            (std::vector<std::string>{"staging", "d4", "d0", "d1", "d3"}));
}

}  // namespace
}  // namespace dm
