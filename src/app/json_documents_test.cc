/*
 * Parses the JSON documents back with nlohmann::json and compares fields, so that key order plays
 * no part. The raw text is examined only for what a parse would hide: the single line break at the
 * end, and digits too long for the parser's integers. One test gives the listing and cleanup
 * documents awkward names, failed reads and huge totals. The other runs the same fetch results
 * through the document and the plain-text summary, which treat a line break in an error
 * differently.
 */
#include "app/json_documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/fetch_summary.h"

namespace dm {
namespace {

using std::chrono::milliseconds;

TEST(JsonDocuments, NamesOfAnyFormAndTotalsPastSixtyFourBitsStayValidJSON) {
  // The two sizes add up to 18446744073709551614, one below the largest uint64_t, so a signed
  // 64-bit sum would overflow. The second name holds the byte 0xff, which is never valid in UTF-8,
  // and its entry carries a failed lookup.
  const std::vector<DatasetEntry> datasets = {
      {{"quote \" back\\slash\nline\ttab", INT64_MAX, "ml", kZeroTime}, true, true, "", {}},
      {{"bad \xff utf8", INT64_MAX, "ml", Time(std::chrono::seconds(1700000000))},
       true,
       false,
       "redis down",
       {}},
  };
  const std::string line = ListDocument(datasets, std::vector<PartialCopy>());
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  // The first line break found must be the last byte, so the one inside the first name has to come
  // out escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // With exceptions turned off, bad JSON gives a discarded value, and the next check can print the
  // text.
  auto doc = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << line;
  EXPECT_EQ(doc["datasets"][0]["name"], datasets[0].info.name);
  EXPECT_EQ(doc["datasets"][0]["holders"], nlohmann::json::array());
  // Holders that could not be read are unknown, not none.
  EXPECT_TRUE(doc["datasets"][1]["holders"].is_null());
  // The invalid byte comes back as U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(doc["datasets"][1]["name"], "bad \xef\xbf\xbd utf8");
  EXPECT_EQ(doc["total_bytes"].get<uint64_t>(), uint64_t{INT64_MAX} * 2);
  EXPECT_TRUE(doc["datasets"][0]["last_access"].is_null());
  EXPECT_EQ(doc["incoming"], nlohmann::json::array());
  // Partial copies that could not be read are unknown, not none.
  doc = nlohmann::json::parse(ListDocument(datasets, Error("ls: permission denied")));
  EXPECT_TRUE(doc["incoming"].is_null());
  PartialCopy copy;
  copy.name = "half \n copied";
  copy.size_bytes = 123;
  copy.last_attempt = Time(std::chrono::seconds(1700000000));
  doc = nlohmann::json::parse(ListDocument({}, std::vector<PartialCopy>{copy}));
  EXPECT_EQ(doc["incoming"], nlohmann::json::parse(R"([{"name":"half \n copied","size_bytes":123,)"
                                                   R"("last_attempt":"2023-11-14T22:13:20Z"}])"));
  // The copy's 123 bytes stay out of the total.
  EXPECT_EQ(doc["total_bytes"], 0);

  CleanupReport report;
  report.total_bytes_before = static_cast<__int128>(INT64_MAX) * 3;
  report.total_bytes_after = -5;
  doc = nlohmann::json::parse(CleanupDocument(report, "listing failed"), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["total_bytes_after"], -5);
  EXPECT_EQ(doc["error"], "listing failed");
  // Three times INT64_MAX is past 64 bits: written exactly, read as a
  // floating-point number by this parser.
  EXPECT_NE(
      CleanupDocument(report, std::nullopt).find("\"total_bytes_before\":27670116110564327421"),
      std::string::npos);
}

TEST(JsonDocuments, FetchOutcomesInTheDocumentAndTheSummary) {
  const std::vector<FetchedDataset> fetched = {
      {"a", {FetchOutcome::Kind::kCopied, 1583000, milliseconds(21), 1, "gpu07"}, std::nullopt},
      {"b", {FetchOutcome::Kind::kFailed, 0, milliseconds(1625), 5, ""}, "no route\nto host"},
      {"c", {FetchOutcome::Kind::kPresent, 0, milliseconds(3), 1, ""}, std::nullopt},
  };
  auto doc = nlohmann::json::parse(FetchDocument("job", fetched));
  EXPECT_EQ(doc["job"], "job");
  EXPECT_EQ(doc["datasets"][0]["outcome"], "copied");
  EXPECT_EQ(doc["datasets"][0]["bytes"], 1583000);
  EXPECT_EQ(doc["datasets"][0]["source"], "gpu07");
  EXPECT_TRUE(doc["datasets"][1]["source"].is_null());
  EXPECT_TRUE(doc["datasets"][2]["source"].is_null());
  EXPECT_DOUBLE_EQ(doc["datasets"][0]["seconds"].get<double>(), 0.021);
  EXPECT_EQ(doc["datasets"][1]["outcome"], "failed");
  EXPECT_EQ(doc["datasets"][1]["attempts"], 5);
  EXPECT_EQ(doc["datasets"][1]["error"], "no route\nto host");
  EXPECT_EQ(doc["datasets"][2]["outcome"], "present");
  EXPECT_TRUE(doc["datasets"][2]["error"].is_null());
  // 1583000 / 1048576 is 1.5097, shown as 1.51 MB, and 0.021 s is shown as 0.02. The line break in
  // the error becomes a space here, which keeps the failure on one line.
  EXPECT_EQ(FormatFetchSummary(fetched),
            "a: copied 1.51 MB in 0.02 s\n"
            "b: failed: no route to host\n"
            "c: already present\n");
}

}  // namespace
}  // namespace dm
