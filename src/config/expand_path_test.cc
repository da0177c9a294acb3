/*
 * Checks ExpandPath against tables of input and expected text, with the environment set through
 * ScopedEnv before each call because the function reads its variables from there. The cases follow
 * its two steps in order, substitution and then the tilde, and show that cleaning belongs to the
 * tilde step alone.
 */
#include "config/expand_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/scoped_env_for_test.h"

namespace dm {
namespace {

TEST(ExpandPathTest, EnvironmentAndTilde) {
  ScopedEnv env;
  env.Set("HOME", "/home/alice");
  env.Set("DM_ROOT", "/srv/data");
  env.Set("DM_EMPTY", "");
  env.Set("DM_UNSET", std::nullopt);
  // "1", "?" and "a b" are not names a shell would assign, but as variables they reveal which name
  // was looked up: "$1abc" gives "oneabc" only if the name stopped after "1".
  env.Set("1", "one");
  env.Set("?", "question");
  env.Set("a b", "spaced");
  // This value tests the order of the steps: "$DM_TILDE/x" first becomes "~/from-env/x", and only
  // then does its "~" become the home directory.
  env.Set("DM_TILDE", "~/from-env");

  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"relative//not/./cleaned/", "relative//not/./cleaned/"},
      {"$DM_ROOT/active", "/srv/data/active"},
      {"${DM_ROOT}/active", "/srv/data/active"},
      {"${DM_ROOT}x", "/srv/datax"},
      {"$DM_ROOTx", ""},  // the bare name is the longest run
      {"$DM_ROOT.x", "/srv/data.x"},
      {"$DM_UNSET/active", "/active"},
      {"$DM_EMPTY/active", "/active"},
      {"${a b}", "spaced"},
      {"$1abc", "oneabc"},  // a digit names one character
      {"${1}", "one"},
      {"$?x", "questionx"},
      {"$$", ""},  // "$" names the variable "$", normally unset
      {"a${}b", "ab"},
      {"a${DM_ROOT", "aDM_ROOT"},  // unclosed brace: "${" vanishes
      {"cost$", "cost$"},
      {"a$/b", "a$/b"},
      {"a$.b", "a$.b"},
      {"~", "/home/alice"},
      {"~/data", "/home/alice/data"},
      {"~data", "/home/alice/data"},
      {"~/a/../b//c/", "/home/alice/b/c"},
      {"~bob/x", "/home/alice/bob/x"},
      {"$DM_TILDE/x", "/home/alice/from-env/x"},  // tilde after expansion counts
      {"/a/~", "/a/~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandPath(c.in), c.want) << "input: " << c.in;
  }
}

TEST(ExpandPathTest, TildeStaysWithoutHome) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env;
    env.Set("HOME", home);
    env.Set("DM_ROOT", "/srv");
    EXPECT_EQ(ExpandPath("~/datasets"), "~/datasets");
    // Variables still expand without a home, and the double slashes stay because the skipped tilde
    // step is the one that cleans.
    EXPECT_EQ(ExpandPath("~/$DM_ROOT//x"), "~//srv//x");
  }
}

TEST(ExpandPathTest, HomeIsCleaned) {
  ScopedEnv env;
  env.Set("HOME", "/home/alice/");
  EXPECT_EQ(ExpandPath("~"), "/home/alice");
  // A relative HOME is joined as it stands, not made absolute.
  env.Set("HOME", "relhome");
  EXPECT_EQ(ExpandPath("~/x"), "relhome/x");
}

}  // namespace
}  // namespace dm
