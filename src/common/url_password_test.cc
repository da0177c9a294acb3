#include "common/url_password.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(HideURLPasswordTest, ThePasswordAndThePiecesAParserCutsItIntoAreHidden) {
  struct Case {
    const char* text;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"address redis://:s3cretpw@127.0.0.1:1/0: too many colons",
       "redis://:s3cretpw@127.0.0.1:1/0", "address redis://:***@127.0.0.1:1/0: too many colons"},
      {"redis://u:p:w@h:1 and again p:w", "redis://u:p:w@h:1", "redis://u:***@h:1 and again ***"},
      // An unescaped '/' or '?' makes a parser take the rest for the path
      // or the query, and its message may show either piece.
      {"invalid port \":s3cret\" after host; path /pw@h:1", "redis://:s3cret/pw@h:1",
       "invalid port \":***\" after host; path /***@h:1"},
      {"redis: unexpected option: rest@h", "redis://:pw?rest@h", "redis: unexpected option: ***@h"},
      {"an @ in the password: p@ss", "redis://:p@ss@h:1", "an @ in the password: ***"},
      // No password: nothing changes.
      {"redis://user@h:1", "redis://user@h:1", "redis://user@h:1"},
      {"localhost:6379", "localhost:6379", "localhost:6379"},
      // Without a scheme the user part starts the text.
      {"address u:pw@h:1: too many colons", "u:pw@h:1", "address u:***@h:1: too many colons"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideURLPassword(c.text, c.url), c.want) << c.url;

  Error e = HideURLPassword(Error("bad redis://:pw@h", ErrorKind::kParse), "redis://:pw@h");
  EXPECT_EQ(e.message(), "bad redis://:***@h");
  EXPECT_TRUE(e.Is(ErrorKind::kParse));
}

}  // namespace
}  // namespace dm
