/*
 * Runs the syntax check over a table of accepted and refused texts, then the file check on a path
 * that does not exist. Whole messages are compared, so a change of wording or line number fails
 * here, and the error kind must survive the wrapping.
 */
#include "exec/known_hosts.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

// "ssh-ed25519" key blobs as ssh-keygen writes them.
constexpr const char* kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

TEST(KnownHostsTest, Syntax) {
  struct Case {
    const char* name;
    std::string content;
    const char* want_error;  // nullptr: accepted
  };
  const std::string key = kKey;
  // Some texts end without a line break, so an unfinished last line must be read as well. "only a
  // host" puts a good line before the bad one to show that the number moves on to 2. "bad base64"
  // and "truncated key blob" fail at different checks but share one message.
  const Case cases[] = {
      {"empty file", "", nullptr},
      {"comments and blank lines", "# a comment\n\n   \n  # indented\n", nullptr},
      {"plain entry", "example.org ssh-ed25519 " + key + "\n", nullptr},
      {"several patterns and a comment",
       "a.example,b.example,10.0.0.1 ssh-ed25519 " + key + " me@x\n", nullptr},
      {"bracketed port", "[127.0.0.1]:2222 ssh-ed25519 " + key, nullptr},
      {"hashed entry",
       "|1|F1E1KeoE/eEWhi10WpGv4OdiO6Y=|3988QV0VE8wmZL7suNrYQLITLCg= ssh-ed25519 " + key, nullptr},
      {"markers",
       "@cert-authority *.example ssh-ed25519 " + key + "\n@revoked x ssh-ed25519 " + key, nullptr},
      {"key missing", "host ssh-ed25519\n", "line 1: missing host pattern, key type or key"},
      {"only a host", "ok ssh-ed25519 " + key + "\nhost\n",
       "line 2: missing host pattern, key type or key"},
      {"bad base64", "host ssh-ed25519 not*base64\n", "line 1: malformed key data"},
      {"truncated key blob", "host ssh-ed25519 AAAA/w==\n", "line 1: malformed key data"},
      {"bad hashed host", "|1|nothash ssh-ed25519 " + key,
       "line 1: malformed hashed host \"|1|nothash\""},
      {"unknown marker", "@trusted host ssh-ed25519 " + key, "line 1: unknown marker \"@trusted\""},
  };
  for (const auto& c : cases) {
    Status s = ParseKnownHosts(c.content);
    if (c.want_error == nullptr) {
      // The streamed part runs only when the expectation fails, so error() is not asked of an ok
      // status.
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    } else {
      // The lines below need an error, so a bad text that is accepted ends the test here and later
      // cases do not run.
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.want_error) << c.name;
      EXPECT_TRUE(s.error().Is(ErrorKind::kParse)) << c.name;
    }
  }
}

TEST(KnownHostsTest, MissingFileIsNamed) {
  Status s = CheckKnownHostsFile("/nonexistent/dir/known_hosts");
  ASSERT_FALSE(s.ok());
  // The path appears twice: once from the wrapper and once from the failed open that caused it.
  EXPECT_EQ(s.error().message(),
            "failed to load known_hosts /nonexistent/dir/known_hosts: open "
            "/nonexistent/dir/known_hosts: No such file or directory");
  EXPECT_TRUE(s.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace dm
