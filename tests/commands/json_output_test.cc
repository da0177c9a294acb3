// The documents that --json prints, parsed and checked field by field and
// against the field lists of the README (so the two cannot drift), the
// summary that fetch prints on a terminal and only there, and the attempt
// numbers on the records of a retried fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_env.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One field of a document as the README lists it: its path ("a", or
// "a[].b" for the field b of each member of the array a) and the JSON
// types it may have.
struct DocField {
  std::string path;
  std::set<std::string> types;
};

// The README's field list of each "### `<command> --json`" section.
std::map<std::string, std::vector<DocField>> ReadmeFields() {
  // With DM_SOURCE_DIR unset, the README is looked for in the working directory. A file that
  // cannot be opened raises no error here: the loop reads nothing, the map stays empty, and
  // Document() then fails with its message about missing fields.
  const char* src = std::getenv("DM_SOURCE_DIR");
  std::ifstream in(std::string(src != nullptr ? src : ".") + "/README.md");
  std::map<std::string, std::vector<DocField>> out;
  const std::regex heading("^### `([a-z]+) --json`$");
  // Matches a table row whose first cell is a name in backticks. The second group is lazy, so the
  // blank before the next bar stays out of it: "| `a[].b` | string or null | text" gives "a[].b"
  // and "string or null". Rows without backticks in the first cell do not match.
  const std::regex row("^\\| `([^`]+)` \\| ([^|]+?) \\|.*");
  std::string line, section;
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.starts_with("#")) {
      // A heading of another form, at whatever depth, ends the current section, so tables further
      // down are not credited to the command before them.
      section = std::regex_match(line, m, heading) ? m[1].str() : "";
      continue;
    }
    if (section.empty() || !std::regex_match(line, m, row)) continue;
    DocField f{m[1].str(), {}};
    std::string types = m[2].str();
    // Splits the type cell at " or ". For "integer or null" the separator is found at 7, "integer"
    // is inserted, pos moves to 11, and the next search finds nothing, so the rest, "null", is
    // inserted and the loop ends.
    for (size_t pos = 0;;) {
      size_t end = types.find(" or ", pos);
      f.types.insert(types.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) break;
      pos = end + 4;
    }
    // The entry for a command comes into being with its first matching row, so a section without
    // such rows is missing from the map.
    out[section].push_back(std::move(f));
  }
  return out;
}

// An integer also satisfies a field listed as "number", but a value such as 1.5 does not satisfy
// "integer". The integer test has to come before is_number(), which is true for integers too.
bool HasType(const ojson& v, const std::set<std::string>& types) {
  if (v.is_null()) return types.count("null") != 0;
  if (v.is_boolean()) return types.count("boolean") != 0;
  if (v.is_number_integer()) return types.count("integer") != 0 || types.count("number") != 0;
  if (v.is_number()) return types.count("number") != 0;
  if (v.is_string()) return types.count("string") != 0;
  if (v.is_array()) return types.count("array") != 0;
  return v.is_object() && types.count("object") != 0;
}

