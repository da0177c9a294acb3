#include "app/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

using Words = std::vector<std::string>;

TEST(TakeConfigPathTest, LeadingPairIsTakenOnce) {
  struct Case {
    std::string flag;  // what the option parser recorded for --config
    Words args;
    std::string want_path;
    Words want_args;
  };
  const std::vector<Case> cases = {
      {"", {"dm", "list"}, "configs/api/dev.yaml", {"dm", "list"}},
      {"c.yaml", {"dm", "--config", "c.yaml", "list", "x"}, "c.yaml", {"dm", "list", "x"}},
      {"c.yaml", {"dm", "--config", "c.yaml"}, "c.yaml", {"dm"}},
      // the last --config wins for the parser, the leading pair for the path
      {"b.yaml",
       {"dm", "--config", "a.yaml", "--config", "b.yaml", "list"},
       "a.yaml",
       {"dm", "--config", "b.yaml", "list"}},
      // other spellings stay in the list
      {"c.yaml", {"dm", "--config=c.yaml", "list"}, "c.yaml", {"dm", "--config=c.yaml", "list"}},
      {"c.yaml",
       {"dm", "-config", "c.yaml", "list"},
       "c.yaml",
       {"dm", "-config", "c.yaml", "list"}},
      {"c.yaml",
       {"dm", "--api-key", "k", "--config", "c.yaml", "list"},
       "c.yaml",
       {"dm", "--api-key", "k", "--config", "c.yaml", "list"}},
      // after the command word it is the command's
      {"",
       {"dm", "list", "--config", "x.yaml"},
       "configs/api/dev.yaml",
       {"dm", "list", "--config", "x.yaml"}},
      {"", {"dm", "--config"}, "configs/api/dev.yaml", {"dm", "--config"}},
  };
  for (const Case& c : cases) {
    Flags f;
    f.ConfigFile = c.flag;
    Words args = c.args;
    EXPECT_EQ(TakeConfigPath(f, args), c.want_path) << testing::PrintToString(c.args);
    EXPECT_EQ(args, c.want_args) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace dm
