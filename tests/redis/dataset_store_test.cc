/*
 * Tests DatasetStore against a real Redis server, with a manual clock so that stored times can be
 * compared exactly. The tests write through the store and check the raw keys, or plant raw keys
 * through the client and check what the store makes of them. They cover three kinds of data: the
 * transfer hash, the JSON dataset records, and the holds, which are sorted sets scored by their
 * end time. Key names and field formats are spelled out literally, so a change to the stored
 * layout shows up here.
 */
#include "storage/dataset_store.h"

#include <gtest/gtest.h>

#include <map>

#include "common/manual_clock.h"
#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

// SetUp runs before each test and connects a client and a store for host "gpu-a". The store keeps
// a pointer to clock_, so clock_ is declared before store_ and outlives it: members are destroyed
// in reverse order.
class DatasetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = StartConnectedRedis();
    ASSERT_TRUE(r.ok()) << r.error().message();
    server_ = std::move(r->server);
    client_ = r->client;
    store_ = std::make_unique<DatasetStore>(client_, ctx_, "gpu-a", &clock_);
  }

  // HGETALL answers with a flat list of field, value, field, value, so the loop steps by two. A
  // failed command gives an empty map, which makes the caller's comparison fail instead of
  // crashing.
  std::map<std::string, std::string> Hash(const std::string& key) {
    Result<RedisReply> r = client_->Do(ctx_, {"HGETALL", key});
    std::map<std::string, std::string> out;
    for (size_t i = 0; r.ok() && i + 1 < r->elements.size(); i += 2) {
      out[r->elements[i].str] = r->elements[i + 1].str;
    }
    return out;
  }

  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> client_;
  Context ctx_ = Context::Background();
  ManualClock clock_{Time(std::chrono::seconds(1700000000))};
  std::unique_ptr<DatasetStore> store_;
};

TEST_F(DatasetStoreTest, TransferEventsMergeIntoOneHash) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string key = "ml:data:transfer:imagenet";
  ASSERT_TRUE(store_->RecordTransferStart(ctx_, "imagenet", "train-1", 4096).ok());
  // Comparing the whole map also catches a field that should not be there.
  EXPECT_EQ(Hash(key), (std::map<std::string, std::string>{{"status", "transferring"},
                                                           {"job_name", "train-1"},
                                                           {"size_bytes", "4096"},
                                                           {"started_at", "1700000000"},
                                                           {"source", "nas"}}));
  clock_.Advance(seconds(2));
  // The two times are independent: completed_at is the clock, 1700000000 + 2, while
  // duration_seconds is the 1500 ms passed in, written as "1.5".
  ASSERT_TRUE(store_->RecordTransferComplete(ctx_, "imagenet", milliseconds(1500)).ok());
  auto h = Hash(key);
  EXPECT_EQ(h["status"], "completed");
  EXPECT_EQ(h["completed_at"], "1700000002");
  EXPECT_EQ(h["duration_seconds"], "1.5");
  EXPECT_EQ(h["job_name"], "train-1");  // earlier fields stay

  // A failure sets status and error but leaves the end time and duration of the completion before
  // it.
  ASSERT_TRUE(store_->RecordTransferFailure(ctx_, "imagenet", Error("rsync: exit 23")).ok());
  h = Hash(key);
  EXPECT_EQ(h["status"], "failed");
  EXPECT_EQ(h["error"], "rsync: exit 23");
  EXPECT_EQ(h["completed_at"], "1700000002");
  EXPECT_EQ(h["duration_seconds"], "1.5");

  ASSERT_TRUE(store_->RecordTransferComplete(ctx_, "imagenet", seconds(90)).ok());
  h = Hash(key);
  EXPECT_EQ(h["status"], "completed");
  // A whole number of seconds is written without a decimal point.
  EXPECT_EQ(h["duration_seconds"], "90");
  EXPECT_EQ(h["error"], "rsync: exit 23");  // a completion leaves the old error

  // One nanosecond over two seconds must survive, so the number needs all nine decimals; the usual
  // six significant digits would print "2".
  ASSERT_TRUE(
      store_->RecordTransferComplete(ctx_, "imagenet", std::chrono::nanoseconds(2000000001)).ok());
  EXPECT_EQ(Hash(key)["duration_seconds"], "2.000000001");

  // A copy from a peer names it; the next start says where that copy
  // comes from.
  ASSERT_TRUE(store_->RecordTransferStart(ctx_, "imagenet", "train-2", 4096, "gpu07").ok());
  EXPECT_EQ(Hash(key)["source"], "gpu07");
  ASSERT_TRUE(store_->RecordTransferStart(ctx_, "imagenet", "train-2", 4096, "nas").ok());
  EXPECT_EQ(Hash(key)["source"], "nas");
}

