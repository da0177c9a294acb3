// Which commands each role may run when authentication is on, from the
// built-in role table and from a permissions file: a refused command ends
// with "Permission denied: ..." and status 1 before anything is reached,
// an allowed one goes on to build the manager (here against a Redis port
// where nothing listens, which tells the two apart at once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "auth/api_key.h"
#include "command_env.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The command line of each command; the permission it needs.
struct Command {
  std::vector<std::string> words;
  std::string permission;
};
const std::vector<Command> kCommands = {
    {{"list"}, "data:read"},
    {{"validate", "ds"}, "data:read"},
    {{"fetch", "job", "ds"}, "data:create"},
    {{"cleanup"}, "data:delete"},
    {{"daemon"}, "data:delete"},
};

// One API-key entry per user: "<user>: {roles: [...]}" or an admin.
struct Account {
  std::string user;
  std::string yaml;  // the entry's lines after its hash
};
const std::vector<Account> kAccounts = {
    {"root", "      admin: true\n"},
    {"sci", "      roles: [data_scientist]\n"},
    {"eng", "      roles: [data_engineer]\n"},
    {"view", "      roles: [viewer]\n"},
    {"ops", "      roles: [operator]\n"},
    {"keeper", "      roles: [custodian]\n"},
    {"loader", "      roles: [loader]\n"},
    {"none", ""},
    // An explicit false in the entry wins over its role.
    {"eng-no-delete",
     "      roles: [data_engineer]\n      permissions: {\"data:delete\": false}\n"},
};

std::string KeyOf(const std::string& user) { return "key-of-" + user; }

class AuthorizationTest : public CommandEnv {
 protected:
  // Authentication on with every account; Redis at `redis_addr`.
  void WriteAuthConfig(const std::string& redis_addr) {
    std::string yaml = "auth:\n  enabled: true\n  api_keys:\n";
    for (const Account& a : kAccounts) {
      yaml += "    " + a.user + ":\n      hash: " + HashAPIKey(KeyOf(a.user)) + "\n" + a.yaml;
    }
    WriteConfig(yaml, redis_addr);
  }

  // Runs every command as every account and checks each outcome against
  // `allowed` (user -> the permissions it holds).
  void CheckTable(const std::map<std::string, std::set<std::string>>& allowed,
                  const std::string& source) {
    const ClosedPort closed;
    WriteAuthConfig(closed.addr());
    for (const Account& a : kAccounts) {
      for (const Command& c : kCommands) {
        const std::string label = source + ": " + a.user + " " + c.words[0];
        std::vector<std::string> args = {"--config", "c.yaml"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = Run(args, {{"SKIFFLE_API_KEY", KeyOf(a.user)}});
        EXPECT_EQ(r.status, 1) << label << Describe(r);
        EXPECT_EQ(r.out, "") << label;
        std::vector<std::string> lines = PlainLines(r.err);
        ASSERT_EQ(lines.size(), 2u) << label << Describe(r);
        EXPECT_THAT(lines[0], StartsWith("Data manager authenticated as user: " + a.user + " "))
            << label;
        const bool may = allowed.at(a.user).count(c.permission) != 0;
        if (may) {
          EXPECT_THAT(lines[1], StartsWith("Failed to create data manager: ")) << label;
        } else {
          EXPECT_EQ(lines[1], "Permission denied: user " + a.user + " lacks " + c.permission +
                                  " for " + c.words[0])
              << label;
        }
      }
    }
  }
};

const std::set<std::string> kAll = {"data:read", "data:create", "data:delete"};

TEST_F(AuthorizationTest, EachRoleAndCommandWithTheBuiltInTable) {
  CheckTable({{"root", kAll},
              {"sci", {"data:read"}},
              {"eng", kAll},
              {"view", {"data:read"}},
              {"ops", {}},
              {"keeper", {}},
              {"loader", {}},
              {"none", {}},
              {"eng-no-delete", {"data:read", "data:create"}}},
             "built-in table");
}

TEST_F(AuthorizationTest, EachRoleAndCommandWithAPermissionsFile) {
  // The file is the only source once loaded: roles it leaves out (here
  // data_engineer) grant nothing, and a held "data" grants every data:...
  WriteFile("configs/schema/permissions.yaml",
            "roles:\n"
            "  viewer: {description: reads, permissions: [\"data:read\", \"data:delete\"]}\n"
            "  data_scientist: {permissions: [\"jobs:read\"]}\n"
            "  custodian: {permissions: [\"data:delete\"]}\n"
            "  loader: {permissions: [data]}\n");
  CheckTable({{"root", kAll},
              {"sci", {}},
              {"eng", {}},
              {"view", {"data:read", "data:delete"}},
              {"ops", {}},
              {"keeper", {"data:delete"}},
              {"loader", kAll},
              {"none", {}},
              {"eng-no-delete", {}}},
             "permissions file");
}

TEST_F(AuthorizationTest, AViewerListsButMovesNothing) {
  WriteAuthConfig("");
  fs::create_directories(Path(std::string(kMlDir) + "/old"));
  auto set = redis_->RawCommand(
      {"SET", "ml:dataset:old",
       R"({"name":"old","size_bytes":1,"location":"ml","last_access":"2020-01-01T00:00:00Z"})"});
  ASSERT_TRUE(set.ok()) << set.error().message();
  MakeNasDataset("ds", 100);
  const Env viewer = {{"SKIFFLE_API_KEY", KeyOf("view")}};

  RunResult r = Run({"--config", "c.yaml", "list", "--json"}, viewer);
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, StartsWith("{\"datasets\":[{\"name\":\"old\"")) << Describe(r);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"cleanup"}, std::vector<std::string>{"fetch", "job", "ds"}}) {
    std::vector<std::string> args = {"--config", "c.yaml"};
    args.insert(args.end(), words.begin(), words.end());
    r = Run(args, viewer);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_THAT(Records(r.err), ::testing::IsEmpty()) << Describe(r);
  }
  EXPECT_TRUE(fs::is_directory(Path(std::string(kMlDir) + "/old")));
  EXPECT_FALSE(fs::exists(Path(std::string(kMlDir) + "/ds")));
  EXPECT_EQ(*redis_->RawCommand({"EXISTS", "ml:dataset:old"}), ":1");

  // With authentication off nothing is asked.
  WriteConfig();
  r = Run({"--config", "c.yaml", "cleanup"}, viewer);
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_FALSE(fs::exists(Path(std::string(kMlDir) + "/old")));
}

}  // namespace
}  // namespace dm::testing_commands
