/*
 * Exercises hashing, both lookups, permission merging and the masked view. Fixed digests pin
 * HashAPIKey first, and the later tests then use it to build their stored hashes. The two lookups
 * get similarly damaged entries, which shows where they differ: the full-key lookup wants the
 * exact lower-case text, while the prefix lookup trims white space and accepts either case. Role
 * results depend on a permission manager passed in explicitly, so the process-wide one plays no
 * part.
 */
#include "auth/api_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dm {
namespace {

using ::testing::ElementsAre;

// The raw bytes of a hex text (test input is well formed).
std::string Unhex(std::string_view hex) {
  std::string out;
  // Two digits make one byte, "ba" giving 186. A lone last digit would be dropped without an
  // error.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsDefaultUser(const User& u) {
  // The permission map must be absent, not merely empty; that sets this user apart from one made
  // by BuildUser, whose map is present even with nothing in it.
  return u.name == "default" && u.admin && u.roles.empty() && !u.permissions.has_value();
}

// The expected digests are written out, since tests that compute both sides with HashAPIKey would
// still pass if the algorithm changed. The key with a zero byte is built with an explicit length
// of 3, as a plain literal would end at "a".
TEST(HashAPIKeyTest, KnownDigests) {
  struct Case {
    std::string key;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // No trimming or normalisation.
      {" abc", "d92b1cb3a32147b86a4db0647e4bf6eda6cf160fd3b2da264c5b088c9f9ccbfa"},
      {"abc\n", "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {"ключ", "1de36a32af798da0c1ac9297603a320ed8fe567cf21c9177112a4ce914ebb8be"},
  };
  for (const Case& c : cases) EXPECT_EQ(HashAPIKey(c.key), c.want) << c.key;
}

class APIKeyTest : public ::testing::Test {
 protected:
  // Built-in role table in use.
  const PermissionManager builtin_;
};

// The configuration stays at its default, with authentication off. The argument "short" has 5
// bytes and would fail the length check, so its success shows that the switch is looked at first.
// Being an administrator grants nothing through HasPermission when there is no map.
TEST_F(APIKeyTest, DisabledAcceptsAnyKeyAsTheDefaultUser) {
  AuthConfig cfg;
  cfg.api_keys["alice"] = APIKeyEntry{HashAPIKey("k"), false, {}, {}};
  for (const char* key : {"", "k", "anything"}) {
    auto u = ValidateAPIKey(cfg, key, builtin_);
    ASSERT_TRUE(u.ok()) << key;
    EXPECT_TRUE(IsDefaultUser(*u)) << key;
    EXPECT_FALSE(u->HasPermission("jobs:read"));
  }
  auto h = ValidateAPIKeyHash(cfg, "short", builtin_);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(IsDefaultUser(*h));
  EXPECT_TRUE(IsDefaultUser(DefaultUser()));
}

// Carol and dave present the right key and are still refused, because the stored text is compared
// as it stands: dave's has 65 characters against the computed 64. Erin's empty hash cannot match
// either, since even an empty key hashes to 64 digits.
TEST_F(APIKeyTest, ValidateAPIKeyMatchesStoredHashExactly) {
  AuthConfig cfg;
  cfg.enabled = true;
  cfg.api_keys["alice"] = APIKeyEntry{HashAPIKey("alice-key"), true, {}, {}};
  cfg.api_keys["bob"] = APIKeyEntry{HashAPIKey("bob-key"), false, {"viewer"}, {}};
  cfg.api_keys["carol"] = APIKeyEntry{Upper(HashAPIKey("carol-key")), false, {}, {}};
  cfg.api_keys["dave"] = APIKeyEntry{HashAPIKey("dave-key") + " ", false, {}, {}};
  cfg.api_keys["erin"] = APIKeyEntry{"", false, {}, {}};

  struct Case {
    std::string key;
    const char* want_user;  // nullptr: rejected
  };
  const Case cases[] = {
      {"alice-key", "alice"},
      {"bob-key", "bob"},
      {"carol-key", nullptr},  // stored in upper case
      {"dave-key", nullptr},   // stored with a trailing blank
      {"", nullptr},           // matches no entry, not even the empty hash
      {"alice-key ", nullptr},
      {"Alice-key", nullptr},
      {HashAPIKey("alice-key"), nullptr},  // the digest is not the key
  };
  for (const Case& c : cases) {
    auto u = ValidateAPIKey(cfg, c.key, builtin_);
    if (c.want_user == nullptr) {
      ASSERT_FALSE(u.ok()) << c.key;
      EXPECT_EQ(u.error().message(), "invalid API key");
    } else {
      ASSERT_TRUE(u.ok()) << c.key << ": " << u.error().message();
      EXPECT_EQ(u->name, c.want_user);
    }
  }
}

// In the first case the role data_scientist would grant jobs:create, but the entry already holds
// false for it and keeps that, while the role's other four names are added. With two roles the
// result is the union of their names. A role missing from the table adds nothing and is no error.
TEST_F(APIKeyTest, BuildUserMergesEntryRolesAndAdmin) {
  struct Case {
    const char* what;
    APIKeyEntry entry;
    PermissionMap want;
  };
  const Case cases[] = {
      {"explicit false wins over a role",
       {"", false, {"data_scientist"}, {{"jobs:create", false}}},
       {{"jobs:create", false},
        {"jobs:read", true},
        {"jobs:update", true},
        {"data:read", true},
        {"models:read", true}}},
      {"admin star overrides explicit false", {"", true, {}, {{"*", false}}}, {{"*", true}}},
      {"admin keeps its other values",
       {"", true, {"viewer"}, {{"data:read", false}}},
       {{"*", true},
        {"data:read", false},
        {"jobs:read", true},
        {"models:read", true},
        {"metrics:read", true}}},
      {"roles merge",
       {"", false, {"viewer", "data_engineer"}, {}},
       {{"jobs:read", true},
        {"data:read", true},
        {"models:read", true},
        {"metrics:read", true},
        {"data:create", true},
        {"data:update", true},
        {"data:delete", true}}},
      {"unknown role and no values", {"", false, {"nobody"}, {}}, {}},
  };
  for (const Case& c : cases) {
    User u = BuildUser("bob", c.entry, builtin_);
    EXPECT_EQ(u.name, "bob") << c.what;
    EXPECT_EQ(u.admin, c.entry.admin) << c.what;
    EXPECT_EQ(u.roles, c.entry.roles) << c.what;
    // Checked before the dereference below, and also for the unknown role, where the map has to
    // exist though it is empty.
    ASSERT_TRUE(u.permissions.has_value()) << c.what;
    EXPECT_EQ(*u.permissions, c.want) << c.what;
  }

  // The data scientist of the first case is denied what it refused.
  User ds = BuildUser("ds", cases[0].entry, builtin_);
  // The stored false has to count as a denial, not just as a name being present.
  EXPECT_FALSE(ds.HasPermission("jobs:create"));
  EXPECT_TRUE(ds.HasPermission("jobs:read"));
}

// A loaded file replaces the built-in table instead of extending it. Here viewer yields
// custom:read alone, and the role "admin", which the file does not define, adds nothing. The role
// name also does not set the entry's admin flag, so no star appears.
TEST_F(APIKeyTest, BuildUserUsesALoadedFileOnly) {
  // mkdtemp writes the final name over the X characters, so the template must be a modifiable
  // string, and it holds the real path afterwards.
  std::string tmpl = ::testing::TempDir() + "/dm_apikey_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/permissions.yaml";
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // the manager reads it.
  std::ofstream(path) << "roles:\n  viewer:\n    permissions: [custom:read]\n";
  auto m = NewPermissionManager(path);
  // Removing the directory before BuildUser runs shows that the manager answers from what it
  // loaded. It also comes before the assertion, so a failed load leaves nothing behind.
  std::filesystem::remove_all(tmpl);
  ASSERT_TRUE(m.ok()) << m.error().message();

  User u = BuildUser("bob", APIKeyEntry{"", false, {"viewer", "admin"}, {}}, **m);
  EXPECT_EQ(*u.permissions, (PermissionMap{{"custom:read", true}}));
  EXPECT_FALSE(u.HasPermission("jobs:read"));
}

// Each entry damages or decorates its hash in one way, and the cases then present the correct
// prefix for it. A refusal therefore comes from the stored text, not from a wrong key.
TEST_F(APIKeyTest, ValidateAPIKeyHash) {
  const std::string alice = HashAPIKey("alice-key");
  const std::string bob = HashAPIKey("bob-key");
  const std::string carol = HashAPIKey("carol-key");
  const std::string dave = HashAPIKey("dave-key");
  AuthConfig cfg;
  cfg.enabled = true;
  cfg.api_keys["alice"] = APIKeyEntry{alice, true, {}, {}};
  cfg.api_keys["bob"] = APIKeyEntry{" \t" + Upper(bob) + "\n", false, {"viewer"}, {}};
  cfg.api_keys["carol"] = APIKeyEntry{carol.substr(0, 62), false, {}, {}};  // 31 bytes
  // The length is right at 64 characters, but the last one is not a hex digit, so decoding fails
  // even though the first 16 bytes are intact.
  cfg.api_keys["dave"] = APIKeyEntry{dave.substr(0, 63) + "g", false, {}, {}};
  cfg.api_keys["empty"] = APIKeyEntry{"   ", false, {}, {}};
  // White space beyond ASCII: NBSP and NEL before, ideographic space and
  // the line separator after.
  const std::string erin = HashAPIKey("erin-key");
  cfg.api_keys["erin"] =
      APIKeyEntry{"\xC2\xA0\xC2\x85" + erin + "\xE3\x80\x80\xE2\x80\xA8", false, {}, {}};
  // A zero-width space is not white space: the entry does not decode.
  const std::string frank = HashAPIKey("frank-key");
  cfg.api_keys["frank"] = APIKeyEntry{"\xE2\x80\x8B" + frank, false, {}, {}};

  struct Case {
    std::string arg;
    const char* want_user;  // nullptr: "invalid api key"
  };
  const Case cases[] = {
      {Unhex(alice).substr(0, 16), "alice"},
      {Unhex(bob).substr(0, 16), "bob"},  // trimmed, upper-case hex
      {Unhex(erin).substr(0, 16), "erin"},
      {Unhex(frank).substr(0, 16), nullptr},
      {Unhex(carol).substr(0, 16), nullptr},
      {Unhex(dave).substr(0, 16), nullptr},
      {Unhex(alice).substr(16, 16), nullptr},  // second half
      {std::string(16, '\0'), nullptr},
  };
  for (const Case& c : cases) {
    auto u = ValidateAPIKeyHash(cfg, c.arg, builtin_);
    if (c.want_user == nullptr) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message(), "invalid api key");
    } else {
      ASSERT_TRUE(u.ok()) << u.error().message();
      EXPECT_EQ(u->name, c.want_user);
    }
  }

