/*
 * Runs the key search against real files in a temporary directory and real environment variables,
 * and checks both the key and what was written to stderr. The fixture makes the directory and
 * clears the two variables before each test. Each test then walks a table of cases: it sets the
 * variables and the flags, resolves, and compares. The first table covers precedence and trimming
 * and expects silence; the second covers unreadable files and expects exact warnings in the order
 * in which the files were tried.
 */
#include "app/key_sources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/plain_log_for_test.h"
#include "config/scoped_env_for_test.h"

namespace dm {
namespace {

class KeySourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dm-keys-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A key set in the environment of whoever runs the tests would otherwise win over the files
    // under test.
    env_.Unset("SKIFFLE_API_KEY");
    env_.Unset("SKIFFLE_API_KEY_FILE");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before the mode changes.
    std::ofstream(path, std::ios::binary) << content;
    // chmod is not subject to the umask, so the file gets exactly the mode asked for.
    chmod(path.c_str(), mode);
    return path;
  }

  // Runs the search and returns the key; the stderr text goes to `err`.
  std::string Resolve(const Flags& f, std::string& err) {
    // The capture must begin before the search and end right after it, so that `err` holds this
    // search's warnings and nothing from another case.
    testing::internal::CaptureStderr();
    std::string key = GetAPIKeyFromSources(f);
    err = testing::internal::GetCapturedStderr();
    return key;
  }

  std::string dir_;
  ScopedEnv env_;
};

TEST_F(KeySourcesTest, Order) {
  const std::string opt_file = File("opt.key", "  from-option-file\n");
  // Mode 0644 lets group and others read the file; the search must still take it without a
  // warning.
  const std::string env_file = File("env.key", "\tfrom-env-file \n", 0644);
  const std::string blank_file = File("blank.key", "\n");

  struct Case {
    std::string name;
    std::string api_key;
    std::string api_key_file;
    std::optional<std::string> env_key;
    std::optional<std::string> env_file;
    std::string want;
  };
  // In the blank-file row a key waits in the environment, yet the result is empty because the
  // option file was readable. In the last row "nowhere" does not exist, so opening the path as
  // written would fail; it works because the path is first reduced by its text alone to env.key in
  // the test directory.
  const std::vector<Case> cases = {
      {"nothing", "", "", std::nullopt, std::nullopt, ""},
      {"option wins", "opt", opt_file, "env", env_file, "opt"},
      {"option as typed", " opt ", "", std::nullopt, std::nullopt, " opt "},
      {"option file", "", opt_file, "env", env_file, "from-option-file"},
      {"blank option file ends the search", "", blank_file, "env", env_file, ""},
      {"env key", "", "", "env", env_file, "env"},
      {"env key keeps its blank", "", "", "env ", std::nullopt, "env "},
      {"empty env key is skipped", "", "", "", env_file, "from-env-file"},
      {"env file", "", "", std::nullopt, env_file, "from-env-file"},
      {"env file path is cleaned", "", "", std::nullopt, dir_ + "//nowhere/..//./env.key",
       "from-env-file"},
  };
  for (const Case& c : cases) {
    // Both variables are set on each pass, with nullopt for an absent one, so no case inherits a
    // value from the case before.
    env_.Set("SKIFFLE_API_KEY", c.env_key);
    env_.Set("SKIFFLE_API_KEY_FILE", c.env_file);
    Flags f;
    f.APIKey = c.api_key;
    f.APIKeyFile = c.api_key_file;
    std::string err;
    EXPECT_EQ(Resolve(f, err), c.want) << c.name;
    EXPECT_EQ(err, "") << c.name;  // no warning, whatever the env file's mode
  }
}

TEST_F(KeySourcesTest, UnreadableFilesWarnAndFallThrough) {
  const std::string absent = dir_ + "/absent.key";
  const std::string env_file = File("env.key", "from-env-file\n");
  // Neither waited on nor read through: a fifo, endless devices, a file
  // over 64 KiB. A file of exactly 64 KiB is read.
  const std::string fifo = dir_ + "/fifo.key";
  // Nothing ever opens this fifo for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This is 65537 bytes against a limit of 65536. The limit counts the bytes of the file before
  // trimming, so the line break alone puts it over although the key itself would fit.
  const std::string big = File("big.key", std::string(64 << 10, 'k') + "\n");
  const std::string full = File("full.key", std::string(64 << 10, 'k'));

  struct Case {
    std::string name;
    std::string api_key_file;
    std::optional<std::string> env_key;
    std::optional<std::string> env_file;
    std::string want;
    std::vector<std::string> warnings;  // messages after the date and time
  };
  // The warnings are listed in search order, the option's file before the environment's. The
  // directory fails at the read and not at the open, which the error text shows. In the last row
  // the warning quotes the path as given, with "/./", while the error after it names the cleaned
  // path.
  const std::vector<Case> cases = {
      {"to env key",
       absent,
       "env",
       std::nullopt,
       "env",
       {"Warning: Could not read API key file " + absent + ": open " + absent +
        ": No such file or directory"}},
      {"to env file",
       absent,
       std::nullopt,
       env_file,
       "from-env-file",
       {"Warning: Could not read API key file " + absent + ": open " + absent +
        ": No such file or directory"}},
      {"a directory",
       dir_,
       std::nullopt,
       std::nullopt,
       "",
       {"Warning: Could not read API key file " + dir_ + ": read " + dir_ + ": Is a directory"}},
      {"a fifo",
       fifo,
       "env",
       std::nullopt,
       "env",
       {"Warning: Could not read API key file " + fifo + ": read " + fifo +
        ": not a regular file (a fifo)"}},
      {"an endless device, then one named by the environment",
       "/dev/zero",
       std::nullopt,
       "/dev/urandom",
       "",
       {"Warning: Could not read API key file /dev/zero: read /dev/zero: not a regular file (a "
        "character device)",
        "Warning: Could not read API key file /dev/urandom: read /dev/urandom: not a regular "
        "file (a character device)"}},
      {"a file over 64 KiB",
       big,
       std::nullopt,
       env_file,
       "from-env-file",
       {"Warning: Could not read API key file " + big + ": read " + big + ": larger than 64 KiB"}},
      {"a file of 64 KiB", full, std::nullopt, std::nullopt, std::string(64 << 10, 'k'), {}},
      {"both unreadable",
       absent,
       std::nullopt,
       dir_ + "/./gone.key",
       "",
       {"Warning: Could not read API key file " + absent + ": open " + absent +
            ": No such file or directory",
        "Warning: Could not read API key file " + dir_ + "/./gone.key: open " + dir_ +
            "/gone.key: No such file or directory"}},
  };
  for (const Case& c : cases) {
    env_.Set("SKIFFLE_API_KEY", c.env_key);
    env_.Set("SKIFFLE_API_KEY_FILE", c.env_file);
    Flags f;
    f.APIKeyFile = c.api_key_file;
    std::string err;
    EXPECT_EQ(Resolve(f, err), c.want) << c.name;
    // The helper strips the date and time, which change from run to run, but marks a line that
    // lacks them. An empty list of warnings joins to the empty string, so such a case also demands
    // silence.
    EXPECT_EQ(PlainLogMessages(err), JoinLines(c.warnings)) << c.name;
  }
}

}  // namespace
}  // namespace dm
