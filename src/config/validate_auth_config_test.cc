/*
 * Checks ValidateAuthConfig by the exact message it returns, with an empty string standing for
 * success. Configurations are built in memory by two small helpers, so a case shows only what sets
 * it apart. The environment variables the check reads are set before each call, since it reads
 * them afresh every time. One test covers the entry rules outside production, one the production
 * rules and their order, and one the warning written to stderr.
 */
#include "config/validate_auth_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/scoped_env_for_test.h"

namespace dm {
namespace {

// Passes as it is, with the right length and only lower-case hexadecimal digits; the failing cases
// change one property of it or replace it.
const std::string kHash(64, 'a');

std::string Message(const Status& s) { return s.ok() ? "" : s.error().message(); }

// Entries are assigned by name, so a name given twice would keep only its last entry.
AuthConfig WithUsers(bool enabled, std::vector<std::pair<std::string, APIKeyEntry>> users) {
  AuthConfig a;
  a.enabled = enabled;
  for (auto& [name, e] : users) a.api_keys[name] = e;
  return a;
}

APIKeyEntry Entry(std::string hash, bool admin = false) {
  APIKeyEntry e;
  e.hash = std::move(hash);
  e.admin = admin;
  return e;
}

TEST(ValidateAuthConfigTest, EntriesAreCheckedInEveryEnvironment) {
  struct Case {
    std::string name;
    AuthConfig auth;
    std::string want;
  };
  // One letter changes and the length stays 64, so the format check passes and the character check
  // is the one that reports.
  std::string upper = kHash;
  upper[10] = 'A';
  const std::vector<Case> cases = {
      {"no section", AuthConfig{}, ""},
      {"good entry", WithUsers(true, {{"alice", Entry(kHash)}}), ""},
      {"digits and a-f",
       WithUsers(false, {{"bob", Entry("0123456789abcdef" + std::string(48, 'f'))}}), ""},
      {"empty user, disabled", WithUsers(false, {{"", Entry(kHash)}}),
       "empty username not allowed"},
      {"empty hash", WithUsers(false, {{"alice", Entry("")}}), "user alice has empty API key hash"},
      {"short hash", WithUsers(true, {{"alice", Entry(std::string(63, 'a'))}}),
       "user alice has invalid API key hash format"},
      {"trailing space", WithUsers(true, {{"alice", Entry(kHash + " ")}}),
       "user alice has invalid API key hash format"},
      {"upper case", WithUsers(true, {{"alice", Entry(upper)}}),
       "user alice has invalid API key hash characters"},
      {"not hex", WithUsers(true, {{"alice", Entry(std::string(63, 'a') + "g")}}),
       "user alice has invalid API key hash characters"},
  };
  // None of these values is exactly "prod", so the production rules stay off: "no section", with
  // no keys and no admin, has to pass under all four.
  for (std::optional<std::string> env :
       {std::optional<std::string>(), std::optional<std::string>("dev"),
        std::optional<std::string>("production"), std::optional<std::string>("PROD")}) {
    ScopedEnv scoped;
    scoped.Set("SKIFFLE_ENV", env);
    for (const Case& c : cases) {
      EXPECT_EQ(Message(ValidateAuthConfig(c.auth)), c.want)
          << c.name << " with SKIFFLE_ENV=" << env.value_or("<unset>");
    }
  }
}

TEST(ValidateAuthConfigTest, ProductionRules) {
  ScopedEnv scoped;
  scoped.Set("SKIFFLE_ENV", "prod");
  // Cleared so that a value inherited from the shell running the tests cannot bring the warning
  // into these cases.
  scoped.Unset("SKIFFLE_ALLOW_INSECURE_AUTH");
  struct Case {
    std::string name;
    AuthConfig auth;
    std::string want;
  };
  // The rows follow the order of the checks, each failing one getting past the rules before its
  // own. "disabled" has a good admin key, so only the enabled flag can fail it.
  const std::vector<Case> cases = {
      {"disabled", WithUsers(false, {{"alice", Entry(kHash, true)}}),
       "authentication must be enabled in production environment"},
      {"no keys", WithUsers(true, {}), "at least one API key must be configured in production"},
      {"no admin", WithUsers(true, {{"alice", Entry(kHash)}, {"bob", Entry(kHash)}}),
       "at least one admin user must be configured in production"},
      // Production rules come before the entry checks.
      {"no admin, bad entry", WithUsers(true, {{"alice", Entry("x")}}),
       "at least one admin user must be configured in production"},
      {"admin, bad entry", WithUsers(true, {{"alice", Entry(kHash, true)}, {"bob", Entry("x")}}),
       "user bob has invalid API key hash format"},
      {"good", WithUsers(true, {{"alice", Entry(kHash, true)}, {"bob", Entry(kHash)}}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(ValidateAuthConfig(c.auth)), c.want) << c.name;
}

TEST(ValidateAuthConfigTest, InsecureFlagInProductionWarnsAndPasses) {
  ScopedEnv scoped;
  scoped.Set("SKIFFLE_ENV", "prod");
  AuthConfig good = WithUsers(true, {{"alice", Entry(kHash, true)}});
  // Only the exact text "1" turns the warning on; "true" and an empty value leave it off. The flag
  // never changes the result, which is success each time.
  for (const char* value : {"1", "true", ""}) {
    scoped.Set("SKIFFLE_ALLOW_INSECURE_AUTH", value);
    // Reading the captured text also ends the capture, so every round has to start a new one
    // before the call.
    testing::internal::CaptureStderr();
    Status s = ValidateAuthConfig(good);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.ok());
    // Searched for rather than compared whole, so text before the message is allowed, but the line
    // break must follow it directly.
    bool warned = err.find(
                      "WARNING: SKIFFLE_ALLOW_INSECURE_AUTH is enabled in production - "
                      "this is insecure\n") != std::string::npos;
    EXPECT_EQ(warned, std::string(value) == "1") << value << ": " << err;
  }
  // Outside production the flag is not even looked at, so here stderr must be completely empty.
  scoped.Set("SKIFFLE_ENV", "dev");
  scoped.Set("SKIFFLE_ALLOW_INSECURE_AUTH", "1");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ValidateAuthConfig(good).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace dm
