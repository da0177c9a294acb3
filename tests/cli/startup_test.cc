// Runs the built data_manager through its start-up sequence: options,
// option checks, key sources, the empty command line, the configuration
// path, loading and checking the configuration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_options.h"
#include "app/plain_log_for_test.h"
#include "redis_fixture/redis_server.h"
#include "run_binary.h"

namespace dm {
namespace {

using testing_cli::RunBinary;
using testing_cli::RunResult;

// Compared byte for byte with the program's output, spacing included, so a change to the program's
// help text has to be made here as well.
const char kAuthHelp[] =
    "Authentication Options:\n"
    "  --api-key <key>        API key for authentication\n"
    "  --api-key-file <path>  Read API key from file\n"
    "  --config <file>         Configuration file path\n"
    "  --enable-auth           Enable authentication (if disabled)\n"
    "  --auth-help             Show this help\n"
    "\n"
    "Environment Variables:\n"
    "  SKIFFLE_API_KEY         API key for authentication\n"
    "  SKIFFLE_API_KEY_FILE    File containing API key\n"
    "  SKIFFLE_ENV            Environment (development/production)\n"
    "  SKIFFLE_ALLOW_INSECURE_AUTH  Allow insecure auth (dev only)\n"
    "\n"
    "Security Notes:\n"
    "  - API keys in command line may be visible in process lists\n"
    "  - Environment variables are preferred for automated scripts\n"
    "  - File-based keys should have restricted permissions (600)\n"
    "  - Authentication is mandatory in production environments\n"
    "\n"
    "Command Permissions (with authentication enabled; admin users may run every command):\n"
    "  list, validate            data:read\n"
    "  fetch                     data:create\n"
    "  cleanup, release, daemon  data:delete\n";

// Ends with an empty line, which separates it from the authentication help wherever the tests
// expect the two texts one after the other.
const char kUsage[] =
    "Usage:\n"
    "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] fetch [--json] <job-name> "
    "<dataset> [dataset...]\n"
    "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] list [--json]\n"
    "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] cleanup [--dry-run] "
    "[--json]\n"
    "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] validate [--json] <dataset>\n"
    "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] release <job-name> "
    "<dataset> [dataset...]\n"
    "  data_manager [--config configs/api/dev.yaml] [--api-key <key>] daemon\n"
    "  data_manager help [<command>]\n"
    "  data_manager --version\n"
    "\n";

// The version macro is joined to its neighbours at compile time, so it has to be defined as a
// string literal.
const char kVersion[] = "data_manager " DM_PROJECT_VERSION "\n";

// 64 lower-case hexadecimal digits, a form the configuration check accepts for a key hash. The
// failure table spoils it with one trailing space to get a hash that is refused.
const char kHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets a fresh temporary directory that serves as the program's working directory and
// HOME, while one Redis server is shared by the whole suite. Tests write their files with Write,
// start the program with Run and compare status, output and log lines.
class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and the final name
    // is read from the same string afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dm-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The child gets this map and nothing else, so SKIFFLE_ variables set in the shell that runs
    // the tests cannot change a result.
    env_ = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a file relative to the working directory and returns its path
  // as given.
  std::string Write(const std::string& rel, const std::string& text, mode_t mode = 0600) {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the program starts.
    std::ofstream(p, std::ios::trunc) << text;
    // The mode is set explicitly because the one given at creation depends on the umask. The
    // default of 0600 avoids the warning about loose permissions, which would otherwise show up in
    // tests that compare all of standard error.
    chmod(p.c_str(), mode);
    return rel;
  }

  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {}) {
    // Works on a copy, so variables added for one run do not leak into the next run of the same
    // test. An extra variable replaces a base one of the same name.
    std::map<std::string, std::string> env = env_;
    for (const auto& [k, v] : extra_env) env[k] = v;
    // The program runs inside dir_, so relative paths in `args` and in the default configuration
    // path resolve there. A relative DM_BINARY_PATH would be looked up there too.
    return RunBinary(DM_BINARY_PATH, args, dir_, env);
  }