// Every member of the object at `prefix` is a listed field of a listed
// type, and every listed field there is present; members of arrays that
// are objects are checked the same way.
void CheckFields(const ojson& object, const std::vector<DocField>& fields,
                 const std::string& prefix, const std::string& label) {
  // A failed ASSERT leaves just this call; a caller further up the recursion, and the test itself,
  // carry on.
  ASSERT_TRUE(object.is_object()) << label << " " << prefix;
  std::set<std::string> listed;
  for (const DocField& f : fields) {
    // The dot belongs to the head, so that with the prefix "datasets[]" the path "datasets[].name"
    // leaves the key "name". At the top level the head is empty and each path is taken whole.
    const std::string head = prefix.empty() ? "" : prefix + ".";
    if (!f.path.starts_with(head)) continue;
    const std::string key = f.path.substr(head.size());
    // A dot left in the key means the field lies deeper: from the top, "datasets[].name" is passed
    // over here and comes up again when the recursion reaches the members of "datasets".
    if (key.find('.') != std::string::npos) continue;
    listed.insert(key);
    // This must stop the call, because the lookup below is on a const object, where operator[]
    // must not be given a key that is absent.
    ASSERT_TRUE(object.contains(key)) << label << ": no field " << f.path << " in " << object;
    const ojson& v = object[key];
    EXPECT_TRUE(HasType(v, f.types)) << label << ": " << f.path << " is " << v;
    // The recursion goes through arrays alone. An empty array therefore leaves its nested fields
    // unchecked, so a test that wants those covered needs a document with at least one member in
    // the array.
    if (!v.is_array()) continue;
    for (const ojson& member : v) {
      if (member.is_object()) CheckFields(member, fields, f.path + "[]", label);
    }
  }
  // The other direction: a field that the program prints but the README does not list at this
  // level fails as well, so adding a field to a document means adding its row to the README.
  for (const auto& [key, v] : object.items()) {
    EXPECT_TRUE(listed.count(key) != 0)
        << label << ": field " << (prefix.empty() ? "" : prefix + ".") << key
        << " is not in the README";
  }
}

// Holds what the tests share: SaveRecord() and MlPath() set the stage, WithConfig() completes a
// command line, and Document() turns the output of a run into a parsed document whose fields have
// been compared with the README.
class JsonOutputTest : public CommandEnv {
 protected:
  std::vector<std::string> WithConfig(std::vector<std::string> args) {
    // The option goes in front of the command's name: {"list", "--json"} becomes {"--config",
    // "c.yaml", "list", "--json"}.
    args.insert(args.begin(), {"--config", "c.yaml"});
    return args;
  }

  void SaveRecord(const std::string& name, int64_t size, const std::string& last_access) {
    // The record is joined as plain text with no escaping, so the name and the time must not
    // contain quotes or backslashes.
    const std::string record = "{\"name\":\"" + name + "\",\"size_bytes\":" + std::to_string(size) +
                               ",\"location\":\"ml\",\"last_access\":\"" + last_access + "\"}";
    auto r = redis_->RawCommand({"SET", "ml:dataset:" + name, record});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // The one document on standard output of `r`, checked against the
  // README's list for `command`.
  ojson Document(const RunResult& r, const std::string& command) {
    const std::string label = command + " --json";
    // One line break in all, and that one at the end, means the document takes a single line with
    // nothing printed before or after it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << label << Describe(r);
    EXPECT_TRUE(r.out.ends_with("\n")) << label << Describe(r);
    // With false as the third argument, a syntax error yields a discarded value instead of an
    // exception.
    ojson doc = ojson::parse(r.out, nullptr, false);
    if (doc.is_discarded()) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded by hand and an empty object goes back to the caller.
      ADD_FAILURE() << label << ": not JSON\n" << Describe(r);
      return ojson::object();
    }
    // Read once per process, at the first document, and shared by the tests that follow.
    static const std::map<std::string, std::vector<DocField>> fields = ReadmeFields();
    auto it = fields.find(command);
    if (it == fields.end() || it->second.empty()) {
      ADD_FAILURE() << "the README lists no fields for " << label;
      return doc;
    }
    CheckFields(doc, it->second, "", label);
    return doc;
  }

  std::string MlPath(const std::string& name) { return Path(std::string(kMlDir) + "/" + name); }
};

