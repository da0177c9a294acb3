/*
 * Exercises the path from YAML text to a checked DataConfig. The fixture writes each document into
 * a private temporary directory and LoadDataConfig turns it into a Result, where defaults, null
 * handling and path expansion show up as field values, and bad syntax or types as errors. Range
 * and consistency rules belong to a separate step: a value such as a negative age loads without
 * complaint and is refused when Validate is called on the result. The error texts are compared in
 * detail, so rewording a message or reordering the checks breaks cases here.
 */
#include "config/data_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/host_id.h"
#include "config/scoped_env_for_test.h"

namespace dm {
namespace {

// The buffer starts zeroed and gethostname is given one byte less than its size, so a name that
// fills all 255 bytes still ends in a NUL. The check is an EXPECT because a googletest ASSERT
// needs a function returning void.
std::string LocalHostName() {
  char name[256] = {};
  EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
  return name;
}

// Googletest builds a new fixture object for each test, so no test sees the directory or the files
// of another.
class LoadDataConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dm-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer. The real directory name is in tmpl only after this call, so dir_ is assigned below
    // it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the whole tree, so tests may create other files beside config.yaml without cleaning
  // up.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Truncating lets one test load many documents in a loop, each replacing the one before. The
  // stream is a temporary that is destroyed at the end of its statement, so the text is flushed
  // and the file closed before the caller gets the path.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // For tests that don't care about unknown keys; those that do call LoadDataConfig themselves
  // with a vector to fill.
  Result<DataConfig> Load(const std::string& text) { return LoadDataConfig(Write(text)); }