  // A configuration that passes start-up and reaches the suite's private
  // Redis, so the command after start-up runs for real.
  static std::string Reachable(const std::string& text) {
    // The address is appended as a line of its own, so `text` must be empty or end with a newline.
    return text + "redis_addr: " + redis_->addr() + "\n";
  }

  static void SetUpTestSuite() {
    auto server = RedisServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    // Ownership passes from the returned pointer to the static member, and TearDownTestSuite
    // deletes it. If the start fails, the assertion above returns first and the member stays null.
    redis_ = std::move(*server).release();
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  static RedisServer* redis_;
  std::string dir_;
  std::map<std::string, std::string> env_;
};

RedisServer* StartupTest::redis_ = nullptr;

// What `list` prints for an empty ML data directory.
constexpr char kEmptyListing[] =
    "Datasets on ML server:\n======================\n\nTotal: 0.00 GB\n";

// Puts everything the program returned into one text for failure messages.
std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "--- stderr:\n" + r.err;
}

TEST_F(StartupTest, EmptyCommandLinePrintsUsage) {
  // This file is deliberately not valid YAML. If the program loaded it, a configuration error
  // would appear on standard error, which is expected to be empty.
  Write("configs/api/dev.yaml", "this: [is not loaded\n");
  RunResult r = Run({});
  // The same text as a help request, but with status 1, since no command was given.
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.out, std::string(kUsage) + kAuthHelp);
  EXPECT_EQ(r.err, "");

  // Key-file warnings from the environment come first; options with no
  // command word after them count as an empty command line too, and no
  // configuration is read for them.
  const std::string missing = dir_ + "/missing.key";
  // The file has to exist, because a named configuration that is missing is refused with a message
  // of its own, as the failure table shows. Mode 0600 keeps the permission warning away.
  Write("c.yaml", "", 0600);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--api-key", "k"},
        std::vector<std::string>{"--config", "c.yaml"}}) {
    r = Run(args, {{"SKIFFLE_API_KEY_FILE", missing}});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, std::string(kUsage) + kAuthHelp) << Describe(r);
    // --api-key ends the key search before the environment's file.
    const bool key_given = args.size() == 2 && args[0] == "--api-key";
    EXPECT_EQ(PlainLogMessages(r.err), key_given ? ""
                                                 : "Warning: Could not read API key file " +
                                                       missing + ": open " + missing +
                                                       ": No such file or directory\n");
  }
}

