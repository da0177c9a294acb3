/*
 * Checks the JSON form of dataset records and the behaviour of a store built without a Redis
 * client; no test here needs a server. The JSON tests share a fixture that sets the host time
 * zone, because the offset of an encoded last access can depend on it. They encode and decode in
 * both directions, so a change to either side shows up as a text or record that differs.
 */
#include "storage/dataset_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/zone_for_test.h"

namespace dm {
namespace {

// The sum is in nanoseconds, so the cast is needed wherever the clock's own tick is coarser.
// At(1700000000, 500000000) is 2023-11-14T22:13:20.5Z.
Time At(int64_t secs, int64_t nanos) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

class DatasetInfoJSON : public ::testing::Test {
 protected:
  static void Zone(const char* tz) { ZoneForTest::Set(tz); }

 private:
  ZoneForTest zone_;
};

TEST_F(DatasetInfoJSON, EncodesKeysInOrderWithTrimmedNanoseconds) {
  struct Case {
    const char* zone;
    DatasetInfo info;
    std::string want;
  };
  // One instant gives three texts: 22:13:20 in UTC is 23:13:20+01:00 in Berlin and 17:13:20-05:00
  // in New York. Fractions lose their trailing zeros (500000000 ns prints as .5) and vanish when
  // zero. The second case pins the escapes for <, > and &, and the text of the zero time.
  const Case cases[] = {
      {"UTC",
       {"imagenet", 1073741824, "ml", At(1700000000, 500000000)},
       R"({"name":"imagenet","size_bytes":1073741824,"location":"ml","last_access":"2023-11-14T22:13:20.5Z"})"},
      {"UTC",
       {"a<b>&", 0, "", kZeroTime},
       R"({"name":"a\u003cb\u003e\u0026","size_bytes":0,"location":"","last_access":"0001-01-01T00:00:00Z"})"},
      {"Europe/Berlin",
       {"d", -1, "nas", At(1700000000, 123456789)},
       R"({"name":"d","size_bytes":-1,"location":"nas","last_access":"2023-11-14T23:13:20.123456789+01:00"})"},
      {"America/New_York",
       {"d", 5, "ml", At(1700000000, 0)},
       R"({"name":"d","size_bytes":5,"location":"ml","last_access":"2023-11-14T17:13:20-05:00"})"},
  };
  for (const Case& c : cases) {
    Zone(c.zone);
    Result<std::string> json = EncodeDatasetInfo(c.info);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.want);
    Result<DatasetInfo> back = DecodeDatasetInfo(*json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.info) << c.want;
  }
}

TEST_F(DatasetInfoJSON, DecodesLeniently) {
  struct Case {
    std::string json;
    DatasetInfo want;
  };
  // The last case crosses midnight: 00:13:20 at +02:00 on the 15th is 22:13:20 UTC on the 14th,
  // the same instant as 1700000000.
  const Case cases[] = {
      {R"({"NAME":"x","Size_Bytes":7,"LOCATION":"ml","Last_Access":"2023-11-14T22:13:20Z","extra":1})",
       {"x", 7, "ml", At(1700000000, 0)}},
      {R"({})", {"", 0, "", kZeroTime}},
      {R"({"name":null,"size_bytes":null})", {"", 0, "", kZeroTime}},
      {R"({"last_access":"2023-11-15T00:13:20+02:00"})", {"", 0, "", At(1700000000, 0)}},
  };
  for (const Case& c : cases) {
    Result<DatasetInfo> got = DecodeDatasetInfo(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // Leniency ends at wrong types: a fraction for a whole number, a number for a text and an array
  // for the record must each fail rather than leave a zero value.
  for (const char* bad : {"not json", R"({"size_bytes":1.5})", R"({"last_access":"yesterday"})",
                          R"({"name":3})", "[]"}) {
    EXPECT_FALSE(DecodeDatasetInfo(bad).ok()) << bad;
  }
}

// The last access of a record another program wrote comes back byte for
// byte when the record is read and written again, whatever the host zone.
TEST_F(DatasetInfoJSON, StoredLastAccessComesBackByteIdenticalUnderAnyHostZone) {
  // "Z", "+00:00" and "-00:00" mean the same offset but must each come back as written, so the
  // instant alone is not enough to rebuild the text. The last two pair the outermost years with
  // the widest offsets.
  const char* const accesses[] = {
      "2026-01-02T03:04:05+02:00",          "2024-06-01T08:34:05.5Z", "2024-06-01T12:00:00+00:00",
      "2024-06-01T12:00:00-00:00",          "1000-01-01T00:00:00Z",   "0000-01-01T00:00:00-23:59",
      "9999-12-31T23:59:59.999999999+23:59"};
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/New_York", "Pacific/Chatham"}) {
    Zone(zone);
    for (const char* access : accesses) {
      const std::string stored = std::string(R"({"name":"d","size_bytes":1,"location":"ml",)") +
                                 R"("last_access":")" + access + R"("})";
      Result<DatasetInfo> info = DecodeDatasetInfo(stored);
      ASSERT_TRUE(info.ok()) << stored;
      // Year 0000 lies before the zero time, 0001-01-01, and must still count as a recorded
      // access.
      EXPECT_FALSE(IsZeroTime(info->last_access)) << access;
      Result<std::string> again = EncodeDatasetInfo(*info);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(*again, stored) << zone;
    }
  }
}

TEST(DatasetStoreWithoutClient, EverythingSucceedsAndNothingIsFound) {
  std::unique_ptr<DatasetStore> store = NewDatasetStoreWithContext(nullptr, Context::Background());
  const Context ctx = Context::Background();
  EXPECT_FALSE(store->has_client());
  EXPECT_TRUE(store->RecordTransferStart(ctx, "d", "job", 10).ok());
  EXPECT_TRUE(store->RecordTransferComplete(ctx, "d", std::chrono::seconds(1)).ok());
  EXPECT_TRUE(store->RecordTransferFailure(ctx, "d", Error("boom")).ok());
  EXPECT_TRUE(store->SaveDatasetInfo(ctx, {"d", 1, "ml", kZeroTime}).ok());
  EXPECT_TRUE(store->UpdateLastAccess(ctx, "d").ok());
  EXPECT_TRUE(store->DeleteDatasetInfo(ctx, "d").ok());
  Result<std::optional<DatasetInfo>> got = store->GetDatasetInfo(ctx, "d");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  // Even without a client there is one result per name, so callers can index the results by name.
  auto many = store->GetDatasetInfos(ctx, {"a", "b"});
  ASSERT_EQ(many.size(), 2u);
  for (auto& r : many) {
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

}  // namespace
}  // namespace dm