  // Has no trailing slash, so tests append "/name" and can compare the result with the path in an
  // error message.
  std::string dir_;
};

TEST_F(LoadDataConfigTest, EmptyDocumentsGetEveryDefault) {
  // Four ways to say nothing: no bytes, comments alone, a bare document marker and an explicit
  // null. None of them may count as a document of the wrong type, unlike the plain text and the
  // list in WrongTypesFailNamingTheLine.
  for (const char* text : {"", "# only a comment\n\n   # another\n", "---\n", "~\n"}) {
    Result<DataConfig> c = Load(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().message();
    EXPECT_EQ(c->MLPort, 22);
    EXPECT_EQ(c->NASPort, 22);
    EXPECT_EQ(c->RedisAddr, "localhost:6379");
    // Relative because ml_host is empty; with a host set the default is /data/active, as
    // ZeroAndNullValuesTakeDefaults checks.
    EXPECT_EQ(c->MLDataDir, "./data/active");
    EXPECT_EQ(c->NASDataDir, "/mnt/datasets");
    EXPECT_EQ(c->KnownHostsFile, "~/.ssh/known_hosts");
    EXPECT_EQ(c->MaxAgeHours, 24);
    EXPECT_EQ(c->MaxSizeGB, 100);
    EXPECT_EQ(c->CleanupInterval, 60);
    // Zero stands for unset here, so it is a legal final value and not one that gets replaced.
    EXPECT_EQ(c->CleanupIntervalSeconds, 0);
    EXPECT_EQ(c->HTTPListen, "");
    EXPECT_EQ(c->HTTPFetchWorkers, 2);
    EXPECT_EQ(c->HostID, LocalHostName());  // local mode: this machine
    EXPECT_TRUE(c->RsyncCompress);
    EXPECT_EQ(c->TransferStreams, 8);
    EXPECT_EQ(c->FetchParallel, 2);
    EXPECT_FALSE(c->PeerFetch);
    EXPECT_EQ(c->PeerAddress, "");  // ml_host, which is empty
    EXPECT_EQ(c->PeerMaxUploads, 2);
    EXPECT_EQ(c->ReclaimIntervalSeconds, 60);
    EXPECT_EQ(c->RedisDB, 0);
    EXPECT_FALSE(c->Auth.enabled);
    EXPECT_TRUE(c->Auth.api_keys.empty());
    // The defaults have to satisfy the validator too, or an empty file would load and then be
    // refused.
    EXPECT_TRUE(c->Validate().ok());
  }
}

TEST_F(LoadDataConfigTest, ReadsEveryKey) {
  // Stays empty only if the loader knows each top-level key in the document, so a key missing from
  // its list of known ones fails the test even when no field is compared for it.
  std::vector<std::string> unknown;
  Result<DataConfig> c = LoadDataConfig(Write(R"(
ml_host: gpu01
ml_user: trainer
ml_ssh_key: ~/.ssh/id_ed25519
ml_port: 2222
ml_data_dir: /scratch/active
host_id: gpu01-rack2
nas_host: nas01
nas_user: store
nas_ssh_key: /keys/nas
nas_port: 2200
nas_data_dir: /mnt/nas
known_hosts_file: /etc/dm/known_hosts
redis_addr: redis.local:6380
redis_password: "s3cret"
redis_db: 3
redis_sentinels: [10.0.0.1:26379, "[fd00::2]:26379"]
redis_master_name: jobs
redis_sentinel_password: watch
max_age_hours: 48
max_size_gb: 500
cleanup_interval_min: 15
cleanup_interval_seconds: 2
http_listen: "127.0.0.1:9464"
http_fetch_workers: 5
rsync_compress: false
transfer_streams: 8
fetch_parallel: 3
peer_fetch: true
peer_user: fleet
peer_address: gpu01.fabric
peer_max_uploads: 4
reclaim_interval_seconds: 5
podman_image: img:latest
container_workspace: /ws
container_results: /results
gpu_devices: ["0", 1]
auth:
  enabled: true
  api_keys:
    alice:
      hash: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
      admin: true
    runner:
      hash: ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff
      roles: [data_engineer, viewer]
      permissions:
        data:delete: false
        data:read: true
)"),
                                        &unknown);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The streamed message is evaluated only when the check fails, so front() is not reached on an
  // empty vector.
  EXPECT_TRUE(unknown.empty()) << unknown.front();
  EXPECT_EQ(c->MLHost, "gpu01");
  EXPECT_EQ(c->MLUser, "trainer");
  EXPECT_EQ(c->MLSSHKey, "~/.ssh/id_ed25519");  // key paths are expanded when loaded
  EXPECT_EQ(c->MLPort, 2222);
  EXPECT_EQ(c->MLDataDir, "/scratch/active");
  EXPECT_EQ(c->HostID, "gpu01-rack2");
  EXPECT_EQ(c->NASHost, "nas01");
  EXPECT_EQ(c->NASUser, "store");
  EXPECT_EQ(c->NASSSHKey, "/keys/nas");
  EXPECT_EQ(c->NASPort, 2200);
  EXPECT_EQ(c->NASDataDir, "/mnt/nas");
  EXPECT_EQ(c->KnownHostsFile, "/etc/dm/known_hosts");
  EXPECT_EQ(c->RedisAddr, "redis.local:6380");
  EXPECT_EQ(c->RedisPassword, "s3cret");
  EXPECT_EQ(c->RedisDB, 3);
  // The IPv6 entry is quoted in the document because a leading bracket would open a nested list.
  // The quotes go, but the brackets stay as part of the address.
  EXPECT_EQ(c->RedisSentinels, (std::vector<std::string>{"10.0.0.1:26379", "[fd00::2]:26379"}));
  EXPECT_EQ(c->RedisMasterName, "jobs");
  EXPECT_EQ(c->RedisSentinelPassword, "watch");
  EXPECT_EQ(c->MaxAgeHours, 48);
  EXPECT_EQ(c->MaxSizeGB, 500);
  EXPECT_EQ(c->CleanupInterval, 15);
  EXPECT_EQ(c->CleanupIntervalSeconds, 2);
  EXPECT_EQ(c->HTTPListen, "127.0.0.1:9464");
  EXPECT_EQ(c->HTTPFetchWorkers, 5);
  EXPECT_FALSE(c->RsyncCompress);
  EXPECT_EQ(c->TransferStreams, 8);
  EXPECT_EQ(c->FetchParallel, 3);
  EXPECT_TRUE(c->PeerFetch);
  EXPECT_EQ(c->PeerUser, "fleet");
  EXPECT_EQ(c->PeerAddress, "gpu01.fabric");
  EXPECT_EQ(c->PeerMaxUploads, 4);
  EXPECT_EQ(c->ReclaimIntervalSeconds, 5);
  EXPECT_EQ(c->PodmanImage, "img:latest");
  EXPECT_EQ(c->ContainerWorkspace, "/ws");
  EXPECT_EQ(c->ContainerResults, "/results");
  // One id is quoted and the other is a plain number; both arrive as text, so users need not quote
  // device numbers.
  EXPECT_EQ(c->GPUDevices, (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(c->Auth.enabled);
  ASSERT_EQ(c->Auth.api_keys.size(), 2u);
  // at() throws for a missing name, so a lost entry fails the test and does not quietly compare
  // against a default one.
  const APIKeyEntry& alice = c->Auth.api_keys.at("alice");
  EXPECT_EQ(alice.hash, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(alice.admin);
  EXPECT_TRUE(alice.roles.empty());
  const APIKeyEntry& runner = c->Auth.api_keys.at("runner");
  EXPECT_FALSE(runner.admin);
  EXPECT_EQ(runner.roles, (std::vector<std::string>{"data_engineer", "viewer"}));
  // The names contain a colon, which YAML allows in a plain key when no space follows it. The
  // false entry must be kept and not dropped, since an explicit denial differs from saying
  // nothing.
  EXPECT_EQ(runner.permissions,
            (std::map<std::string, bool>{{"data:delete", false}, {"data:read", true}}));
}

// The order is a non-empty host_id, then ml_host, then the name of this machine. An empty host_id
// counts as unset: with ml_host gpu01 and host_id '' the result is gpu01.
TEST_F(LoadDataConfigTest, HostIDDefaultsToTheMLHostOrThisMachine) {
  struct Case {
    const char* yaml;
    // Holds its own copy because LocalHostName returns a temporary, which a plain pointer would
    // outlive.
    std::string want;
  };
  const Case cases[] = {
      {"ml_host: gpu01\n", "gpu01"},
      {"ml_host: gpu01\nhost_id: ''\n", "gpu01"},
      {"ml_host: gpu01\nhost_id: shared-a\n", "shared-a"},
      {"host_id: shared-b\n", "shared-b"},
      {"ml_data_dir: /x\n", LocalHostName()},
  };
  for (const Case& tc : cases) {
    Result<DataConfig> c = Load(tc.yaml);
    ASSERT_TRUE(c.ok()) << tc.yaml << c.error().message();
    EXPECT_EQ(c->HostID, tc.want) << tc.yaml;
    // HostIDOf has to agree with the field filled in by the load, so code may use either one on a
    // loaded configuration.
    EXPECT_EQ(HostIDOf(*c), tc.want) << tc.yaml;
  }
  // A configuration built without loading resolves the same way.
  DataConfig built;
  built.MLHost = "gpu07";
  EXPECT_EQ(HostIDOf(built), "gpu07");
}

// A near miss of a known key is a typo worth a warning; other unknown keys
// belong to other programs sharing the file and stay silent. Nested keys
// (under auth) are no top-level keys.
TEST_F(LoadDataConfigTest, UnknownKeysNearAKnownOneGetAWarning) {
  std::vector<std::string> unknown;
  Result<DataConfig> c = LoadDataConfig(Write("max_age_hour: 48\n"
                                              "scheduler_queue: gpu\n"
                                              "nas_prot: 2222\n"
                                              "Max_Size_GB: 5\n"
                                              "knwon_hosts_file: /x\n"
                                              "ml_host_name_of_the_cluster: a\n"
                                              "auth:\n  enabeld: true\n"),
                                        &unknown);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->MaxAgeHours, 24);  // the misspelt key is not read
  // Unknown keys come back in document order and unfiltered; deciding which ones look like typos
  // is left to ConfigKeyTypoWarnings. Matching is case sensitive, so Max_Size_GB is unknown.
  EXPECT_EQ(unknown,
            (std::vector<std::string>{"max_age_hour", "scheduler_queue", "nas_prot", "Max_Size_GB",
                                      "knwon_hosts_file", "ml_host_name_of_the_cluster"}));
  // Three of the six names are close enough: max_age_hour lacks one letter, while nas_prot and
  // knwon_hosts_file each swap two neighbours. Max_Size_GB differs from max_size_gb in four
  // letters once case counts, and gets no warning.
  EXPECT_EQ(ConfigKeyTypoWarnings(unknown),
            (std::vector<std::string>{
                "unknown configuration key max_age_hour (did you mean max_age_hours?)",
                "unknown configuration key nas_prot (did you mean nas_port?)",
                "unknown configuration key knwon_hosts_file (did you mean known_hosts_file?)"}));
}

// Zero, an empty string and each spelling of null all mean the same as leaving the key out.
// Negative numbers are not replaced; they stay in the configuration for Validate to refuse.
TEST_F(LoadDataConfigTest, ZeroAndNullValuesTakeDefaults) {
  Result<DataConfig> c = Load(R"(
ml_host: gpu01
ml_port: 0
nas_port: ~
redis_addr: ""
ml_data_dir: null
nas_data_dir:
max_age_hours: 0
max_size_gb: Null
cleanup_interval_min: ~
rsync_compress: ~
transfer_streams: 0
fetch_parallel: ~
max_age_hour: 5
)");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->MLPort, 22);
  EXPECT_EQ(c->NASPort, 22);
  EXPECT_EQ(c->RedisAddr, "localhost:6379");
  EXPECT_EQ(c->MLDataDir, "/data/active");  // ml_host is set
  EXPECT_EQ(c->PeerAddress, "gpu01");       // so is peer_address, to it
  EXPECT_EQ(c->NASDataDir, "/mnt/datasets");
  EXPECT_EQ(c->MaxAgeHours, 24);  // the misspelt key is ignored
  EXPECT_EQ(c->MaxSizeGB, 100);
  EXPECT_EQ(c->CleanupInterval, 60);
  // The default is true, so the loader has to tell null from false: null gives true here, while an
  // explicit false is kept in ReadsEveryKey.
  EXPECT_TRUE(c->RsyncCompress);
  EXPECT_EQ(c->TransferStreams, 8);
  EXPECT_EQ(c->FetchParallel, 2);
}

TEST_F(LoadDataConfigTest, NullIsNeverTheTextNull) {
  Result<DataConfig> c = Load(R"(
ml_user: ~
nas_user: null
redis_password:
podman_image: 'null'
gpu_devices: [~, "", x]
auth:
  enabled: ~
  api_keys:
    alice: ~
    bob:
      hash: null
      admin:
      roles: ~
      permissions:
        data:read: ~
)");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->MLUser, "");
  EXPECT_EQ(c->NASUser, "");
  EXPECT_EQ(c->RedisPassword, "");
  EXPECT_EQ(c->PodmanImage, "null");  // quoted: a real text
  // Null elements become empty strings and keep their place, so the list still has three entries
  // and x is still the third.
  EXPECT_EQ(c->GPUDevices, (std::vector<std::string>{"", "", "x"}));
  EXPECT_FALSE(c->Auth.enabled);
  // A name with a null body still creates an entry, one with an empty hash.
  ASSERT_EQ(c->Auth.api_keys.count("alice"), 1u);
  EXPECT_EQ(c->Auth.api_keys.at("alice").hash, "");
  const APIKeyEntry& bob = c->Auth.api_keys.at("bob");
  EXPECT_EQ(bob.hash, "");
  EXPECT_FALSE(bob.admin);
  EXPECT_TRUE(bob.roles.empty());
  // A null permission is stored as false: the key stays in the map but grants nothing.
  EXPECT_EQ(bob.permissions, (std::map<std::string, bool>{{"data:read", false}}));
}

TEST_F(LoadDataConfigTest, WrongTypesFailNamingTheLine) {
  struct Case {
    std::string text;
    int line;
  };
  // Conversion is strict for numbers: a quoted "22" is text and not a port, 22.5 is not rounded,
  // and twenty nines exceed a 64-bit integer and must fail, not wrap or clamp. A single value is
  // not promoted to a list either, as with gpu_devices: 3.
  const std::vector<Case> cases = {
      {"ml_host: a\nml_port: abc\n", 2},
      {"ml_port: 22.5\n", 1},
      {"ml_port: \"22\"\n", 1},
      {"nas_port: [22]\n", 1},
      {"redis_db: 99999999999999999999\n", 1},
      {"\n\ngpu_devices: 3\n", 3},
      {"gpu_devices: {a: b}\n", 1},
      {"gpu_devices: [[a]]\n", 1},
      {"ml_host: [a, b]\n", 1},
      {"auth: 5\n", 1},
      {"auth:\n  enabled: maybe\n", 2},
      {"auth:\n  api_keys: [alice]\n", 2},
      {"auth:\n  api_keys:\n    alice:\n      admin: [x]\n", 4},
      {"auth:\n  api_keys:\n    alice:\n      roles: admin\n", 4},
      {"auth:\n  api_keys:\n    alice:\n      permissions:\n        x: sometimes\n", 5},
      {"podman_image: {a: 1}\n", 1},
      {"redis_sentinels: 127.0.0.1:26379\n", 1},
      {"\nredis_master_name: [a]\n", 2},
      {"- just\n- a list\n", 1},
      {"plain text\n", 1},
  };
  for (const Case& c : cases) {
    Result<DataConfig> r = Load(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message().find("line " + std::to_string(c.line) + ","), std::string::npos)
        << c.text << " gave: " << r.error().message();
  }
}

TEST_F(LoadDataConfigTest, BadYamlAndDuplicateKeysFail) {
  // An unclosed list, a mapping nested on one line, and a repeated key at the top level and under
  // api_keys. A repeat is an error because keeping either value would silently ignore the other,
  // which for api_keys would mean the wrong credentials.
  for (const char* text : {"ml_port: [1, 2\n", "a: b: c\n", "ml_port: 1\nml_port: 2\n",
                           "auth:\n  api_keys:\n    alice: {}\n    alice: {}\n"}) {
    Result<DataConfig> r = Load(text);
    EXPECT_FALSE(r.ok()) << text;
    // EXPECT_FALSE lets the loop go on after a failure, so error() is read only when there is one.
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("line"), std::string::npos) << text;
    }
  }
}

TEST_F(LoadDataConfigTest, MissingFileNamesThePath) {
  // The path is deliberately untidy: the message must show it with the double slash and the
  // "nothing/.." pair folded away, leaving dir_ + "/absent.yaml".
  Result<DataConfig> r = LoadDataConfig(dir_ + "//nothing/../absent.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/absent.yaml: No such file or directory");
  // Callers can tell an absent file from an unreadable one by this kind, without parsing the text.
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
}

// Only a regular file of at most 1 MiB is read: a device, a fifo, a
// directory or a longer file fails the load at once, without being read
// through (or waited on, for the fifo).
TEST_F(LoadDataConfigTest, OnlyARegularFileOfAtMostOneMiBIsRead) {
  const std::string fifo = dir_ + "/fifo.yaml";
  // Nothing ever opens this fifo for writing, so a loader that did a plain blocking open or read
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big.yaml";
  const std::string full = dir_ + "/full.yaml";
  {
    // Two bytes of "# ", 1021 of filler and a newline make 1024 bytes. As each line is a comment,
    // the text parses as an empty document and size alone decides the outcome.
    std::string line = "# " + std::string(1021, 'x') + "\n";  // 1 KiB
    std::string text;
    // 1024 lines of 1024 bytes give 1048576 bytes, exactly 1 MiB.
    for (int i = 0; i < 1024; ++i) text += line;
    std::ofstream(full, std::ios::binary) << text;
    // One byte past the limit, while full sits right on it, so the pair pins down that the bound
    // is inclusive.
    std::ofstream(big, std::ios::binary) << text << "\n";
  }
  struct Case {
    std::string path;
    std::string want;  // empty: loads
  };
  // The two devices never reach an end, so a loader that measured size by reading would not stop
  // there on its own account. A directory gets the system's own wording and not the "not a regular
  // file" text.
  const std::vector<Case> cases = {
      {"/dev/zero", "read /dev/zero: not a regular file (a character device)"},
      {"/dev/urandom", "read /dev/urandom: not a regular file (a character device)"},
      {fifo, "read " + fifo + ": not a regular file (a fifo)"},
      {dir_, "read " + dir_ + ": Is a directory"},
      {big, "read " + big + ": larger than 1 MiB"},
      {full, ""},
  };
  for (const Case& c : cases) {
    Result<DataConfig> r = LoadDataConfig(c.path);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << c.path;
  }
}

TEST_F(LoadDataConfigTest, DataDirectoriesAreExpanded) {
  ScopedEnv env;
  // An unset variable expands to nothing, so $DATA_ROOT/active becomes /active and not an error.
  env.Unset("DATA_ROOT");
  env.Set("DM_TEST_NAS", "/exports");
  env.Set("HOME", "/home/alice");
  Result<DataConfig> c = Load(
      "ml_data_dir: $DATA_ROOT/active\nnas_data_dir: ~/datasets\n"
      "ml_ssh_key: $DM_TEST_NAS/key\nredis_password: $DM_TEST_NAS\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->MLDataDir, "/active");
  EXPECT_EQ(c->NASDataDir, "/home/alice/datasets");
  EXPECT_EQ(c->MLSSHKey, "$DM_TEST_NAS/key");  // only the two data directories
  EXPECT_EQ(c->RedisPassword, "$DM_TEST_NAS");

  // Without HOME there is nothing to put in place of the tilde, so the path keeps it as written.
  env.Unset("HOME");
  // The braced form of a variable works like the bare one: ${DM_TEST_NAS}/ml becomes /exports/ml.
  c = Load("nas_data_dir: ~/datasets\nml_data_dir: ${DM_TEST_NAS}/ml\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->NASDataDir, "~/datasets");
  EXPECT_EQ(c->MLDataDir, "/exports/ml");
}

TEST(DataConfigValidateTest, FirstProblemInOrder) {
  // A configuration that passes, filled in by hand because no load supplies defaults here. The
  // age, size and interval are needed since zero is refused for them.
  DataConfig base;
  base.MLPort = 22;
  base.NASPort = 22;
  base.RedisAddr = "localhost:6379";
  base.MaxAgeHours = 24;
  base.MaxSizeGB = 100;
  base.CleanupInterval = 60;

  struct Case {
    std::string name;
    std::function<void(DataConfig&)> edit;
    // The complete message of the first problem, or empty when the configuration is valid.
    std::string want;
  };
  // Validate stops at the first problem, and cases with two faults fix the order: data
  // directories, ML port, NAS port, Redis, age, size, cleanup interval, HTTP address. The root
  // check works on the tidied path but quotes the original, so "//./x/.." is refused and shown as
  // written. SSH and Redis ports start at 1, while the HTTP listen range starts at 0.
  const std::vector<Case> cases = {
      {"valid", [](DataConfig&) {}, ""},
      {"ml data dir is the root", [](DataConfig& c) { c.MLDataDir = "/"; },
       "ml_data_dir must not be the root directory, got \"/\""},
      {"ml data dir is the root, spelt otherwise", [](DataConfig& c) { c.MLDataDir = "//./x/.."; },
       "ml_data_dir must not be the root directory, got \"//./x/..\""},
      {"nas data dir is the root", [](DataConfig& c) { c.NASDataDir = "/"; },
       "nas_data_dir must not be the root directory, got \"/\""},
      {"data dirs before ports",
       [](DataConfig& c) {
         // The bad port must stay unreported, because the directory check comes first.
         c.MLPort = -1;
         c.NASDataDir = "/";
       },
       "nas_data_dir must not be the root directory, got \"/\""},
      {"a relative or deeper data dir is fine",
       [](DataConfig& c) {
         c.MLDataDir = ".";
         c.NASDataDir = "/mnt";
       },
       ""},
      {"zero guards skip",
       [](DataConfig& c) {
         // A zero port or an empty address counts as unset and is not checked. A load would
         // already have replaced them with 22 and localhost:6379.
         c.MLPort = 0;
         c.NASPort = 0;
         c.RedisAddr = "";
       },
       ""},
      {"ml port high", [](DataConfig& c) { c.MLPort = 70000; },
       "invalid ML SSH port: invalid port: 70000 (must be 1-65535)"},
      {"ml port negative", [](DataConfig& c) { c.MLPort = -1; },
       "invalid ML SSH port: invalid port: -1 (must be 1-65535)"},
      {"nas port", [](DataConfig& c) { c.NASPort = 65536; },
       "invalid NAS SSH port: invalid port: 65536 (must be 1-65535)"},
      {"ml before nas",
       [](DataConfig& c) {
         c.MLPort = -2;
         c.NASPort = -3;
       },
       "invalid ML SSH port: invalid port: -2 (must be 1-65535)"},
      {"redis no port", [](DataConfig& c) { c.RedisAddr = "localhost"; },
       "invalid Redis configuration: invalid redis address format: address localhost: missing "
       "port in address"},
      {"redis no host", [](DataConfig& c) { c.RedisAddr = ":6379"; },
       "invalid Redis configuration: redis host cannot be empty"},
      {"redis port text", [](DataConfig& c) { c.RedisAddr = "localhost:abc"; },
       "invalid Redis configuration: invalid port number \"abc\": expected integer"},
      {"redis port zero", [](DataConfig& c) { c.RedisAddr = "localhost:0"; },
       "invalid Redis configuration: invalid port: 0 (must be 1-65535)"},
      {"redis port a bare sign", [](DataConfig& c) { c.RedisAddr = "localhost:+"; },
       "invalid Redis configuration: invalid port number \"+\": expected integer"},
      {"redis url", [](DataConfig& c) { c.RedisAddr = "redis://:s3cretpw@127.0.0.1:1/0"; }, ""},
      {"redis url with user and options",
       [](DataConfig& c) { c.RedisAddr = "redis://app:pw@[::1]:6380/2?dial_timeout=250ms"; }, ""},
      {"redis url bad database",
       [](DataConfig& c) { c.RedisAddr = "redis://:s3cretpw@127.0.0.1:1/x"; },
       "invalid Redis configuration: invalid redis url: redis: invalid database number: \"x\""},
      {"redis url bad option",
       [](DataConfig& c) { c.RedisAddr = "redis://:s3cretpw@127.0.0.1:1?pool_size=many"; },
       "invalid Redis configuration: invalid redis url: redis: invalid pool_size number: "
       "\"many\""},
      // Unescaped, a '/' ends the host part early; the parser's message
      // would show what it took for the port.
      {"redis url password never shown",
       [](DataConfig& c) { c.RedisAddr = "redis://:s3cret/pw@127.0.0.1:1"; },
       "invalid Redis configuration: invalid redis url: invalid port \":***\" after host"},
      {"redis address password never shown",
       [](DataConfig& c) { c.RedisAddr = "redis:/:s3cretpw@127.0.0.1:1"; },
       "invalid Redis configuration: invalid redis address format: address "
       "redis:***@127.0.0.1:1: too many colons in address"},
      {"nas before redis",
       [](DataConfig& c) {
         c.NASPort = -9;
         c.RedisAddr = "x";
       },
       "invalid NAS SSH port: invalid port: -9 (must be 1-65535)"},
      {"max age", [](DataConfig& c) { c.MaxAgeHours = -3; },
       "max_age_hours must be at least 1, got -3"},
      {"redis before max age",
       [](DataConfig& c) {
         // This address has a valid port but no host, so it is a Redis problem and hides the bad
         // age.
         c.RedisAddr = ":1";
         c.MaxAgeHours = 0;
       },
       "invalid Redis configuration: redis host cannot be empty"},
      {"max size", [](DataConfig& c) { c.MaxSizeGB = 0; }, "max_size_gb must be at least 1, got 0"},
      {"age before size",
       [](DataConfig& c) {
         c.MaxAgeHours = 0;
         c.MaxSizeGB = 0;
       },
       "max_age_hours must be at least 1, got 0"},
      {"interval", [](DataConfig& c) { c.CleanupInterval = -60; },
       "cleanup_interval must be at least 1, got -60"},
      {"interval in seconds", [](DataConfig& c) { c.CleanupIntervalSeconds = 1; }, ""},
      {"interval in seconds unset", [](DataConfig& c) { c.CleanupIntervalSeconds = -1; },
       "cleanup_interval_seconds must be 0 (unset) or more, got -1"},
      {"http listen", [](DataConfig& c) { c.HTTPListen = "127.0.0.1:9464"; }, ""},
      {"http listen no port", [](DataConfig& c) { c.HTTPListen = "127.0.0.1"; },
       "invalid HTTP listen address: address 127.0.0.1: missing port in address"},
      {"http listen port", [](DataConfig& c) { c.HTTPListen = "localhost:70000"; },
       "invalid HTTP listen address: invalid port: 70000 (must be 0-65535)"},
      {"interval before http",
       [](DataConfig& c) {
         c.CleanupInterval = 0;
         c.HTTPListen = "x";
       },
       "cleanup_interval must be at least 1, got 0"},
      {"fetch workers", [](DataConfig& c) { c.HTTPFetchWorkers = -1; },
       "http_fetch_workers must be at least 1, got -1"},
      {"streams", [](DataConfig& c) { c.TransferStreams = -1; },
       "transfer_streams must be between 1 and 64, got -1"},
      {"streams at most", [](DataConfig& c) { c.TransferStreams = 65; },
       "transfer_streams must be between 1 and 64, got 65"},
      {"parallel fetches", [](DataConfig& c) { c.FetchParallel = 1000; },
       "fetch_parallel must be between 1 and 64, got 1000"},
      {"most streams", [](DataConfig& c) { c.TransferStreams = c.FetchParallel = 64; }, ""},
      {"peer uploads", [](DataConfig& c) { c.PeerMaxUploads = -2; },
       "peer_max_uploads must be at least 1, got -2"},
      {"reclaim interval", [](DataConfig& c) { c.ReclaimIntervalSeconds = -1; },
       "reclaim_interval_seconds must be between 1 and 86400, got -1"},
      {"reclaim interval at most", [](DataConfig& c) { c.ReclaimIntervalSeconds = 86401; },
       "reclaim_interval_seconds must be between 1 and 86400, got 86401"},
      {"longest reclaim interval", [](DataConfig& c) { c.ReclaimIntervalSeconds = 86400; }, ""},
      {"sentinels",
       [](DataConfig& c) {
         // Sentinels are valid only together with a master name; either one alone is refused in
         // later cases. The IPv6 host is in brackets so that its colons are not taken for the port
         // separator.
         c.RedisSentinels = {"10.0.0.1:26379", "[::1]:26380"};
         c.RedisMasterName = "jobs";
       },
       ""},
      {"sentinels leave the address unchecked",
       [](DataConfig& c) {
         // On its own this address fails for want of a port. With sentinels set it is not looked
         // at.
         c.RedisAddr = "localhost";
         c.RedisSentinels = {"s1:26379"};
         c.RedisMasterName = "jobs";
       },
       ""},
      {"sentinel without port",
       [](DataConfig& c) {
         // The first entry is fine and the second is not, so checking must go past the first. The
         // message names the entry at fault.
         c.RedisSentinels = {"s1:26379", "s2"};
         c.RedisMasterName = "jobs";
       },
       "invalid Redis configuration: invalid redis sentinel address \"s2\": invalid redis "
       "address format: address s2: missing port in address"},
      {"sentinel port zero",
       [](DataConfig& c) {
         c.RedisSentinels = {"s1:0"};
         c.RedisMasterName = "jobs";
       },
       "invalid Redis configuration: invalid redis sentinel address \"s1:0\": invalid port: 0 "
       "(must be 1-65535)"},
      {"empty sentinel",
       [](DataConfig& c) {
         // An empty entry is an error, unlike an empty RedisAddr, which is skipped as unset.
         c.RedisSentinels = {""};
         c.RedisMasterName = "jobs";
       },
       "invalid Redis configuration: invalid redis sentinel address \"\": invalid redis address "
       "format: missing port in address"},
      {"sentinel as a url",
       [](DataConfig& c) {
         // RedisAddr may be a URL but a sentinel may not. This message leaves out the entry, which
         // the other sentinel errors quote, because a URL can carry a password.
         c.RedisSentinels = {"redis://:secret@s1:26379"};
         c.RedisMasterName = "jobs";
       },
       "invalid Redis configuration: invalid redis sentinel address: a sentinel is host:port, not "
       "a Redis URL"},
      {"sentinels without master name", [](DataConfig& c) { c.RedisSentinels = {"s1:26379"}; },
       "invalid Redis configuration: redis_master_name must be set when redis_sentinels is set"},
      {"master name without sentinels", [](DataConfig& c) { c.RedisMasterName = "jobs"; },
       "invalid Redis configuration: redis_sentinels must be set when redis_master_name is set"},
      {"sentinels before max age",
       [](DataConfig& c) {
         c.RedisSentinels = {":26379"};
         c.RedisMasterName = "jobs";
         c.MaxAgeHours = 0;
       },
       "invalid Redis configuration: invalid redis sentinel address \":26379\": redis host cannot "
       "be empty"},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so one case's faults don't leak into the next.
    DataConfig cfg = base;
    c.edit(cfg);
    Status s = cfg.Validate();
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want) << c.name;
  }
}

TEST_F(LoadDataConfigTest, LoadedValuesAreValidated) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Variables are expanded during the load, so "$DM_TEST_NEVER_SET/" has become "/" by the time
  // Validate sees it, and the message quotes that. For archive_dir, /tmp/.. is the root once
  // tidied, whereas /tmp/../srv/archive is /srv/archive and passes. An empty sentinel list counts
  // as not set, so a master name beside it is refused.
  const std::vector<Case> cases = {
      {"ml_port: 70000\n", "invalid ML SSH port: invalid port: 70000 (must be 1-65535)"},
      {"max_age_hours: -3\n", "max_age_hours must be at least 1, got -3"},
      {"redis_addr: localhost:6379abc\n", ""},
      {"redis_addr: ':6379'\n", "invalid Redis configuration: redis host cannot be empty"},
      {"redis_sentinels:\n  - 127.0.0.1:26379\nredis_master_name: jobs\n", ""},
      {"redis_sentinels: []\nredis_master_name: jobs\n",
       "invalid Redis configuration: redis_sentinels must be set when redis_master_name is set"},
      // An unset variable leaves the root.
      {"ml_data_dir: $DM_TEST_NEVER_SET/\n",
       "ml_data_dir must not be the root directory, got \"/\""},
      {"nas_data_dir: ${DM_TEST_NEVER_SET}/\n",
       "nas_data_dir must not be the root directory, got \"/\""},
      // An archive there would be planned at "/<stamp>/<name>".
      {"archive_dir: '$DM_TEST_NEVER_SET/'\n", "archive_dir must not be the root directory, got \"/\""},
      {"archive_dir: /\n", "archive_dir must not be the root directory, got \"/\""},
      {"archive_dir: /tmp/..\n", "archive_dir must not be the root directory, got \"/tmp/..\""},
      {"archive_dir: /tmp/../srv/archive\n", ""},
      {"hold_hours: -1\n", "hold_hours must be at least 1, got -1"},
      {"redis_addr: 'redis://:s3cretpw@127.0.0.1:1/0'\n", ""},
  };
  for (const Case& c : cases) {
    Result<DataConfig> r = Load(c.text);
    // The load must succeed even for values out of range; a caller that skips Validate would go on
    // with them.
    ASSERT_TRUE(r.ok()) << r.error().message();
    Status s = r->Validate();
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace dm
