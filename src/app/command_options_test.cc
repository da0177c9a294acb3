#include "app/command_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dm {
namespace {

using ::testing::ElementsAreArray;

// A command with names, one that ignores other words and one that refuses
// them.
const CommandSpec kNamed{"fetch", OtherWords::kNames, {"json"}};
const CommandSpec kUnnamed{"list", OtherWords::kIgnored, {"json", "dry-run"}};
const CommandSpec kStrict{"cleanup", OtherWords::kRefused, {"json", "dry-run"}};

TEST(CommandOptions, WordsSortIntoOptionsAndNamesOrAUsageError) {
  struct Case {
    const CommandSpec* spec;
    std::vector<std::string> words;
    std::vector<std::string> names;
    std::vector<std::string> options;
    std::string error;  // empty: parsed
  };
  const std::vector<Case> cases = {
      {&kNamed, {"job", "ds"}, {"job", "ds"}, {}, ""},
      // An option stands anywhere among the names.
      {&kNamed, {"--json", "job", "ds"}, {"job", "ds"}, {"json"}, ""},
      {&kNamed, {"job", "--json", "ds", "--json"}, {"job", "ds"}, {"json"}, ""},
      // A single dash makes a name; so does the lone dash.
      {&kNamed, {"job", "-rf", "-", "-json"}, {"job", "-rf", "-", "-json"}, {}, ""},
      // After "--" every word is a name, "--" and options included.
      {&kNamed, {"job", "--", "--json", "--", "--x"}, {"job", "--json", "--", "--x"}, {}, ""},
      {&kNamed, {"--json", "--"}, {}, {"json"}, ""},
      {&kNamed, {"job", "--dry-run", "ds"}, {}, {}, "Unknown option for fetch: --dry-run"},
      {&kNamed, {"job", "--json=1"}, {}, {}, "Unknown option for fetch: --json=1"},
      {&kNamed, {"job", "---json"}, {}, {}, "Unknown option for fetch: ---json"},
      {&kNamed, {"--JSON"}, {}, {}, "Unknown option for fetch: --JSON"},
      // A command that ignores other words ignores any word that is not
      // its option, dashes or not ("list --config x").
      {&kUnnamed, {"extra", "words"}, {"extra", "words"}, {}, ""},
      {&kUnnamed, {"--dry-run", "x", "--json"}, {"x"}, {"dry-run", "json"}, ""},
      {&kUnnamed, {"-json", "x", "-", "-n"}, {"-json", "x", "-", "-n"}, {}, ""},
      {&kUnnamed, {"--config", "x"}, {"--config", "x"}, {}, ""},
      {&kUnnamed, {"--", "-n", "--json"}, {"--", "-n"}, {"json"}, ""},
      // One that refuses them does nothing but say which word it refused.
      {&kStrict, {"--dry-run", "--json"}, {}, {"dry-run", "json"}, ""},
      {&kStrict, {"--"}, {}, {}, ""},
      {&kStrict, {"dry-run"}, {}, {}, "Unexpected word for cleanup: dry-run"},
      {&kStrict, {"--json", "now"}, {}, {}, "Unexpected word for cleanup: now"},
      {&kStrict, {"-n"}, {}, {}, "Unknown option for cleanup: -n"},
      {&kStrict, {"--force"}, {}, {}, "Unknown option for cleanup: --force"},
      {&kStrict, {"--", "--json"}, {}, {}, "Unknown option for cleanup: --json"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.spec->word) + " " + ::testing::PrintToString(c.words);
    Result<CommandWords> got = ParseCommandWords(*c.spec, c.words);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
    EXPECT_EQ(got->word, c.spec->word) << label;
    EXPECT_THAT(got->names, ElementsAreArray(c.names)) << label;
    EXPECT_THAT(got->options, ElementsAreArray(c.options)) << label;
    for (const std::string& o : c.options) EXPECT_TRUE(got->Has(o)) << label;
  }
}

TEST(CommandOptions, TheTableKnowsEveryCommandWordExactly) {
  for (const char* word : {"fetch", "list", "cleanup", "validate", "daemon"}) {
    const CommandSpec* spec = FindCommandSpec(word);
    ASSERT_NE(spec, nullptr) << word;
    EXPECT_EQ(spec->word, word);
  }
  EXPECT_TRUE(FindCommandSpec("fetch")->takes_names());
  EXPECT_TRUE(FindCommandSpec("validate")->takes_names());
  EXPECT_TRUE(FindCommandSpec("release")->takes_names());
  EXPECT_EQ(FindCommandSpec("list")->others, OtherWords::kIgnored);
  EXPECT_EQ(FindCommandSpec("daemon")->others, OtherWords::kIgnored);
  EXPECT_EQ(FindCommandSpec("cleanup")->others, OtherWords::kRefused);
  for (const char* word : {"Fetch", "help", "", "lists", "--json"}) {
    EXPECT_EQ(FindCommandSpec(word), nullptr) << word;
  }
}

}  // namespace
}  // namespace dm