  // A match by prefix must carry the roles too: metrics:read reaches bob only through viewer.
  auto bob_user = ValidateAPIKeyHash(cfg, Unhex(bob).substr(0, 16), builtin_);
  ASSERT_TRUE(bob_user.ok());
  EXPECT_TRUE(bob_user->HasPermission("metrics:read"));

  // The lengths sit on both sides of the required 16, plus empty and the full 32-byte digest,
  // which is refused although its first half would match.
  for (size_t len : {0, 15, 17, 32}) {
    auto u = ValidateAPIKeyHash(cfg, Unhex(alice).substr(0, len), builtin_);
    ASSERT_FALSE(u.ok()) << len;
    EXPECT_EQ(u.error().message(), "invalid api key hash length: " + std::to_string(len));
  }
}

TEST(SanitizeConfigTest, MasksEveryHash) {
  AuthConfig cfg;
  cfg.enabled = true;
  cfg.api_keys["alice"] = APIKeyEntry{HashAPIKey("a"), true, {"viewer"}, {{"x", true}}};
  cfg.api_keys["bob"] = APIKeyEntry{"", false, {}, {}};
  const std::string got = SanitizeConfig(cfg).dump();
  // Bob has no hash and shows the same mask as alice. Her role and permission are set so that
  // their absence from the output means something.
  EXPECT_EQ(got, R"({"enabled":true,"users":{"alice":{"admin":true,"hash":"********..."},)"
                 R"("bob":{"admin":false,"hash":"********..."}}})");
  EXPECT_EQ(got.find(HashAPIKey("a")), std::string::npos);

  // With no entries, "users" must still be an object and not null.
  EXPECT_EQ(SanitizeConfig(AuthConfig{}).dump(), R"({"enabled":false,"users":{}})");
}

}  // namespace
}  // namespace dm