TEST_F(DatasetStoreTest, RecordsRoundTripAndMissingOnesAreAbsent) {
  Result<std::optional<DatasetInfo>> none = store_->GetDatasetInfo(ctx_, "never-saved");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Touching a record that does not exist succeeds but must not create one, as EXISTS shows. Raw
  // replies keep the Redis type mark for integers, hence ":0".
  ASSERT_TRUE(store_->UpdateLastAccess(ctx_, "never-saved").ok());
  EXPECT_EQ(*server_->RawCommand({"EXISTS", "ml:dataset:never-saved"}), ":0");
  ASSERT_TRUE(store_->DeleteDatasetInfo(ctx_, "never-saved").ok());

  // Names go into keys verbatim, ":" and "*" included.
  const DatasetInfo info{"we:ird*name", 123, "ml", Time(std::chrono::seconds(1600000000))};
  ASSERT_TRUE(store_->SaveDatasetInfo(ctx_, info).ok());
  // TTL answers -1 for a key that exists and has no expiry; a missing key would give -2.
  EXPECT_EQ(*server_->RawCommand({"TTL", "ml:dataset:we:ird*name"}), ":-1");
  Result<std::optional<DatasetInfo>> got = store_->GetDatasetInfo(ctx_, "we:ird*name");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, info);

  ASSERT_TRUE(store_->UpdateLastAccess(ctx_, "we:ird*name").ok());
  got = store_->GetDatasetInfo(ctx_, "we:ird*name");
  // Only the access time moves to the clock's time; the size saved before is still there.
  EXPECT_EQ((*got)->last_access, clock_.Now());
  EXPECT_EQ((*got)->size_bytes, 123);

  // A record whose name differs from the key's is returned as stored.
  ASSERT_TRUE(client_->Set(ctx_, "ml:dataset:alias", R"({"name":"real","size_bytes":1})").ok());
  EXPECT_EQ((*store_->GetDatasetInfo(ctx_, "alias"))->name, "real");

  ASSERT_TRUE(store_->DeleteDatasetInfo(ctx_, "we:ird*name").ok());
  EXPECT_FALSE(store_->GetDatasetInfo(ctx_, "we:ird*name")->has_value());
}

TEST_F(DatasetStoreTest, BadStoredRecordsAndRedisErrors) {
  ASSERT_TRUE(client_->Set(ctx_, "ml:dataset:junk", "not json").ok());
  Result<std::optional<DatasetInfo>> got = store_->GetDatasetInfo(ctx_, "junk");
  ASSERT_FALSE(got.ok());
  // rfind with position 0 tests for a prefix. The rest of the message, which comes from the failed
  // parse, is left open.
  EXPECT_EQ(got.error().message().rfind("failed to unmarshal dataset info: ", 0), 0u);
  ASSERT_NE(got.error().cause(), nullptr);

  // The update fails with the same message as the read, and the stored text stays as it was
  // instead of being overwritten.
  Status st = store_->UpdateLastAccess(ctx_, "junk");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), got.error().message());
  EXPECT_EQ(*server_->RawCommand({"GET", "ml:dataset:junk"}), "not json");

  // A hash under a record key makes Redis itself refuse the read, so this takes the other error
  // path with its own prefix.
  ASSERT_TRUE(client_->HSet(ctx_, "ml:dataset:hash", {{"f", "v"}}).ok());
  got = store_->GetDatasetInfo(ctx_, "hash");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("failed to get dataset info: WRONGTYPE", 0), 0u)
      << got.error().message();
}

