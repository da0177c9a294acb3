// Two fixture servers, an "ML server" whose rsync reaches a "NAS" with the
// NAS's own key and known_hosts, as the data manager's copy needs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/shell_quote.h"
#include "exec/ssh_client.h"
#include "sshd_fixture.h"

namespace dm {
namespace {

namespace fs = std::filesystem;

TEST(TwoServersTest, MlServerRsyncPullsFromTheNas) {
  SshdOptions nas_opts;
  SshdOptions ml_opts;
  if (TestUserUnavailableReason().empty()) ml_opts.user = TestUserName();
  auto nas = SshdServer::Start(nas_opts);
  ASSERT_TRUE(nas.ok()) << nas.error().message();
  if (!ml_opts.user.empty()) {
    ASSERT_TRUE((*nas)->ChownKeysTo(ml_opts.user).ok());
  }
  ml_opts.extra_config = {"SetEnv \"RSYNC_RSH=" + (*nas)->ssh_command() + "\""};
  auto ml = SshdServer::Start(ml_opts);
  ASSERT_TRUE(ml.ok()) << ml.error().message();
  ASSERT_NE((*nas)->port(), (*ml)->port());

  auto client = NewSSHClient("127.0.0.1", (*ml)->user(), (*ml)->ed25519_key(), (*ml)->port(),
                             (*ml)->known_hosts());
  ASSERT_TRUE(client.ok()) << client.error().message();

  // Source on the "NAS", destination for the "ML server": both on this
  // machine, under directories both accounts can reach.
  std::string src = (*nas)->dir() + "/dataset one";
  std::string dst = (*ml)->dir() + "/copy";
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/a.txt") << "alpha";
  std::ofstream(src + "/sub/b.txt") << "beta";
  fs::create_directories(dst);
  if (!ml_opts.user.empty()) {
    struct passwd* pw = ::getpwnam(ml_opts.user.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(dst.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  CommandResult r =
      (*client)->Exec("rsync -a " + shellQuote((*nas)->user() + "@127.0.0.1:" + src + "/") + " " +
                      shellQuote(dst + "/"));
  ASSERT_TRUE(r.ok()) << r.status.error().message() << "\n" << r.output;
  std::ifstream b(dst + "/sub/b.txt");
  std::string text((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "beta");
  EXPECT_TRUE(fs::exists(dst + "/a.txt"));
}

}  // namespace
}  // namespace dm
