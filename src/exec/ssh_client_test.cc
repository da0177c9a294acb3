/*
 * Tests the parts of the SSH client that need no server: the fall-back to local execution, the
 * errors raised before dialling, path expansion, the remote command text and the parsing of sizes.
 * Paths that do not exist serve as probes, since reading one would turn the expected result into a
 * different error.
 */
#include "exec/ssh_client.h"

#include <gtest/gtest.h>

#include "config/scoped_env_for_test.h"

namespace dm {
namespace {

TEST(SSHClientTest, NoHostOrNoKeyMeansLocalModeWithoutReadingAnything) {
  struct Case {
    const char* host;
    const char* key;
  };
  // Host, key or both are empty. The key and known_hosts paths do not exist, so a successful
  // result shows that neither was needed.
  const Case cases[] = {{"", "/nonexistent/key"}, {"127.0.0.1", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto client = NewSSHClient(c.host, "nobody", c.key, 22, "/nonexistent/known_hosts");
    ASSERT_TRUE(client.ok()) << c.host << "|" << c.key << ": " << client.error().message();
    EXPECT_TRUE((*client)->IsLocal());
    EXPECT_EQ((*client)->host(), "");
    CommandResult r = (*client)->Exec("echo local");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "local\n");
    EXPECT_TRUE((*client)->Close().ok());
  }
}

TEST(SSHClientTest, KeyFileFailuresComeBeforeAnyDial) {
  ScopedEnv env;
  // A fixed HOME makes the expanded path in the expected message predictable.
  env.Set("HOME", "/nonexistent-home");
  // Port 1 on 127.0.0.1 is never dialled: the key is read first.
  auto r = NewSSHClient("127.0.0.1", "root", "~/id_missing", 1, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to read SSH key: open /nonexistent-home/id_missing: No such file or directory");

  // The device reads as empty, so this passes the reading step and fails in parsing, for want of a
  // PEM header.
  r = NewSSHClient("127.0.0.1", "root", "/dev/null", 1, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to parse SSH key: ssh: no key found");
}

TEST(SSHClientTest, PathExpansion) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/u", "~/.ssh/id", "/home/u/.ssh/id"},
      {"/home/u", "$HOME/k", "/home/u/k"},
      {"/home/u", "/abs/k", "/abs/k"},
      {nullptr, "~/k", "/k"},
      {"", "~/.ssh/id_ed25519", "/.ssh/id_ed25519"},
      {nullptr, "relative/k", "relative/k"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // An absent value means the variable is unset, which is a different case from the empty string
    // in the table.
    env.Set("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(ExpandSSHPath(c.path), c.want) << (c.home ? c.home : "(unset)") << " " << c.path;
  }
}

TEST(SSHClientTest, RemoteCommandLinesQuoteThePath) {
  // A single quote cannot appear inside single quotes, so the quoting closes them, adds the quote
  // within double quotes and opens them again.
  EXPECT_EQ(FileExistsCommand("/data/it's here"), "test -e '/data/it'\"'\"'s here' && echo exists");
  // Inside single quotes the shell leaves $(...) as plain text and runs nothing.
  EXPECT_EQ(FileSizeCommand("/data/$(rm -rf x)"), "du -sb '/data/$(rm -rf x)' | cut -f1");
  // An empty path must still yield a word, or du would measure the current directory.
  EXPECT_EQ(FileSizeCommand(""), "du -sb '' | cut -f1");
}

TEST(SSHClientTest, FileSizeOutput) {
  struct Case {
    std::string output;
    int64_t want;
    const char* want_error;  // nullptr: parsed
  };
  // The fourth row is 2 to the power 40, beyond 32 bits. The last has 20 digits, while the largest
  // int64_t, 9223372036854775807, has 19.
  const Case cases[] = {
      {"12345\n", 12345, nullptr},
      {"  42  \n", 42, nullptr},
      {"0", 0, nullptr},
      {"1099511627776\n", int64_t{1} << 40, nullptr},
      {"77abc", 77, nullptr},
      {"", 0, "failed to parse file size from output \"\": unexpected EOF"},
      {"du: cannot access '/x': No such file or directory\n", 0,
       "failed to parse file size from output \"du: cannot access '/x': No such file or "
       "directory\\n\": expected integer"},
      {"99999999999999999999\n", 0,
       "failed to parse file size from output \"99999999999999999999\\n\": strconv.ParseInt: "
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SizeResult r = ParseFileSizeOutput(c.output);
    EXPECT_EQ(r.bytes, c.want) << c.output;
    if (c.want_error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.output;
    } else {
      ASSERT_FALSE(r.ok()) << c.output;
      EXPECT_EQ(r.status.error().message(), c.want_error);
      EXPECT_TRUE(r.status.error().Is(ErrorKind::kParse));
    }
  }
}

}  // namespace
}  // namespace dm