TEST_F(DatasetStoreTest, BatchReadGivesEachNameWhatASingleReadGives) {
  ASSERT_TRUE(store_->SaveDatasetInfo(ctx_, {"a", 1, "ml", kZeroTime}).ok());
  ASSERT_TRUE(store_->SaveDatasetInfo(ctx_, {"c", 3, "nas", kZeroTime}).ok());
  ASSERT_TRUE(client_->Set(ctx_, "ml:dataset:junk", "{").ok());
  ASSERT_TRUE(client_->HSet(ctx_, "ml:dataset:hash", {{"f", "v"}}).ok());
  // The list mixes good records, a missing one ("b"), broken JSON, a key of the wrong type and a
  // repeated name. Answers are matched by position, so the second "a" needs an answer of its own.
  const std::vector<std::string> names = {"a", "b", "c", "junk", "hash", "a"};
  auto many = store_->GetDatasetInfos(ctx_, names);
  ASSERT_EQ(many.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto one = store_->GetDatasetInfo(ctx_, names[i]);
    // One bad name must not spoil its neighbours: each entry succeeds or fails just as the single
    // read does.
    ASSERT_EQ(many[i].ok(), one.ok());
    if (one.ok()) {
      EXPECT_EQ(*many[i], *one);
    } else {
      EXPECT_EQ(many[i].error().message(), one.error().message());
    }
  }

  std::vector<std::string> big;
  // None of these 10000 names has a record, so each answer must be a success without a value.
  for (int i = 0; i < 10000; ++i) big.push_back("d" + std::to_string(i));
  auto all = store_->GetDatasetInfos(ctx_, big);
  ASSERT_EQ(all.size(), big.size());
  for (auto& r : all) ASSERT_TRUE(r.ok() && !r->has_value());

  // With the server gone the batch still returns one entry per name, each holding the error, and
  // not a shorter list. Writes fail as well.
  server_->Kill();
  auto dead = store_->GetDatasetInfos(ctx_, {"a", "b"});
  ASSERT_EQ(dead.size(), 2u);
  for (auto& r : dead) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("failed to get dataset info: ", 0), 0u);
  }
  EXPECT_FALSE(store_->SaveDatasetInfo(ctx_, {"a", 1, "ml", kZeroTime}).ok());
  EXPECT_FALSE(store_->RecordTransferStart(ctx_, "a", "j", 1).ok());
}

// Holds live under a prefix of their own, one set per host and dataset:
// a hold taken on one ML server never pins the same name on another, and
// nothing under "ml:dataset:" is anything but a dataset record.
TEST_F(DatasetStoreTest, HoldsBelongToTheirHostOutsideTheDatasetPrefix) {
  // This store shares the client and clock and differs only in its host name, so any difference
  // below comes from the host part of the key.
  DatasetStore other(client_, ctx_, "gpu-b", &clock_);
  const Time now = clock_.Now();
  ASSERT_TRUE(store_->AddHolder(ctx_, "ds", "job-1", now + std::chrono::hours(2), now).ok());
  // The score is the end of the hold in Unix seconds: 1700000000 + 2 * 3600 = 1700007200.
  EXPECT_EQ(*server_->RawCommand({"ZSCORE", "ml:holds:gpu-a:ds", "job-1"}), "1700007200");
  EXPECT_EQ(*server_->RawCommand({"KEYS", "ml:dataset:*"}), "*0");

  auto mine = store_->LookupDatasets(ctx_, {"ds"}, now);
  ASSERT_TRUE(mine[0].holders.ok());
  ASSERT_EQ(mine[0].holders->size(), 1u);
  EXPECT_EQ((*mine[0].holders)[0].job, "job-1");
  EXPECT_EQ((*mine[0].holders)[0].expiry, now + std::chrono::hours(2));
  auto theirs = other.LookupDatasets(ctx_, {"ds"}, now);
  ASSERT_TRUE(theirs[0].holders.ok());
  EXPECT_TRUE(theirs[0].holders->empty());
  // The result tells whether a hold was removed. The other host finds none, and the true on the
  // next line shows that its attempt left this host's hold in place.
  EXPECT_FALSE(*other.RemoveHolder(ctx_, "ds", "job-1"));
  EXPECT_TRUE(*store_->RemoveHolder(ctx_, "ds", "job-1"));
}

