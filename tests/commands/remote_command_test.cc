// The built data_manager with both hosts configured: an "ML server" and a
// "NAS", each a real sshd on 127.0.0.1 whose host keys the caller's own
// known_hosts lists; the ML server's rsync reaches the NAS with its own
// credentials. The manager is built over SSH before the command word is
// read, so a host out of reach fails every command line at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "command_env.h"
#include "sshd_fixture.h"

namespace dm::testing_commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RemoteCommandTest : public CommandEnv {
 protected:
  void SetUp() override {
    CommandEnv::SetUp();
    auto nas = SshdServer::Start();
    if (!nas.ok()) GTEST_SKIP() << "no sshd: " << nas.error().message();
    nas_ = std::move(*nas);
    SshdOptions ml_opts;
    ml_opts.extra_config = {"SetEnv \"RSYNC_RSH=" + nas_->ssh_command() + "\""};
    auto ml = SshdServer::Start(ml_opts);
    ASSERT_TRUE(ml.ok()) << ml.error().message();
    ml_ = std::move(*ml);

    fs::create_directories(Path(".ssh"));
    WriteFile(".ssh/known_hosts", ReadFile(ml_->known_hosts()) + ReadFile(nas_->known_hosts()));
    WriteFile("c.yaml", "ml_host: 127.0.0.1\nml_user: " + ml_->user() + "\nml_ssh_key: \"" +
                            ml_->ed25519_key() + "\"\nml_port: " + std::to_string(ml_->port()) +
                            "\nml_data_dir: \"" + Path(kMlDir) + "\"\nnas_host: 127.0.0.1\n" +
                            "nas_user: " + nas_->user() + "\nnas_ssh_key: \"" +
                            nas_->ed25519_key() + "\"\nnas_port: " + std::to_string(nas_->port()) +
                            "\nnas_data_dir: \"" + Path(kNasDir) + "\"\nredis_addr: \"" +
                            redis_->addr() + "\"\n");
  }

  std::unique_ptr<SshdServer> nas_;
  std::unique_ptr<SshdServer> ml_;
};

TEST_F(RemoteCommandTest, CommandsOverSshAndAnUnreachableHost) {
  MakeNasDataset("remote set", 1 << 20);

  RunResult r = Run({"--config", "c.yaml", "fetch", "job", "remote set"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(ReadFile(Path(std::string(kMlDir) + "/remote set/part-0")), std::string(1 << 20, 'x'));
  EXPECT_EQ(RecordsWith(Records(r.err), "transfer complete").size(), 1u) << Describe(r);

  r = Run({"--config", "c.yaml", "list"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, StartsWith("Datasets on ML server:\n======================\nremote set "))
      << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nTotal: 0.00 GB\n")) << r.out;

  r = Run({"--config", "c.yaml", "Help"});
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_THAT(PlainLines(r.err), ElementsAre("Unknown command: Help", "Did you mean help?"))
      << Describe(r);

  ml_->Kill();
  // "help" reaches no host.
  r = Run({"--config", "c.yaml", "help"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, StartsWith("Usage:\n")) << Describe(r);
  EXPECT_EQ(r.err, "");
  r = Run({"--config", "c.yaml", "Help"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = PlainLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << Describe(r);
  EXPECT_THAT(lines[0], StartsWith("Failed to create data manager: ML server connection failed: "));
}

}  // namespace
}  // namespace dm::testing_commands
