/*
 * Tests DatasetVersions against a real Redis server: the cached NAS digest of a dataset, the
 * record of which host holds which version, and the card a host publishes for its peers. Values
 * are written through the class and read back, while raw commands plant damaged or foreign data
 * between the two steps. The last test uses no server and checks the class built with a null
 * client.
 */
#include "storage/dataset_versions.h"

#include <gtest/gtest.h>

#include <map>

#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

// SetUp gives each test its own connected client. Nothing here needs a clock, since the times in
// these records are passed in by the caller.
class DatasetVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = StartConnectedRedis();
    ASSERT_TRUE(r.ok()) << r.error().message();
    server_ = std::move(r->server);
    client_ = r->client;
    versions_ = std::make_unique<DatasetVersions>(client_);
  }

  // A failed ASSERT returns only from this helper: the test is marked as failed, but the calling
  // test goes on.
  void Do(const RedisArgs& args) { ASSERT_TRUE(client_->Do(ctx_, args).ok()); }

  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> client_;
  Context ctx_ = Context::Background();
  std::unique_ptr<DatasetVersions> versions_;
};

TEST_F(DatasetVersionsTest, NasDigestRoundTripsAndAnIncompleteRecordIsNone) {
  auto none = versions_->GetNasDigest(ctx_, "imagenet");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(versions_->PutNasDigest(ctx_, "imagenet", {"files:abc", "1700000000.5", 4096}).ok());
  auto got = versions_->GetNasDigest(ctx_, "imagenet");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->digest, "files:abc");
  // The modification time is kept as text, so its fraction comes back exactly as written.
  EXPECT_EQ((*got)->mtime, "1700000000.5");
  EXPECT_EQ((*got)->size, 4096);

  // What someone else left half written, or with a size that is no
  // number, is no cached digest: the reader computes its own.
  struct Case {
    // Shown by SCOPED_TRACE, so a failure in the loop names its case.
    const char* name;
    RedisArgs write;
  };
  const Case cases[] = {
      {"no size", {"HDEL", "ml:digest:imagenet", "size"}},
      {"size not a number", {"HSET", "ml:digest:imagenet", "size", "12x"}},
      {"no digest", {"HDEL", "ml:digest:imagenet", "digest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages the record, so a complete one is written first; otherwise a later case
    // could pass because of the damage done by an earlier one. "12x" starts with digits, so
    // reading just the leading number would wrongly accept it as 12.
    ASSERT_TRUE(versions_->PutNasDigest(ctx_, "imagenet", {"files:abc", "1", 1}).ok());
    Do(c.write);
    auto r = versions_->GetNasDigest(ctx_, "imagenet");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->has_value());
  }
  // A key of another type is an error, not a missing digest.
  Do({"SET", "ml:digest:other", "x"});
  EXPECT_FALSE(versions_->GetNasDigest(ctx_, "other").ok());
}

TEST_F(DatasetVersionsTest, CopiesAndPeerCardsKeepToTheirOwnFields) {
  ASSERT_TRUE(versions_->RecordCopy(ctx_, "ds", "gpu01", "files:1").ok());
  ASSERT_TRUE(versions_->RecordCopy(ctx_, "ds", "gpu02", "files:1").ok());
  // A second record for the same host replaces the first, so gpu01 ends with "files:2" while gpu02
  // keeps its own.
  ASSERT_TRUE(versions_->RecordCopy(ctx_, "ds", "gpu01", "files:2").ok());
  auto copies = versions_->Copies(ctx_, "ds");
  ASSERT_TRUE(copies.ok()) << copies.error().message();
  EXPECT_EQ(*copies,
            (std::map<std::string, std::string>{{"gpu01", "files:2"}, {"gpu02", "files:1"}}));
  ASSERT_TRUE(versions_->ForgetCopy(ctx_, "ds", "gpu02").ok());
  EXPECT_EQ(*versions_->Copies(ctx_, "ds"),
            (std::map<std::string, std::string>{{"gpu01", "files:2"}}));
  ASSERT_TRUE(versions_->RecordCopy(ctx_, "other", "gpu01", "files:3").ok());
  // One status comes back per name, in a single call for one host. "never" has no copies at all,
  // and forgetting it still succeeds.
  auto forgotten = versions_->ForgetCopies(ctx_, {"ds", "other", "never"}, "gpu01");
  ASSERT_EQ(forgotten.size(), 3u);
  for (const Status& st : forgotten) EXPECT_TRUE(st.ok());
  EXPECT_TRUE(versions_->Copies(ctx_, "ds")->empty());
  EXPECT_TRUE(versions_->Copies(ctx_, "other")->empty());

  // The registry's other fields stay as they are.
  Do({"HSET", "ml:host:gpu01", "free_bytes", "123"});
  // The host's hash exists by now but holds only free_bytes, so a card counts as present by its
  // own fields and not by the key.
  auto missing = versions_->GetPeerCard(ctx_, "gpu01");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(versions_->PublishPeerCard(ctx_, "gpu01", {"10.0.0.1", 2222, "/data/active", 3}).ok());
  auto card = versions_->GetPeerCard(ctx_, "gpu01");
  ASSERT_TRUE(card.ok() && card->has_value());
  EXPECT_EQ((*card)->address, "10.0.0.1");
  EXPECT_EQ((*card)->port, 2222);
  EXPECT_EQ((*card)->data_dir, "/data/active");
  EXPECT_EQ((*card)->max_uploads, 3);
  // Publishing the card must add to the hash; replacing the key would have lost this field.
  Result<RedisReply> free = client_->Do(ctx_, {"HGET", "ml:host:gpu01", "free_bytes"});
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(free->str, "123");
}

TEST(DatasetVersionsNoClient, ReadsNothingAndWritesNothing) {
  DatasetVersions versions(nullptr);
  const Context ctx = Context::Background();
  EXPECT_FALSE(versions.has_client());
  // Without a client a write reports success and stores nothing, as the read on the next line
  // shows. Reads succeed too, with no value or an empty map, so callers need no special case for
  // running without Redis.
  EXPECT_TRUE(versions.PutNasDigest(ctx, "ds", {"files:1", "1", 1}).ok());
  EXPECT_FALSE(versions.GetNasDigest(ctx, "ds")->has_value());
  EXPECT_TRUE(versions.RecordCopy(ctx, "ds", "h", "files:1").ok());
  EXPECT_TRUE(versions.Copies(ctx, "ds")->empty());
  EXPECT_FALSE(versions.GetPeerCard(ctx, "h")->has_value());
}

}  // namespace
}  // namespace dm
