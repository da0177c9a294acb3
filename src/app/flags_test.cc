/*
 * Checks the option parser and the file checks against tables of cases. The parser tests feed each
 * row's words to ParseAuthFlags and use those words as the label of a failure. The file tests
 * share a fixture that makes a new temporary directory for each test, so permission bits, links
 * and absent paths are real ones on disk. Around ValidateFlags the output streams are captured,
 * since what is printed is part of its contract as much as the result it returns.
 */
#include "app/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/plain_log_for_test.h"

namespace dm {
namespace {

using Words = std::vector<std::string>;

TEST(ParseAuthFlagsTest, AcceptedForms) {
  struct Case {
    Words words;
    Flags want;
    Words rest;
  };
  // Builds the expected flags by position: key, key file, configuration file, then the enable and
  // help switches. Every row spells out all five, so an option that leaks into another field shows
  // up as a mismatch.
  auto F = [](std::string key, std::string key_file, std::string config, bool enable, bool help) {
    Flags f;
    f.APIKey = std::move(key);
    f.APIKeyFile = std::move(key_file);
    f.ConfigFile = std::move(config);
    f.EnableAuth = enable;
    f.ShowHelp = help;
    return f;
  };
  // Only the first "=" splits a word: "--api-key=a=b" gives the value "a=b". An "=" with nothing
  // after it is a complete, empty value, so "-config=" leaves "list" in the rest instead of taking
  // it as the path.
  const std::vector<Case> cases = {
      {{}, F("", "", "", false, false), {}},
      {{"list"}, F("", "", "", false, false), {"list"}},
      {{"--config", "c.yaml", "list"}, F("", "", "c.yaml", false, false), {"list"}},
      {{"-config", "c.yaml", "list"}, F("", "", "c.yaml", false, false), {"list"}},
      {{"--config=c.yaml", "list"}, F("", "", "c.yaml", false, false), {"list"}},
      {{"-config=", "list"}, F("", "", "", false, false), {"list"}},
      {{"--api-key=a=b", "x"}, F("a=b", "", "", false, false), {"x"}},
      // a text option takes the next word whatever it looks like
      {{"--api-key", "--config", "list"}, F("--config", "", "", false, false), {"list"}},
      {{"--api-key", "-", "list"}, F("-", "", "", false, false), {"list"}},
      {{"--api-key-file", "k.txt", "--api-key", "k1", "--api-key", "k2"},
       F("k2", "k.txt", "", false, false),
       {}},
      {{"--enable-auth", "list"}, F("", "", "", true, false), {"list"}},
      // a switch never takes the next word
      {{"--enable-auth", "false", "list"}, F("", "", "", true, false), {"false", "list"}},
      {{"--enable-auth=false"}, F("", "", "", false, false), {}},
      {{"--enable-auth=1", "--auth-help=T"}, F("", "", "", true, true), {}},
      {{"-enable-auth=t", "-enable-auth=F"}, F("", "", "", false, false), {}},
      {{"--enable-auth=TRUE", "--auth-help=True"}, F("", "", "", true, true), {}},
      {{"--auth-help=FALSE", "--enable-auth=0"}, F("", "", "", false, false), {}},
      {{"--enable-auth=f"}, F("", "", "", false, false), {}},
      {{"--auth-help=true"}, F("", "", "", false, true), {}},
      {{"--enable-auth=False"}, F("", "", "", false, false), {}},
      // "--" ends the options and is consumed; the lone "-" ends them and stays
      {{"--", "--bogus"}, F("", "", "", false, false), {"--bogus"}},
      {{"--enable-auth", "--", "--", "x"}, F("", "", "", true, false), {"--", "x"}},
      {{"-", "--bogus"}, F("", "", "", false, false), {"-", "--bogus"}},
      // the first non-option ends them
      {{"list", "--config", "x.yaml", "--bogus"},
       F("", "", "", false, false),
       {"list", "--config", "x.yaml", "--bogus"}},
      {{"--config", "a", "fetch", "-h"}, F("", "", "a", false, false), {"fetch", "-h"}},
  };
  for (const Case& c : cases) {
    FlagParse p = ParseAuthFlags(c.words);
    std::string label = testing::PrintToString(c.words);
    // A parse that stops makes the other fields meaningless, so this ends the test at once. The
    // checks below only record their failure, and the remaining fields and rows are still
    // compared.
    ASSERT_FALSE(p.exit) << label << ": " << p.error_line;
    EXPECT_EQ(p.flags.APIKey, c.want.APIKey) << label;
    EXPECT_EQ(p.flags.APIKeyFile, c.want.APIKeyFile) << label;
    EXPECT_EQ(p.flags.ConfigFile, c.want.ConfigFile) << label;
    EXPECT_EQ(p.flags.EnableAuth, c.want.EnableAuth) << label;
    EXPECT_EQ(p.flags.ShowHelp, c.want.ShowHelp) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

// Covers the parses that end the program: status 2 with one line for standard error, or status 0
// with no line for a help request.
TEST(ParseAuthFlagsTest, ErrorsAndHelp) {
  struct Case {
    Words words;
    int status;
    std::string line;  // on standard error
  };
  // An undefined option or a missing argument is reported with one dash and without its value,
  // however it was typed: "-x=1" is named as "-x". A word with bad syntax is quoted whole, dashes
  // included, as in "---config". Names are case-sensitive, so "--Config" is unknown even after a
  // valid "--config".
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-x=1", "list"}, 2, "flag provided but not defined: -x\n"},
      {{"--config", "c", "--Config", "d"}, 2, "flag provided but not defined: -Config\n"},
      {{"--api-key"}, 2, "flag needs an argument: -api-key\n"},
      {{"--config", "c", "-api-key-file"}, 2, "flag needs an argument: -api-key-file\n"},
      {{"--enable-auth=maybe"},
       2,
       "invalid boolean value \"maybe\" for -enable-auth: parse error\n"},
      {{"--enable-auth="}, 2, "invalid boolean value \"\" for -enable-auth: parse error\n"},
      {{"--auth-help=yes"}, 2, "invalid boolean value \"yes\" for -auth-help: parse error\n"},
      {{"---config", "c"}, 2, "bad flag syntax: ---config\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"--=x"}, 2, "bad flag syntax: --=x\n"},
      {{"-h"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help", "list"}, 0, ""},
      {{"-h=1"}, 0, ""},
      {{"--config", "c", "--help", "--bogus"}, 0, ""},
      // the first problem met wins
      {{"--bogus", "--help"}, 2, "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : cases) {
    FlagParse p = ParseAuthFlags(c.words);
    std::string label = testing::PrintToString(c.words);
    EXPECT_TRUE(p.exit) << label;
    EXPECT_EQ(p.exit_status, c.status) << label;
    EXPECT_EQ(p.error_line, c.line) << label;
    // Help is expected exactly when the status is 0, which is why a row has no field for it.
    EXPECT_EQ(p.help, c.status == 0) << label;
  }
}

// Owns a private directory for the length of one test; everything the test creates lies under it
// and goes away with it.
class FileFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six trailing X characters in place, so it needs a writable buffer;
    // afterwards the string holds the name of the directory really created.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dm-flags-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path of a file with exactly the bits of `mode`. The bits are set by chmod
  // because those given at creation would be cut down by the umask. When a name is reused after a
  // mode such as 0400, reopening it for writing may fail; that does no harm, as the file exists
  // and its owner can still change its mode.
  std::string File(const std::string& name, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "content\n";
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

// The rule looks at the group and other bits alone. 0700 passes because the owner's bits are free,
// 0601 fails on a single execute bit for others, and 0000 passes because the check needs to stat
// the file, not open it.
TEST_F(FileFlagsTest, PermissionRule) {
  struct Case {
    mode_t mode;
    std::string octal;  // empty: passes
  };
  const std::vector<Case> cases = {
      {0600, ""},    {0400, ""},    {0700, ""},    {0000, ""},    {0644, "644"},
      {0640, "640"}, {0604, "604"}, {0601, "601"}, {0610, "610"}, {0007, "7"},
  };
  for (const Case& c : cases) {
    std::string path = File("f", c.mode);
    Status s = CheckConfigFilePermissions(path);
    if (c.octal.empty()) {
      // The label prints the mode in decimal: a failure for 0600 shows 384.
      EXPECT_TRUE(s.ok()) << c.mode;
    } else {
      ASSERT_FALSE(s.ok()) << c.mode;
      // The mode appears in octal without leading zeros, so 0007 is reported as "7".
      EXPECT_EQ(s.error().message(), "config file " + path + " has insecure permissions: " +
                                         c.octal + " (should be 600)");
    }
  }
  // A file that cannot be stat'ed is an error of its own, told apart from loose permissions by its
  // text and by the kNotFound kind, which must survive the added "cannot stat config file" prefix.
  Status missing = CheckConfigFilePermissions(dir_ + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "cannot stat config file: stat " + dir_ + "/absent: No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

// The bits judged are the target's, while the message names the path that was given. Looking at
// the link itself would report the link's own bits, which on Linux are 777, not 644.
TEST_F(FileFlagsTest, PermissionRuleFollowsLinks) {
  std::string target = File("target", 0644);
  std::string link = dir_ + "/link";
  std::filesystem::create_symlink(target, link);
  Status s = CheckConfigFilePermissions(link);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "config file " + link + " has insecure permissions: 644 (should be 600)");
}

// Fixes the order of the checks and their severity: the key file comes before the configuration
// file, an absent file is an error, and loose permissions only warn. An empty path means the
// option was not given and is not checked.
TEST_F(FileFlagsTest, ValidateFlags) {
  const std::string good = File("good", 0600);
  const std::string loose = File("loose", 0640);
  const std::string absent = dir_ + "/absent";
  struct Case {
    std::string key_file;
    std::string config;
    std::string error;   // empty: passes
    std::string warned;  // the path a warning names, if any
  };
  // With both files absent only the key file is reported, since the first error ends the
  // validation.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {good, good, "", ""},
      {absent, good, "api key file not found: " + absent, ""},
      {good, absent, "config file not found: " + absent, ""},
      {absent, absent, "api key file not found: " + absent, ""},
      {loose, "", "", loose},
      {"", loose, "", loose},
      // the key file's warning comes before the config file's check
      {loose, absent, "config file not found: " + absent, loose},
  };
  for (const Case& c : cases) {
    Flags f;
    f.APIKeyFile = c.key_file;
    f.ConfigFile = c.config;
    // Capturing starts just before the call and ends just after it, ahead of the assertions, so a
    // failing ASSERT cannot leave a stream captured and the test's own messages stay out of the
    // compared text.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Result<FlagsVerdict> r = ValidateFlags(f);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Without the help switch nothing may reach standard output, not even in the rows that warn or
    // fail.
    EXPECT_EQ(out, "");
    std::string label = c.key_file + " | " + c.config;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << label;
      EXPECT_EQ(*r, FlagsVerdict::kContinue);
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().message(), c.error) << label;
    }
    // Checked for failing rows too: a loose key file with an absent configuration file must give
    // both the warning and the error.
    if (c.warned.empty()) {
      EXPECT_EQ(err, "") << label;
    } else {
      EXPECT_EQ(PlainLogMessages(err), "Warning: config file " + c.warned +
                                           " has insecure permissions: 640 (should be 600)\n")
          << label;
    }
  }
}

// The absent configuration file would be an error by itself, so getting kHelpShown proves that the
// help is handled before any file is looked at.
TEST_F(FileFlagsTest, AuthHelpComesFirst) {
  Flags f;
  f.ShowHelp = true;
  f.ConfigFile = dir_ + "/absent";
  testing::internal::CaptureStdout();
  Result<FlagsVerdict> r = ValidateFlags(f);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, FlagsVerdict::kHelpShown);
  // A search limited to position 0 tests for a prefix; the rest of the help text can change
  // without breaking this test.
  EXPECT_EQ(out.rfind("Authentication Options:\n", 0), 0u) << out;
}

}  // namespace
}  // namespace dm