TEST_F(StartupTest, AuthHelpHelpAndVersionRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The files absent.yaml and absent.key are never created. A row that names one of them and still
  // ends with status 0 therefore shows that the request was answered before the file was checked.
  // The row with both --version and --auth-help fixes their precedence: the version wins.
  const std::vector<Case> cases = {
      {{"--auth-help"}, kAuthHelp},
      {{"--auth-help", "list"}, kAuthHelp},
      {{"-auth-help=true", "fetch", "job", "ds"}, kAuthHelp},
      {{"--config", "absent.yaml", "--auth-help", "list"}, kAuthHelp},
      {{"--api-key-file", "absent.key", "--auth-help"}, kAuthHelp},
      // A help request prints the usage and the authentication help, before
      // any file is looked at.
      {{"-h"}, std::string(kUsage) + kAuthHelp},
      {{"--h"}, std::string(kUsage) + kAuthHelp},
      {{"-help"}, std::string(kUsage) + kAuthHelp},
      {{"--help", "list"}, std::string(kUsage) + kAuthHelp},
      {{"--config", "absent.yaml", "-h"}, std::string(kUsage) + kAuthHelp},
      // --version comes before any file is looked at; "help" before the
      // configuration is loaded (it is broken here) or anything reached.
      {{"--version"}, kVersion},
      {{"-version", "fetch", "job", "ds"}, kVersion},
      {{"--version=true", "list"}, kVersion},
      {{"--config", "absent.yaml", "--version"}, kVersion},
      {{"--api-key-file", "absent.key", "--version", "--auth-help"}, kVersion},
      {{"help"}, std::string(kUsage) + kAuthHelp},
      {{"--config", "broken.yaml", "--api-key", "k", "help"}, std::string(kUsage) + kAuthHelp},
      {{"--enable-auth", "help"}, std::string(kUsage) + kAuthHelp},
  };
  // Unlike the absent files, this one exists, so its row gets past the check for missing files.
  // Its opening brace is never closed, so loading it would fail.
  Write("broken.yaml", "redis_addr: 127.0.0.1:1\nauth: {enabled: true\n");
  // The default configuration is broken as well, so a row without --config would fail if the
  // program loaded it before answering.
  Write("configs/api/dev.yaml", "auth: [broken\n");
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << label << Describe(r);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

// Each command's help: from "help <command>" and from "<command> --help",
// on standard output with status 0, without a configuration; every section
// is there and the two columns of each line up.
TEST_F(StartupTest, HelpForEachCommand) {
  // The list comes from the program's own command table, so a new command is covered here without
  // a change to the test.
  for (const CommandSpec& spec : CommandSpecs()) {
    const std::string word(spec.word);
    RunResult by_help = Run({"help", word});
    EXPECT_EQ(by_help.status, 0) << word << Describe(by_help);
    EXPECT_EQ(by_help.err, "") << word;
    RunResult by_option = Run({word, "--help"});
    EXPECT_EQ(by_option.status, 0) << word << Describe(by_option);
    EXPECT_EQ(by_option.out, by_help.out) << word;
    const std::string& text = by_help.out;
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("Usage: data_manager [--config <file>] [--api-key <key>] " + word, 0), 0u)
        << text;
    // Every option the command takes is described.
    for (std::string_view option : spec.options) {
      // The line break and two spaces tie the option to the start of an entry. The space after it
      // stops a longer name from matching: "--dry " is not found in "  --dry-run ".
      EXPECT_NE(text.find("\n  --" + std::string(option) + " "), std::string::npos)
          << word << ": --" << option << "\n" << text;
    }
    for (const char* section : {"\nOptions:\n", "\nExit status:\n  0  ", "\nExample:\n  "}) {
      EXPECT_NE(text.find(section), std::string::npos) << word << ": " << section << "\n" << text;
    }
    // Within a section, every entry's text starts in one column.
    std::istringstream in(text);
    // Holds the text column of the current section. The first entry sets it and later entries must
    // agree; a blank line or a heading clears it, so each section may have its own column.
    std::optional<size_t> column;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.back() == ':') {
        column.reset();
        continue;
      }
      // An entry starts with exactly two spaces; deeper indentation marks a continuation line.
      // Reading line[2] is valid even for a line of two characters, where it yields the
      // terminating NUL.
      if (line.rfind("  ", 0) != 0 || line[2] == ' ') continue;  // not an entry's first line
      // The first double space after the indentation ends the entry's name. In "  --json    text"
      // the gap starts at 8 and the text at 12, so 12 is the column. An entry with no such gap has
      // no text on its line and is skipped.
      const size_t gap = line.find("  ", 2);
      if (gap == std::string::npos) continue;
      const size_t at = line.find_first_not_of(' ', gap);
      if (!column) column = at;
      EXPECT_EQ(at, *column) << word << ": " << line;
    }
  }
  // A "--help" after "--" is a name; an unknown word is a usage error.
  RunResult r = Run({"help", "lsit"});
  // Status 2 marks a mistake in the command line, while problems with files or the configuration
  // give 1.
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(PlainLogMessages(r.err), JoinLines({"Unknown command: lsit", "Did you mean list?"}));
  // This test creates no configuration file, so the failure to open the default one shows that the
  // program went past "--help" and treated it as an ordinary word.
  r = Run({"validate", "--", "--help"});
  EXPECT_EQ(r.status, 1) << Describe(r);  // the default configuration is missing
  EXPECT_EQ(PlainLogMessages(r.err),
            JoinLines({"Failed to load config: open configs/api/dev.yaml: No such file or "
                       "directory"}));
}