// The sets of the previous release ("ml:dataset:holders:<name>") are read
// and moved into the reading host's set, the later end winning for a job
// held in both; a release finds a hold still in the old set.
TEST_F(DatasetStoreTest, LegacyHoldersAreMovedWhenFirstMet) {
  const Time now = clock_.Now();
  // Gives a time s seconds from now as the text of a score; a negative s makes a hold that has
  // already ended.
  const auto at = [&](int64_t s) { return std::to_string(now.UnixSeconds() + s); };
  ASSERT_TRUE(client_->Do(ctx_, {"ZADD", "ml:dataset:holders:ds", at(3600), "both", at(60),
                                 "legacy-only", at(-5), "ended"})
                  .ok());
  // "both" now ends after 3600 s in the old set and after 7200 s in the new one, so the merge must
  // keep 7200.
  ASSERT_TRUE(client_->Do(ctx_, {"ZADD", "ml:holds:gpu-a:ds", at(7200), "both"}).ok());
  ASSERT_TRUE(client_->Do(ctx_, {"ZADD", "ml:dataset:holders:other", at(60), "j"}).ok());
  // The script cache may be empty (a restarted server): the read loads it.
  ASSERT_TRUE(client_->Do(ctx_, {"SCRIPT", "FLUSH"}).ok());

  auto got = store_->LookupDatasets(ctx_, {"ds"}, now);
  ASSERT_TRUE(got[0].holders.ok()) << got[0].holders.error().message();
  std::vector<std::pair<std::string, int64_t>> holders;
  for (const DatasetHolder& h : *got[0].holders) {
    holders.emplace_back(h.job, h.expiry.UnixSeconds() - now.UnixSeconds());
  }
  // The vector also fixes the order, earliest end first, and "ended" is missing because its end
  // lies 5 s in the past.
  EXPECT_EQ(holders, (std::vector<std::pair<std::string, int64_t>>{{"legacy-only", 60},
                                                                   {"both", 7200}}));
  EXPECT_EQ(*server_->RawCommand({"EXISTS", "ml:dataset:holders:ds"}), ":0");
  // Three members, not two: the ended hold was moved along with the others, although the lookup
  // does not list it.
  EXPECT_EQ(*server_->RawCommand({"ZCARD", "ml:holds:gpu-a:ds"}), ":3");
  EXPECT_EQ(*server_->RawCommand({"EXISTS", "ml:dataset:holders:other"}), ":1");  // not met yet

  // A release of a hold never moved still ends it; a fetch moves first.
  EXPECT_TRUE(*store_->RemoveHolder(ctx_, "other", "j"));
  ASSERT_TRUE(client_->Do(ctx_, {"ZADD", "ml:dataset:holders:third", at(9000), "j"}).ok());
  // The old hold ends at 9000 s and the new one at 100 s. The result must be 100, so the move has
  // to come before the write; merging afterwards would let the later end win and bring back 9000.
  ASSERT_TRUE(store_->AddHolder(ctx_, "third", "j", now + std::chrono::seconds(100), now).ok());
  EXPECT_EQ(*server_->RawCommand({"ZSCORE", "ml:holds:gpu-a:third", "j"}), at(100));
  EXPECT_EQ(*server_->RawCommand({"EXISTS", "ml:dataset:holders:third"}), ":0");
}

// Each hold comes with its job's status ("ml:status:<job>"), read in the
// same script; a missing hash or one of another type gives "".
TEST_F(DatasetStoreTest, HoldsCarryTheirJobsStatus) {
  const Time now = clock_.Now();
  // Two jobs get a status hash, "nohash" gets no key, and "odd" gets a plain string, which must
  // not make the whole lookup fail.
  for (const char* job : {"done", "running", "nohash", "odd"}) {
    ASSERT_TRUE(store_->AddHolder(ctx_, "ds", job, now + std::chrono::hours(1), now).ok());
  }
  ASSERT_TRUE(client_->HSet(ctx_, "ml:status:done", {{"status", "completed"}}).ok());
  ASSERT_TRUE(client_->HSet(ctx_, "ml:status:running", {{"status", "running"}}).ok());
  ASSERT_TRUE(client_->Set(ctx_, "ml:status:odd", "not a hash").ok());
  auto got = store_->LookupDatasets(ctx_, {"ds"}, now);
  ASSERT_TRUE(got[0].holders.ok()) << got[0].holders.error().message();
  std::map<std::string, std::string> status;
  // All four holds end at the same time, so they are compared by job name and not by order.
  for (const DatasetHolder& h : *got[0].holders) status[h.job] = h.job_status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"done", "completed"}, {"running", "running"}, {"nohash", ""}, {"odd", ""}}));
}

}  // namespace
}  // namespace dm