TEST_F(JsonOutputTest, ListDocument) {
  const std::string accented = "caf\u00e9";
  for (const std::string& name : {std::string("big"), accented, std::string("norecord")}) {
    fs::create_directories(MlPath(name));
  }
  // Neither this archived copy nor the partial one below may show up among the datasets, which is
  // why exactly three are expected.
  fs::create_directories(MlPath(".archive/20240101-000000/old"));
  // A partial copy is listed apart and counted in no total.
  WriteFile(std::string(kMlDir) + "/.incoming/partial/part", std::string(4096, 'p'));
  // The directory of "big" is empty, so the size expected below can come from the record alone;
  // "norecord" has none and has to be measured.
  SaveRecord("big", 1572864, "2024-01-31T23:59:59Z");
  // 3 << 40 is 3298534883328, too large for 32 bits, and the fraction of a second has to come back
  // as it was written.
  SaveRecord(accented, int64_t{3} << 40, "2024-02-01T08:30:00.75Z");
  // Two live holds on "big" (until 2100 and 2099) and one that ended.
  for (const auto& [job, until] : std::vector<std::pair<std::string, std::string>>{
           {"job-1", "4102444800"}, {"job-2", "4070908800"}, {"gone", "1000"}}) {
    // The score is the end of the hold in Unix seconds and the member is the job. The score 1000
    // lies in 1970, so "gone" must not be reported.
    ASSERT_TRUE(redis_->RawCommand({"ZADD", "ml:dataset:holders:big", until, job}).ok());
  }

  for (const auto& words : std::vector<std::vector<std::string>>{
           {"list", "--json"}, {"list", "ignored", "--json", "words"}}) {
    RunResult r = Run(WithConfig(words));
    EXPECT_EQ(r.status, 0) << Describe(r);
    // The second command line has surplus words around --json. They cost one line on standard
    // error, but change neither the exit status nor the document.
    EXPECT_THAT(PlainLines(r.err).size(), words.size() > 2 ? 1u : 0u) << Describe(r);
    ojson doc = Document(r, "list");
    ASSERT_EQ(doc["datasets"].size(), 3u) << doc;
    const ojson& big = doc["datasets"][0];
    EXPECT_EQ(big["name"], "big");
    EXPECT_EQ(big["size_bytes"], 1572864);
    EXPECT_EQ(big["last_access"], "2024-01-31T23:59:59Z");
    // The hold that ends first comes first, although job-1 was added before job-2.
    EXPECT_EQ(big["holders"], ojson::parse(R"([{"job":"job-2","until":"2099-01-01T00:00:00Z"},)"
                                           R"({"job":"job-1","until":"2100-01-01T00:00:00Z"}])"));
    EXPECT_EQ(doc["datasets"][2]["holders"], ojson::array());
    const ojson& cafe = doc["datasets"][1];
    EXPECT_EQ(cafe["name"], accented);
    EXPECT_EQ(cafe["size_bytes"], int64_t{3} << 40);
    EXPECT_EQ(cafe["last_access"], "2024-02-01T08:30:00.75Z");
    const ojson& norecord = doc["datasets"][2];
    EXPECT_EQ(norecord["name"], "norecord");
    EXPECT_GT(norecord["size_bytes"].get<int64_t>(), 0) << "measured on the ML server";
    EXPECT_TRUE(norecord["last_access"].is_null());
    // The measured size is taken from the document itself, since it depends on the file system. A
    // sum of just these three shows that the partial and archived copies are left out.
    EXPECT_EQ(doc["total_bytes"],
              1572864 + (int64_t{3} << 40) + norecord["size_bytes"].get<int64_t>());
    EXPECT_TRUE(doc["error"].is_null());
    ASSERT_EQ(doc["incoming"].size(), 1u) << doc;
    EXPECT_EQ(doc["incoming"][0]["name"], "partial");
    EXPECT_GE(doc["incoming"][0]["size_bytes"].get<int64_t>(), 4096);
  }

  // A listing that fails still gives a document, with the reason.
  fs::create_directories(Path("blocker"));
  WriteFile("blocker/file", "not a directory");
  WriteConfig("", "", "blocker/file/ml");
  RunResult r = Run(WithConfig({"list", "--json"}));
  EXPECT_EQ(r.status, 1) << Describe(r);
  ASSERT_EQ(PlainLines(r.err).size(), 1u) << Describe(r);
  EXPECT_THAT(PlainLines(r.err)[0], ::testing::StartsWith("Failed to list datasets: "));
  ojson doc = Document(r, "list");
  // After a failure the lists are empty arrays and the total is 0, not null or absent, so a reader
  // needs no special case for them.
  EXPECT_EQ(doc["datasets"], ojson::array());
  EXPECT_EQ(doc["total_bytes"], 0);
  EXPECT_EQ(doc["incoming"], ojson::array());
  EXPECT_THAT(doc["error"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
}

TEST_F(JsonOutputTest, FetchDocumentOfThreeWithAFailingOneAndTheAttemptsInTheRecords) {
  MakeNasDataset("first", 3000);
  // The blank and the apostrophe would break a command line that did not quote the name properly.
  MakeNasDataset("it's third", 5000);

  // The dataset that fails stands in the middle, so the third result shows that the fetch goes on
  // after a failure, while the exit status still reports it.
  RunResult r = Run(WithConfig({"fetch", "--json", "job-7", "first", "missing", "it's third"}));
  EXPECT_EQ(r.status, 1) << Describe(r);
  ojson doc = Document(r, "fetch");
  EXPECT_EQ(doc["job"], "job-7");
  ASSERT_EQ(doc["datasets"].size(), 3u) << doc;
  // The bytes copied are the size the dataset's record keeps.
  auto record_size = [&](const std::string& name) {
    auto got = redis_->RawCommand({"GET", "ml:dataset:" + name});
    // -1 stands for a record that is missing or unreadable. It can equal no byte count that passed
    // the lower bound, so the comparison fails plainly. Every return has to be int64_t for the
    // lambda's type to be deduced.
    if (!got.ok()) return int64_t{-1};
    ojson rec = ojson::parse(*got, nullptr, false);
    return rec.is_discarded() ? int64_t{-1} : rec["size_bytes"].get<int64_t>();
  };
  struct Want {
    std::string name;
    std::string outcome;
    int attempts;
    size_t min_bytes;
  };
  const std::vector<Want> want = {
      {"first", "copied", 1, 3000}, {"missing", "failed", 5, 0}, {"it's third", "copied", 1, 5000}};
  for (size_t i = 0; i < want.size(); ++i) {
    const ojson& d = doc["datasets"][i];
    const Want& w = want[i];
    EXPECT_EQ(d["name"], w.name);
    EXPECT_EQ(d["outcome"], w.outcome) << w.name;
    EXPECT_EQ(d["attempts"], w.attempts) << w.name;
    EXPECT_GE(d["seconds"].get<double>(), 0) << w.name;
    if (w.outcome == "copied") {
      EXPECT_GE(d["bytes"].get<int64_t>(), static_cast<int64_t>(w.min_bytes)) << w.name;
      EXPECT_EQ(d["bytes"].get<int64_t>(), record_size(w.name)) << w.name;
      EXPECT_TRUE(d["error"].is_null()) << w.name;
    } else {
      EXPECT_EQ(d["bytes"], 0);
      EXPECT_EQ(d["error"], "failed to fetch dataset missing for job job-7: dataset not found on NAS");
      // Four waits of 200, 300, 450 and 675 ms lie between the attempts.
      EXPECT_GE(d["seconds"].get<double>(), 1.6);
    }
  }

  // Each attempt's records carry its number.
  std::vector<ojson> records = Records(r.err);
  // Gathered in the order of the log, so the comparison below checks the sequence of the numbers
  // as well as how many there are.
  std::vector<int> missing_attempts;
  for (const ojson& rec : RecordsWith(records, "fetching dataset")) {
    if (rec["dataset"] == "missing") {
      missing_attempts.push_back(rec["attempt"].get<int>());
    } else {
      EXPECT_EQ(rec["attempt"], 1) << rec;
    }
  }
  EXPECT_THAT(missing_attempts, ElementsAre(1, 2, 3, 4, 5));
  for (const ojson& rec : RecordsWith(records, "transfer complete")) {
    EXPECT_EQ(rec["attempt"], 1) << rec;
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    // A superset, so that a record may gain further keys without breaking this test.
    EXPECT_THAT(keys, ::testing::IsSupersetOf({"job_name", "task_id", "attempt", "dataset"}));
  }

  // A second run finds both in place; the records are the same with and
  // without --json.
  r = Run(WithConfig({"fetch", "job-7", "first", "it's third", "--json"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  doc = Document(r, "fetch");
  ASSERT_EQ(doc["datasets"].size(), 2u) << doc;
  // Finding a dataset in place counts as one attempt that copied nothing.
  for (const ojson& d : doc["datasets"]) {
    EXPECT_EQ(d["outcome"], "present") << d;
    EXPECT_EQ(d["bytes"], 0) << d;
    EXPECT_EQ(d["attempts"], 1) << d;
    EXPECT_TRUE(d["error"].is_null()) << d;
  }
  RunResult plain = Run(WithConfig({"fetch", "job-7", "first", "it's third"}));
  EXPECT_EQ(plain.status, 0) << Describe(plain);
  EXPECT_EQ(plain.out, "");
  // `r` is by now the second run, which found both datasets in place just as this one does.
  // Comparing with the first run would fail, since that one copied and retried.
  EXPECT_EQ(Messages(Records(plain.err)), Messages(Records(r.err)));
}

TEST_F(JsonOutputTest, ValidateDocument) {
  MakeNasDataset("fits", 2048);
  // A df on PATH that reports 1 KiB free, for the case that needs room.
  WriteFile("bin/df", "#!/bin/sh\necho 'Filesystem 1K-blocks Used Available'\necho 'x 10 9 1'\n",
            0755);
  struct Case {
    std::string name;
    std::string dataset;
    bool tiny_disk;
    int status;
    // `sized` says whether size_bytes and free_bytes are expected to hold numbers; when it is
    // false both must be null.
    bool sized, fits, cleanup_ran;
    std::string error;  // a part of it; empty: null
  };
  const std::vector<Case> cases = {
      {"fits", "fits", false, 0, true, true, false, ""},
      {"missing", "absent", false, 1, false, false, false, "dataset absent not found on NAS"},
      // The archive shares the data directory's file system: archiving
      // could free nothing, so no cleanup runs.
      {"no room, and none to be made", "fits", true, 1, true, false, false,
       "too large for available space"},
  };
  for (const Case& c : cases) {
    Env env;
    // The directory of the fake df comes first and so hides the real one; the system directories
    // stay on the path for the shell and the other tools.
    if (c.tiny_disk) env["PATH"] = Path("bin") + ":/usr/bin:/bin";
    RunResult r = Run(WithConfig({"validate", c.dataset, "--json"}), env);
    EXPECT_EQ(r.status, c.status) << c.name << Describe(r);
    ojson doc = Document(r, "validate");
    EXPECT_EQ(doc["dataset"], c.dataset) << c.name;
    EXPECT_EQ(doc["fits"], c.fits) << c.name;
    EXPECT_EQ(doc["cleanup_ran"], c.cleanup_ran) << c.name;
    if (c.sized) {
      EXPECT_GE(doc["size_bytes"].get<int64_t>(), 2048) << c.name;
      EXPECT_GT(doc["free_bytes"].get<int64_t>(), 0) << c.name;
    } else {
      // Null keeps "not known" apart from a size or a free space of 0.
      EXPECT_TRUE(doc["size_bytes"].is_null()) << c.name;
      EXPECT_TRUE(doc["free_bytes"].is_null()) << c.name;
    }
    if (c.tiny_disk) {
      // The fake df reports 1 block of 1K, so 1 * 1024 bytes, less than the 2048 bytes of the
      // dataset's content.
      EXPECT_EQ(doc["free_bytes"], 1024) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(doc["error"].is_null()) << c.name;
      EXPECT_THAT(PlainLines(r.err), ::testing::IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr(c.error)) << c.name;
      EXPECT_THAT(PlainLines(r.err), ElementsAre(::testing::StartsWith("Validation failed: ")))
          << c.name;
    }
  }
}

TEST_F(JsonOutputTest, CleanupDocument) {
  // The records below add up to 2 GiB + 117 bytes. Age removes "old" (10), which leaves 2 GiB +
  // 107, still above the limit; size then removes "fresh" (2 GiB), and 107 bytes remain: "keep"
  // with 100 and "held" with 7.
  WriteConfig("max_age_hours: 24\nmax_size_gb: 1\n");
  for (const char* name : {"old", "fresh", "keep"}) fs::create_directories(MlPath(name));
  SaveRecord("old", 10, "2020-01-01T00:00:00Z");
  // Accesses in the future are never old; "fresh" is the less recent.
  SaveRecord("fresh", int64_t{2} << 30, "2200-01-01T00:00:00Z");
  SaveRecord("keep", 100, "2201-01-01T00:00:00Z");
  // Old, but a job holds it until 2100.
  fs::create_directories(MlPath("held"));
  SaveRecord("held", 7, "2020-01-01T00:00:00Z");
  // Without this hold, "held" would go by age just as "old" does.
  ASSERT_TRUE(redis_->RawCommand({"ZADD", "ml:dataset:holders:held", "4102444800", "job-x"}).ok());

  RunResult r = Run(WithConfig({"cleanup", "--json"}));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(PlainLines(r.err), ::testing::IsEmpty()) << Describe(r);
  ojson doc = Document(r, "cleanup");
  ASSERT_EQ(doc["archived"].size(), 2u) << doc;
  // The order matters: what age removes is listed before what size removes.
  const std::vector<std::tuple<std::string, std::string, int64_t>> want = {
      {"old", "max_age", 10}, {"fresh", "max_size", int64_t{2} << 30}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [name, reason, size] = want[i];
    const ojson& a = doc["archived"][i];
    EXPECT_EQ(a["name"], name);
    EXPECT_EQ(a["reason"], reason);
    EXPECT_EQ(a["size_bytes"], size);
    const std::string dest = a["destination"].get<std::string>();
    EXPECT_THAT(dest, MatchesRegex(std::string(kMlDir) + "/\\.archive/[0-9]{8}-[0-9]{6}/" + name));
    // Together with the next check this shows a move: the directory exists at the reported
    // destination and is gone from its old place.
    EXPECT_TRUE(fs::is_directory(Path(dest))) << dest;
    EXPECT_FALSE(fs::exists(MlPath(name))) << name;
  }
  EXPECT_EQ(doc["archived"][0]["last_access"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(doc["archived"][1]["last_access"], "2200-01-01T00:00:00Z");
  EXPECT_EQ(doc["dry_run"], false);
  // One entry, although "held" is past the maximum age and is also less recent than "fresh" when
  // the size limit is applied.
  EXPECT_EQ(doc["skipped"], ojson::parse(R"([{"name":"held","why":"held","holders":["job-x"],)"
                                         R"("error":null}])"));
  EXPECT_EQ(doc["failed"], ojson::array());
  EXPECT_EQ(doc["archived_count"], 2);
  EXPECT_EQ(doc["archived_bytes"], 10 + (int64_t{2} << 30));
  EXPECT_EQ(doc["total_bytes_before"], 117 + (int64_t{2} << 30));
  EXPECT_EQ(doc["total_bytes_after"], 107);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_TRUE(fs::is_directory(MlPath("keep")));
  EXPECT_TRUE(fs::is_directory(MlPath("held")));

  // Nothing left to do: an empty list; a failed listing: the reason.
  r = Run(WithConfig({"cleanup", "--json"}));
  doc = Document(r, "cleanup");
  // The 107 bytes left are within the limit, and the one old dataset is still held, so the second
  // run archives nothing and starts from the total at which the first one ended.
  EXPECT_EQ(doc["archived"], ojson::array());
  EXPECT_EQ(doc["archived_count"], 0);
  EXPECT_EQ(doc["total_bytes_before"], 107);
  fs::create_directories(Path("blocker"));
  WriteFile("blocker/file", "not a directory");
  WriteConfig("", "", "blocker/file/ml");
  // The failure comes from the listing, which a dry run needs as well, so both forms must exit
  // with 1 and give the reason.
  for (const bool dry : {false, true}) {
    std::vector<std::string> words = {"cleanup", "--json"};
    if (dry) words.push_back("--dry-run");
    r = Run(WithConfig(words));
    EXPECT_EQ(r.status, 1) << Describe(r);
    doc = Document(r, "cleanup");
    EXPECT_EQ(doc["dry_run"], dry);  // a failed dry run is still a dry run
    EXPECT_EQ(doc["archived_count"], 0);
    EXPECT_THAT(doc["error"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
  }
}

// The lines of `text`, without their line breaks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final line break adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(JsonOutputTest, FetchSummaryOnATerminalOnly) {
  // 1583000 / 1048576 is 1.5097, shown as 1.51 MB below; counted in units of 1000000 it would be
  // 1.58.
  MakeNasDataset("a", 1583000);
  // Naming "a" twice yields all three outcomes in one run: copied, failed, and present once the
  // first copy is in place.
  const std::vector<std::string> words = {"--config", "c.yaml",  "fetch", "job",
                                          "a",        "missing", "a"};
  ChildOptions options{dir_, ChildEnv(), ""};
  RunResult r = RunInTerminal(DM_BINARY_PATH, words, options);
  // A status of -1 with no output at all is taken to mean that the terminal could not be set up,
  // and the test is skipped, not failed.
  if (r.status == -1 && r.out.empty()) GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  // The summary follows the last record.
  EXPECT_THAT(lines[lines.size() - 4], ::testing::StartsWith("{")) << r.out;
  EXPECT_THAT(lines[lines.size() - 3], MatchesRegex("a: copied 1\\.51 MB in [0-9]+\\.[0-9]{2} s"));
  EXPECT_THAT(lines[lines.size() - 2],
              MatchesRegex("missing: failed: .*dataset missing .*: dataset not found on NAS"));
  EXPECT_EQ(lines[lines.size() - 1], "a: already present");

  // Nothing of it on a pipe; with --json the document alone. (Without the
  // missing dataset, whose retries take their time.)
  const std::vector<std::string> quick = {"--config", "c.yaml", "fetch", "job", "a", "a"};
  // The copy from the run before has to go, or "a" would be found in place and nothing copied; the
  // same is done again before the run with --json.
  fs::remove_all(MlPath("a"));
  RunResult piped = Run(quick);
  EXPECT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_EQ(piped.out, "");
  fs::remove_all(MlPath("a"));
  std::vector<std::string> json_words = quick;
  json_words.push_back("--json");
  r = RunInTerminal(DM_BINARY_PATH, json_words, options);
  EXPECT_EQ(r.status, 0) << r.out;
  lines = Lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  // On the terminal the log records arrive in the same output as the document, so the document is
  // looked for in the last line.
  ojson doc = ojson::parse(lines.back(), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  ASSERT_EQ(doc["datasets"].size(), 2u) << r.out;
  EXPECT_EQ(doc["datasets"][0]["outcome"], "copied");
  EXPECT_EQ(doc["datasets"][1]["outcome"], "present");
  // The second "a" is present, so a summary would have to contain this text; its absence shows
  // that none was printed.
  EXPECT_EQ(r.out.find(": already present"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace dm::testing_commands