TEST_F(StartupTest, OptionErrors) {
  // The default configuration is present, so a missing file cannot be what ends these runs.
  Write("configs/api/dev.yaml", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Messages about an option's name or value show it with a single dash, however it was typed:
  // --verbose is reported as -verbose. Syntax errors quote the word as it was given, such as
  // ---config.
  const std::vector<Case> cases = {
      {{"--verbose", "list"}, "flag provided but not defined: -verbose\n"},
      {{"--api-key"}, "flag needs an argument: -api-key\n"},
      {{"--enable-auth=maybe", "list"},
       "invalid boolean value \"maybe\" for -enable-auth: parse error\n"},
      {{"---config", "x", "list"}, "bad flag syntax: ---config\n"},
      {{"-=x", "list"}, "bad flag syntax: -=x\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << label << Describe(r);
    EXPECT_EQ(r.out, "") << label;
    // Compared as written, without PlainLogMessages: option errors are expected to be bare lines
    // with no log prefix.
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// Runs the program once per row and checks status, output and log lines together. Besides failures
// it holds runs that succeed, with or without a warning, so that each refusal has a close
// neighbour that is accepted.
TEST_F(StartupTest, FailureTable) {
  // The quotes keep the trailing space, which YAML would drop from a plain value. The indentation
  // places the user below api_keys, so the text can be appended directly after that line.
  const std::string bad_hash = "    alice:\n      hash: \"" + std::string(kHash) + " \"\n";
  struct Case {
    std::string name;
    // A file that is not listed here does not exist during the run, which is how the row for a
    // missing default configuration works.
    std::map<std::string, std::string> files;  // relative path -> content (mode 600)
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // An empty list means that no log line at all is accepted, not that the lines go unchecked.
    std::vector<std::string> messages;  // plain log lines on stderr
  };
  // Rows expecting status 0 name the suite's Redis, since their list command really runs. Where
  // two files compete, each has its own bad value, so the number in the message tells which one
  // was read: -7 is the default file, -2 the named one. Rows with two mistakes fix the order of
  // the checks, as with the bad hash reported before max_size_gb. Positions count from 1: in
  // "gpu_devices: 3" the value follows 13 characters, hence column 14.
  const std::vector<Case> cases = {
      {"default config loads",
       {{"configs/api/dev.yaml", Reachable("max_age_hours: 5\n")}},
       {"list"},
       {},
       0,
       {}},
      {"named config missing",
       {{"configs/api/dev.yaml", ""}},
       {"--config", "nowhere/x.yaml", "list"},
       {},
       1,
       {"Authentication flag error: config file not found: nowhere/x.yaml"}},
      {"named key file missing",
       {{"configs/api/dev.yaml", ""}},
       {"--api-key-file", "absent.key", "list"},
       {},
       1,
       {"Authentication flag error: api key file not found: absent.key"}},
      {"default config missing",
       {},
       {"list"},
       {},
       1,
       {"Failed to load config: open configs/api/dev.yaml: No such file or directory"}},
      {"config not YAML",
       {{"c.yaml", "ml_port: [22\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Failed to load config: yaml-cpp: error at line 2, column 1: end of sequence flow not "
        "found"}},
      {"wrong type",
       {{"c.yaml", "ml_host: a\ngpu_devices: 3\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Failed to load config: yaml-cpp: error at line 2, column 14: bad conversion"}},
      {"auth entry with auth off",
       {{"c.yaml", "auth:\n  enabled: false\n  api_keys:\n" + bad_hash}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Invalid authentication configuration: user alice has invalid API key hash format"}},
      {"auth checked before values",
       {{"c.yaml", "max_size_gb: -1\nauth:\n  api_keys:\n    bob:\n      hash: ABC\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Invalid authentication configuration: user bob has invalid API key hash format"}},
      {"production needs auth",
       {{"c.yaml", ""}},
       {"--config", "c.yaml", "list"},
       {{"SKIFFLE_ENV", "prod"}},
       1,
       {"Invalid authentication configuration: authentication must be enabled in production "
        "environment"}},
      {"other spellings are not production",
       {{"c.yaml", Reachable("")}},
       {"--config", "c.yaml", "list"},
       {{"SKIFFLE_ENV", "PROD"}},
       0,
       {}},
      {"insecure production warns",
       {{"c.yaml", "auth:\n  enabled: true\n  api_keys:\n    alice:\n      hash: " +
                       std::string(kHash) + "\n      admin: true\n"}},
       {"--config", "c.yaml", "list"},
       {{"SKIFFLE_ENV", "prod"}, {"SKIFFLE_ALLOW_INSECURE_AUTH", "1"}},
       1,
       {"WARNING: SKIFFLE_ALLOW_INSECURE_AUTH is enabled in production - this is insecure",
        "Authentication required but no API key provided"}},
      {"values rejected",
       {{"c.yaml", "ml_port: 70000\nmax_age_hours: -3\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Invalid configuration: invalid ML SSH port: invalid port: 70000 (must be 1-65535)"}},
      {"redis address",
       {{"c.yaml", "redis_addr: localhost\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Invalid configuration: invalid Redis configuration: invalid redis address format: "
        "address localhost: missing port in address"}},
      {"sentinels without a master name",
       {{"c.yaml", "redis_sentinels: [127.0.0.1:26379]\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Invalid configuration: invalid Redis configuration: redis_master_name must be set when "
        "redis_sentinels is set"}},
      {"redis address in the URL form",
       {{"c.yaml", "redis_addr: \"redis://" + redis_->addr() + "/0\"\n"}},
       {"--config", "c.yaml", "list"},
       {},
       0,
       {}},
      // The '/' of the password ends the URL's host part for the parser.
      {"a URL's password is never shown",
       {{"c.yaml", "redis_addr: \"redis://:s3cret/pw@127.0.0.1:1\"\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Invalid configuration: invalid Redis configuration: invalid redis url: invalid port "
        "\":***\" after host"}},
      {"an unset variable makes the data directory the root",
       {{"c.yaml", "ml_data_dir: $DM_TEST_NEVER_SET/\n"}},
       {"--config", "c.yaml", "list"},
       {},
       1,
       {"Invalid configuration: ml_data_dir must not be the root directory, got \"/\""}},
      {"named config is loaded, not the default",
       {{"configs/api/dev.yaml", "max_age_hours: -7\n"},
        {"good.yaml", Reachable("max_age_hours: 5\n")}},
       {"--config", "good.yaml", "list"},
       {},
       0,
       {}},
      {"the leading pair wins over a later --config",
       {{"first.yaml", "max_age_hours: -5\n"}, {"second.yaml", ""}},
       {"--config", "first.yaml", "--config", "second.yaml", "list"},
       {},
       1,
       {"Invalid configuration: max_age_hours must be at least 1, got -5"}},
      {"one-dash and = forms name the config too",
       {{"configs/api/dev.yaml", "max_age_hours: -7\n"}, {"good.yaml", "max_age_hours: -2\n"}},
       {"-config=good.yaml", "list"},
       {},
       1,
       {"Invalid configuration: max_age_hours must be at least 1, got -2"}},
      {"config after another option",
       {{"configs/api/dev.yaml", "max_age_hours: -7\n"}, {"good.yaml", "max_size_gb: -4\n"}},
       {"--api-key", "k", "--config", "good.yaml", "list"},
       {},
       1,
       {"Invalid configuration: max_size_gb must be at least 1, got -4"}},
      {"options stop at the command word",
       {{"configs/api/dev.yaml", "max_age_hours: -7\n"}, {"other.yaml", ""}},
       {"list", "--config", "other.yaml"},
       {},
       1,
       {"Invalid configuration: max_age_hours must be at least 1, got -7"}},
      // list ignores the words after it, and names them on stderr.
      {"a missing file after the command word is not checked",
       {{"configs/api/dev.yaml", Reachable("")}},
       {"list", "--config", "absent.yaml"},
       {},
       0,
       {"Note: list ignores the words: --config absent.yaml"}},
      {"a misspelt key warns, a key of another program does not",
       {{"configs/api/dev.yaml", Reachable("max_age_hour: 5\nscheduler_queue: gpu\n")}},
       {"list"},
       {},
       0,
       {"unknown configuration key max_age_hour (did you mean max_age_hours?)"}},
      {"a mistyped command word gets a suggestion",
       {{"configs/api/dev.yaml", Reachable("")}},
       {"lsit"},
       {},
       2,
       {"Unknown command: lsit", "Did you mean list?"}},
      {"a command word far from every other gets none",
       {{"configs/api/dev.yaml", Reachable("")}},
       {"train"},
       {},
       2,
       {"Unknown command: train"}},
      {"a leading option after the command word is pointed out",
       {{"configs/api/dev.yaml", "auth:\n  enabled: true\n  api_keys:\n    alice:\n      hash: " +
                                     std::string(kHash) + "\n"}},
       {"list", "--api-key", "k"},
       {},
       1,
       {"Authentication required but no API key provided",
        "Note: --api-key is an option of data_manager, read only before the command word: "
        "data_manager --api-key <value> list ..."}},
      {"unreadable env key file warns and start-up goes on",
       {{"configs/api/dev.yaml", Reachable("")}},
       {"list"},
       {{"SKIFFLE_API_KEY_FILE", "gone.key"}},
       0,
       {"Warning: Could not read API key file gone.key: open gone.key: No such file or "
        "directory"}},
  };
  for (const Case& c : cases) {
    // Each row starts from an empty directory, so files of the row before cannot stand in for
    // missing ones. It must be created again before the run, because RunBinary changes into it and
    // would otherwise report 126.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const auto& [path, text] : c.files) Write(path, text);
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << Describe(r);
    // With an empty Redis and no data on the ML side, a successful list prints the empty listing.
    // A failed run must leave standard output empty, so scripts that read it do not receive error
    // text.
    EXPECT_EQ(r.out, c.status == 0 ? kEmptyListing : "") << c.name;
    // The whole of the log is compared, in order, so an unexpected extra warning fails the row as
    // surely as a missing one.
    EXPECT_EQ(PlainLogMessages(r.err), JoinLines(c.messages)) << c.name;
  }
}

// With sentinels, start-up says that redis_addr is not used, and fails
// when none of them names a reachable master, listing each one tried.
TEST_F(StartupTest, SentinelsThatNameNoMasterFailStartUp) {
  // redis_addr names a server that works, so the failure below shows that the program does not
  // fall back to it. Nothing may listen on ports 1 and 2 of the test machine, since the expected
  // text says that both connections were refused.
  Write("c.yaml", "redis_addr: " + redis_->addr() +
                      "\nredis_sentinels: [127.0.0.1:1, '127.0.0.1:2']\nredis_master_name: jobs\n");
  RunResult r = Run({"--config", "c.yaml", "list"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  // Searched in the raw log, because the level and the fields matter here as well as the message.
  EXPECT_NE(r.err.find("level=INFO msg=\"using Redis Sentinel; redis_addr is not used\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("sentinels=\"[127.0.0.1:1 127.0.0.1:2]\" master_name=jobs"),
            std::string::npos)
      << r.err;
  // Both sentinels must appear in the order of the configuration, each with its own reason, so the
  // message shows that the second was tried after the first had failed.
  EXPECT_NE(PlainLogMessages(r.err).find(
                "Failed to create data manager: redis connection failed: redis connection failed: "
                "redis sentinel: no master \"jobs\" found; tried 127.0.0.1:1 (dial tcp "
                "127.0.0.1:1: connection refused), 127.0.0.1:2 (dial tcp 127.0.0.1:2: connection "
                "refused)\n"),
            std::string::npos)
      << r.err;
}

// Files that are not regular files: refused at once with the status of an
// unreadable file (a configuration: 1; a key file: a warning, then the next
// source), never read through or waited on.
TEST_F(StartupTest, SpecialFilesAreRefusedAtOnce) {
  // A working default configuration lets the key file rows go on to a successful list, so their
  // status 0 shows that an unusable key file costs no more than a warning while authentication is
  // off.
  Write("configs/api/dev.yaml", Reachable(""));
  const std::string fifo = dir_ + "/fifo";
  // Opening a fifo for reading normally blocks until a writer appears, and none does here.
  // RunBinary waits without a time limit, so a program that blocked on it would hang this test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;  // one of the plain log lines
  };
  // /dev/zero and /dev/urandom never reach end of file, so a program that read them to the end
  // would not return. The expected messages name the kind of file, which differs between the
  // devices and the fifo.
  const std::vector<Case> cases = {
      {"config /dev/zero",
       {"--config", "/dev/zero", "list"},
       {},
       1,
       "Failed to load config: read /dev/zero: not a regular file (a character device)"},
      {"config fifo",
       {"--config", fifo, "list"},
       {},
       1,
       "Failed to load config: read " + fifo + ": not a regular file (a fifo)"},
      {"key file /dev/zero",
       {"--api-key-file", "/dev/zero", "list"},
       {},
       0,
       "Warning: Could not read API key file /dev/zero: read /dev/zero: not a regular file (a "
       "character device)"},
      {"env key file /dev/urandom",
       {"list"},
       {{"SKIFFLE_API_KEY_FILE", "/dev/urandom"}},
       0,
       "Warning: Could not read API key file /dev/urandom: read /dev/urandom: not a regular file "
       "(a character device)"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << Describe(r);
    // Searched for and not compared as a whole, so other log lines may stand beside it. The added
    // line break makes sure the message ends where expected.
    EXPECT_NE(PlainLogMessages(r.err).find(c.message + "\n"), std::string::npos) << c.name << "\n"
                                                                                 << Describe(r);
  }
}

TEST_F(StartupTest, LoosePermissionsWarnOnlyForNamedFiles) {
  // Each of the four files grants something beyond the owner's 0600, so whether a warning appears
  // depends on how the file was named and not on its mode.
  Write("configs/api/dev.yaml", Reachable(""), 0644);
  Write("c.yaml", Reachable(""), 0640);
  Write("k.key", "secret\n", 0604);
  Write("env.key", "secret\n", 0666);

  // Neither file is named on the command line: one is the default path and the other comes from
  // the environment. Both are used without a word about their modes.
  RunResult r = Run({"list"}, {{"SKIFFLE_API_KEY_FILE", "env.key"}});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "") << "the default config and the env key file are not examined";

  // Here both files are named by options, and each gets its own warning, the key file first. The
  // text says "config file" for the key file too, and the mode is printed in octal without a
  // leading zero: 0604 becomes 604.
  r = Run({"--api-key-file", "k.key", "--config", "c.yaml", "list"});
  // Loose permissions only warn; the command still runs and prints its listing.
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, kEmptyListing);
  EXPECT_EQ(PlainLogMessages(r.err),
            "Warning: config file k.key has insecure permissions: 604 (should be 600)\n"
            "Warning: config file c.yaml has insecure permissions: 640 (should be 600)\n");
}

}  // namespace
}  // namespace dm
