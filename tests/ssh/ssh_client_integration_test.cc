// SSHClient against a real OpenSSH server on 127.0.0.1 (tests/sshd_fixture).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/shell_quote.h"
#include "config/scoped_env_for_test.h"
#include "exec/capped_output.h"
#include "exec/local_executor.h"
#include "exec/ssh_client.h"
#include "sshd_fixture.h"

namespace dm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Logins go to the non-root test user when it can be used: its shell reads
// no start-up files, so commands do not depend on root's dot files.
SshdOptions DefaultLogin() {
  // Without a usable test user the login stays whatever SshdOptions has by default, so most tests
  // still run; only SshCancelTest skips.
  SshdOptions opts;
  if (TestUserUnavailableReason().empty()) opts.user = TestUserName();
  return opts;
}

// Reports a failed start as a test failure and returns null. ASSERT macros cannot be used in a
// function that returns a value, so callers have to check the pointer.
std::unique_ptr<SshdServer> MustStart(SshdOptions options = DefaultLogin()) {
  auto server = SshdServer::Start(std::move(options));
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return nullptr;
  }
  return std::move(*server);
}

Result<std::unique_ptr<Executor>> Connect(const SshdServer& s, const std::string& key,
                                          const std::string& known_hosts) {
  return NewSSHClient("127.0.0.1", s.user(), key, s.port(), known_hosts);
}

// Uses the key and host entry that the server is expected to accept. Like MustStart, it records
// the failure and returns null.
std::unique_ptr<Executor> MustConnect(const SshdServer& s) {
  auto client = Connect(s, s.ed25519_key(), s.known_hosts());
  if (!client.ok()) {
    ADD_FAILURE() << client.error().message();
    return nullptr;
  }
  return std::move(*client);
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

std::string ErrorText(const Status& s) { return s.ok() ? "(no error)" : s.error().message(); }

// One root server and one client for the cases that need nothing special.
class SshClientTest : public ::testing::Test {
 protected:
  // The statics are plain pointers released from their owners, so TearDownTestSuite has to delete
  // them. If the server did not start, client_ stays null and SetUp skips the tests.
  static void SetUpTestSuite() {
    server_ = MustStart().release();
    if (server_ != nullptr) client_ = MustConnect(*server_).release();
  }
  static void TearDownTestSuite() {
    // The client is closed and deleted while its server is still up.
    if (client_ != nullptr) (void)client_->Close();
    delete client_;
    delete server_;
    client_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override {
    if (client_ == nullptr) GTEST_SKIP() << "no server";
  }

  static SshdServer* server_;
  static Executor* client_;
};
SshdServer* SshClientTest::server_ = nullptr;
Executor* SshClientTest::client_ = nullptr;

TEST_F(SshClientTest, OutputAndExitStatus) {
  struct Case {
    const char* command;
    const char* want_output;
    const char* want_error;  // nullptr: success
  };
  // Standard error is expected in the same output text as standard output, and output written
  // before a failing exit is kept. Status 143 is 128 plus 15, the number of SIGTERM.
  const Case cases[] = {
      {"echo hello", "hello\n", nullptr},
      {"echo to-stderr >&2", "to-stderr\n", nullptr},
      {"echo partial; exit 3", "partial\n", "Process exited with status 3"},
      {"echo oops >&2; exit 3", "oops\n", "Process exited with status 3"},
      {"kill -TERM $$", "", "Process exited with status 143 from signal TERM"},
      {"cat", "", nullptr},  // standard input is empty
      {"printf '  spaced  \\n\\n'", "  spaced  \n\n", nullptr},
  };
  EXPECT_FALSE(client_->IsLocal());
  EXPECT_EQ(client_->host(), "127.0.0.1");
  for (const auto& c : cases) {
    CommandResult r = client_->Exec(c.command);
    EXPECT_EQ(r.output, c.want_output) << c.command;
    if (c.want_error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.command << ": " << ErrorText(r.status);
    } else {
      EXPECT_EQ(ErrorText(r.status), c.want_error) << c.command;
    }
  }
}

TEST_F(SshClientTest, HostilePathsAreTestedExactly) {
  // The server runs on this machine, so local files are the remote's files.
  LocalExecutor local;
  // mkdtemp replaces the X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "dm-ssh-paths-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  // mkdtemp creates the directory with mode 0700. Widening it to 0755 lets the login user, who may
  // not be the one running the test, reach the files.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Names that a shell would split, expand or run if a path reached it unquoted: "$(touch pwned)"
  // would create a file, and "semi;colon && echo x" would become several commands.
  const std::string names[] = {"with space", "it's", "$(touch pwned)",       "`touch pwned`",
                               "new\nline",  "-n",   "semi;colon && echo x", "tab\there"};
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    // The content is the name itself, so one string checks both size and content: "it's" must
    // measure 4 bytes and print as "it's".
    WriteText(path, name);
    EXPECT_TRUE(client_->FileExists(path)) << name;
    // One extra letter must make the path missing, which shows that the test is for the exact name
    // and not for a prefix.
    EXPECT_FALSE(client_->FileExists(path + "x")) << name;
    SizeResult size = client_->GetFileSize(path);
    EXPECT_TRUE(size.ok()) << name << ": " << ErrorText(size.status);
    EXPECT_EQ(size.bytes, static_cast<int64_t>(name.size())) << name;
    CommandResult r = client_->Exec("cat -- " + shellQuote(path));
    EXPECT_EQ(r.output, name);
  }
  EXPECT_FALSE(fs::exists(dir + "/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));

  // A tree: du's apparent size matches the local walk entry for entry.
  fs::create_directories(dir + "/tree/a b/c");
  // The contents add up to 1000 + 20000 + 1 = 21001 bytes. Directories can add sizes of their own
  // that depend on the file system, so the two results are compared with each other and not with a
  // constant.
  WriteText(dir + "/tree/one", std::string(1000, 'x'));
  WriteText(dir + "/tree/a b/two", std::string(20000, 'y'));
  WriteText(dir + "/tree/a b/c/three", "z");
  SizeResult remote = client_->GetFileSize(dir + "/tree");
  SizeResult walked = local.GetFileSize(dir + "/tree");
  ASSERT_TRUE(remote.ok()) << ErrorText(remote.status);
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(remote.bytes, walked.bytes);
  fs::remove_all(dir);
}

TEST_F(SshClientTest, SizeOfAMissingPathIsTheParseErrorWithDusComplaint) {
  SizeResult r = client_->GetFileSize("/nonexistent/dm path");
  EXPECT_EQ(r.bytes, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kParse));
  // The complaint from du arrives as output and is quoted in the parse error, with its line break
  // escaped. The space in the path shows that du received it as one argument.
  EXPECT_EQ(r.status.error().message(),
            "failed to parse file size from output \"du: cannot access '/nonexistent/dm path': No "
            "such file or directory\\n\": expected integer");
  EXPECT_FALSE(client_->FileExists("/nonexistent/dm path"));
}

TEST_F(SshClientTest, ConcurrentCommandsFromSeveralThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  // The worker threads only count mismatches; the expectation is checked once, after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread 3 in round 7 sends "3-7", so output that strayed from one command into another
        // would show up as a wrong word.
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        CommandResult r = client_->Exec("echo " + word + "; echo " + word + " >&2");
        if (!r.ok() || r.output != word + "\n" + word + "\n") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);

  // Channels run side by side: eight one-second commands take far less
  // than eight seconds.
  auto start = Clock::now();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (!client_->Exec("sleep 1").ok()) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // One after the other the sleeps would need at least 8 s. The limit of 6 s rules that out and
  // still leaves a loaded machine plenty of room over the ideal 1 s.
  EXPECT_LT(Clock::now() - start, seconds(6));
}

TEST_F(SshClientTest, HugeOutputIsCappedWithHeadAndTail) {
  // Writes 4 + 50000000 + 4 = 50000008 bytes, with distinct words at both ends so that the kept
  // head and tail can be recognised.
  const char* command = "printf HEAD; head -c 50000000 /dev/zero | tr '\\0' a; printf TAIL";
  ExecOptions small;
  small.output_cap = 1 << 20;
  CommandResult r = client_->ExecContext(Context::Background(), command, small);
  ASSERT_TRUE(r.ok()) << ErrorText(r.status);
  // The cap is 1048576 bytes, so each half keeps 524288: the 4-letter word and 524284 times "a".
  // The marker between them accounts for the other 50000008 - 1048576 = 48951432 bytes, and its
  // own length comes on top of the cap.
  const size_t half = small.output_cap / 2;
  std::string want = "HEAD" + std::string(half - 4, 'a') +
                     OmittedOutputMarker(50000008 - small.output_cap) + std::string(half - 4, 'a') +
                     "TAIL";
  // Comparing the sizes first gives a readable failure. The full comparison uses EXPECT_TRUE so
  // that a mismatch does not print a megabyte of text.
  EXPECT_EQ(r.output.size(), want.size());
  EXPECT_TRUE(r.output == want);

  // Under the default cap the same kind of output comes back whole.
  r = client_->Exec("head -c 3000000 /dev/zero | tr '\\0' b");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.output == std::string(3000000, 'b'));
}

TEST_F(SshClientTest, LongCommandIsNotCutByTheConnectLimit) {
  // 11 s is just over the 10 s limit that TcpConnectIsLimitedToTenSeconds checks, so a limit that
  // stayed in force after connecting would cut this command short.
  CommandResult r = client_->Exec("sleep 11; echo finished");
  EXPECT_TRUE(r.ok()) << ErrorText(r.status);
  EXPECT_EQ(r.output, "finished\n");
}

TEST_F(SshClientTest, KeysAndKnownHostsForms) {
  struct Case {
    const char* name;
    std::string key;
    std::string known_hosts;
  };
  const Case cases[] = {
      {"ed25519, plain entry", server_->ed25519_key(), server_->known_hosts()},
      {"RSA in PEM format", server_->rsa_pem_key(), server_->known_hosts()},
      {"hashed entry", server_->ed25519_key(), server_->hashed_known_hosts()},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection, since the key and the host entry matter only while
    // connecting.
    auto client = Connect(*server_, c.key, c.known_hosts);
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().message();
    CommandResult r = (*client)->Exec("echo ok");
    EXPECT_EQ(r.output, "ok\n") << c.name;
    EXPECT_TRUE((*client)->Close().ok());
  }
}

TEST_F(SshClientTest, DefaultKnownHostsIsInTheHomeDirectory) {
  std::string tmpl = (fs::temp_directory_path() / "dm-ssh-home-XXXXXX").string();
  std::string home = ::mkdtemp(tmpl.data());
  ScopedEnv env;
  env.Set("HOME", home);
  // The key is found through "~" as well.
  fs::copy_file(server_->ed25519_key(), home + "/id");
  // An empty known_hosts argument selects the default file under HOME. The first attempt must fail
  // because that file does not exist yet.
  auto client = Connect(*server_, "~/id", "");
  ASSERT_FALSE(client.ok());
  const std::string file = home + "/.ssh/known_hosts";
  // The expected text holds a command the user can run as it stands, with this server's port and
  // the quoted path filled in.
  EXPECT_EQ(client.error().message(),
            "failed to load known_hosts " + file + ": open " + file +
                ": No such file or directory (check the host's key fingerprint, then add it "
                "with: ssh-keyscan -p " +
                std::to_string(server_->port()) + " '127.0.0.1' >> " + shellQuote(file) + ")");
  fs::create_directories(home + "/.ssh");
  // The hashed form is used here, so the default file is shown to accept hashed entries too.
  fs::copy_file(server_->hashed_known_hosts(), home + "/.ssh/known_hosts");
  client = Connect(*server_, "~/id", "");
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ((*client)->Exec("echo home").output, "home\n");
  fs::remove_all(home);
}

TEST_F(SshClientTest, CloseEndsTheClient) {
  // Uses a client of its own, because closing the shared one would break the tests that run after
  // this one.
  auto client = MustConnect(*server_);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Close().ok());
  CommandResult r = client->Exec("echo late");
  EXPECT_EQ(ErrorText(r.status), "create session: ssh: connection closed");
  // "/" exists, so false here means only that the question could not be asked. A caller cannot
  // tell the two apart from FileExists.
  EXPECT_FALSE(client->FileExists("/"));
  // The second Close reports an error; closing twice is not silently accepted.
  EXPECT_FALSE(client->Close().ok());
}

// A listening socket that is never served: a connection attempt would show
// up in its backlog.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept in WasDialled returns at once when nobody has connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port is left at 0, so the kernel picks a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The kernel completes a TCP handshake without the program calling accept, so even a brief dial
  // leaves an entry in the queue. The call takes that entry out, so a second call would not report
  // the same connection again.
  bool WasDialled() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_;
  int port_;
};

TEST_F(SshClientTest, BadKnownHostsFilesFailBeforeAnyDial) {
  std::string dir = server_->dir();
  // Only two fields: the key type is there but the key itself is missing.
  WriteText(dir + "/kh_garbage", "127.0.0.1 ssh-ed25519\n");
  fs::create_directories(dir + "/kh_dir");
  struct Case {
    std::string path;
    std::string want;
  };
  // Stands where the server would be. Its port goes into the client's arguments, so a dial made
  // before the file was checked would be noticed.
  Listener listener;
  const Case cases[] = {
      {dir + "/kh_missing", "failed to load known_hosts " + dir + "/kh_missing: open " + dir +
                                "/kh_missing: No such file or directory (check the host's key "
                                "fingerprint, then add it with: ssh-keyscan -p " +
                                std::to_string(listener.port()) + " '127.0.0.1' >> " +
                                shellQuote(dir + "/kh_missing") + ")"},
      {dir + "/kh_garbage", "failed to load known_hosts " + dir +
                                "/kh_garbage: line 1: missing host pattern, key type or key"},
      {dir + "/kh_dir",
       "failed to load known_hosts " + dir + "/kh_dir: read " + dir + "/kh_dir: Is a directory"},
  };
  for (const auto& c : cases) {
    auto client =
        NewSSHClient("127.0.0.1", server_->user(), server_->ed25519_key(), listener.port(), c.path);
    ASSERT_FALSE(client.ok()) << c.path;
    EXPECT_EQ(client.error().message(), c.want);
  }
  EXPECT_FALSE(listener.WasDialled());
}

TEST_F(SshClientTest, UnknownOrChangedHostKeysAreRefused) {
  std::string dir = server_->dir();
  std::string other_key;
  {
    // Another server's host key stands in for a changed key.
    auto other = MustStart();
    ASSERT_NE(other, nullptr);
    // Only the key text is needed, so the second server can stop at the end of this block.
    other_key = other->host_public_key();
  }
  std::string port = std::to_string(server_->port());
  WriteText(dir + "/kh_other_host",
            "[127.0.0.2]:" + port + " " + server_->host_public_key() + "\n");
  WriteText(dir + "/kh_port_22", "127.0.0.1 " + server_->host_public_key() + "\n");
  // Right host and port but a different key. This is the one case reported as a mismatch; in the
  // other three no entry applies, so the key is unknown.
  WriteText(dir + "/kh_changed", "[127.0.0.1]:" + port + " " + other_key + "\n");
  WriteText(dir + "/kh_empty", "");
  struct Case {
    const char* file;
    const char* want;
  };
  // Counts successful public key logins in the server's log. The server is shared with other
  // tests, whose logins are in there as well, so only the difference between two counts means
  // anything.
  auto accepted = [&] {
    std::string log = server_->log();
    int n = 0;
    for (size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const int accepted_before = accepted();
  const Case cases[] = {
      {"kh_other_host", "SSH connection failed: ssh: handshake failed: knownhosts: key is unknown"},
      {"kh_port_22", "SSH connection failed: ssh: handshake failed: knownhosts: key is unknown"},
      {"kh_empty", "SSH connection failed: ssh: handshake failed: knownhosts: key is unknown"},
      {"kh_changed", "SSH connection failed: ssh: handshake failed: knownhosts: key mismatch"},
  };
  for (const auto& c : cases) {
    auto client = Connect(*server_, server_->ed25519_key(), dir + "/" + c.file);
    ASSERT_FALSE(client.ok()) << c.file;
    EXPECT_EQ(client.error().message(), c.want) << c.file;
  }
  // The host key is checked before the user key is offered.
  EXPECT_EQ(accepted(), accepted_before);
}

TEST_F(SshClientTest, DialAndAuthenticationFailures) {
  Listener closed_port;  // bound but about to be closed: nothing listens there
  int port = closed_port.port();
  { Listener gone = std::move(closed_port); }
  auto refused = NewSSHClient("127.0.0.1", server_->user(), server_->ed25519_key(), port,
                              server_->known_hosts());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "SSH connection failed: dial tcp 127.0.0.1:" +
                                           std::to_string(port) + ": connect: Connection refused");

  // The host entry is valid here, so the handshake gets past the host check and the refusal can
  // come only from the user key.
  auto unauthorized = Connect(*server_, server_->unauthorized_key(), server_->known_hosts());
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().message(),
            "SSH connection failed: ssh: handshake failed: ssh: unable to authenticate, attempted "
            "methods [publickey], no supported methods remain");
}

TEST_F(SshClientTest, TcpConnectIsLimitedToTenSeconds) {
  // A listener whose accept queue is full drops further connection
  // requests, so a connect to it hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  // On Linux a backlog of 0 still admits one waiting connection, so four attempts are more than
  // enough to fill the queue. They are non-blocking because the surplus ones would otherwise hang
  // right here.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Gives the filler connections time to settle in the queue before the measured attempt begins.
  std::this_thread::sleep_for(milliseconds(200));
  int port = ntohs(addr.sin_port);

  auto start = Clock::now();
  auto client = NewSSHClient("127.0.0.1", server_->user(), server_->ed25519_key(), port,
                             server_->known_hosts());
  auto took = Clock::now() - start;
  // The sockets are closed before the first ASSERT, which would leave the function and leak them.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "SSH connection failed: dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_TRUE(client.error().Is(ErrorKind::kTimeout));
  // The lower bound is 100 ms under the limit to allow for timer rounding. The upper one only has
  // to show that the client's limit ended the attempt, not the much longer retries of the system.
  EXPECT_GE(took, milliseconds(9900));
  EXPECT_LT(took, seconds(30));
}

TEST_F(SshClientTest, EncryptedKeyWithoutAgent) {
  std::string dir = server_->dir();
  // Runs for the whole test but is never given a key, so the last case reaches a working agent
  // that has nothing to offer.
  auto empty_agent = SshAgent::Start(dir);
  ASSERT_TRUE(empty_agent.ok()) << empty_agent.error().message();
  struct Case {
    const char* name;
    // nullopt and "" are separate cases: the variable is absent in one and present without a value
    // in the other.
    std::optional<std::string> auth_sock;
  };
  const Case cases[] = {
      {"SSH_AUTH_SOCK unset", std::nullopt},
      {"SSH_AUTH_SOCK empty", ""},
      {"no agent at the socket", dir + "/no-such-agent.sock"},
      {"agent without keys", (*empty_agent)->socket_path()},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("SSH_AUTH_SOCK", c.auth_sock);
    // Four agent situations with two encrypted key formats make eight attempts, all with the same
    // message.
    for (const std::string& key : {server_->encrypted_key(), server_->encrypted_pem_key()}) {
      auto client = Connect(*server_, key, server_->known_hosts());
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.error().message(),
                "SSH key is passphrase protected and ssh-agent unavailable: ssh: this private key "
                "is passphrase protected (no passphrase given)")
          << c.name << " " << key;
      // The cause carries the original key error without the added text about the agent, so code
      // can inspect it separately.
      ASSERT_NE(client.error().cause(), nullptr);
      EXPECT_EQ(client.error().cause()->message(),
                "ssh: this private key is passphrase protected (no passphrase given)");
    }
  }
}

TEST_F(SshClientTest, AgentOffersOnlyItsFirstIdentity) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // in the agent's order
    bool want_ok;
  };
  // The second case is the telling one: the agent does hold the accepted key, but behind another,
  // and the login must still fail.
  const Case cases[] = {
      {"authorized key first", {server_->ed25519_key(), server_->unauthorized_key()}, true},
      {"authorized key second", {server_->unauthorized_key(), server_->ed25519_key()}, false},
      {"RSA key first", {server_->rsa_pem_key(), server_->unauthorized_key()}, true},
  };
  for (const auto& c : cases) {
    // A fresh agent for each case, so that it holds exactly these keys in exactly this order.
    auto agent = SshAgent::Start(server_->dir());
    ASSERT_TRUE(agent.ok()) << agent.error().message();
    for (const auto& k : c.keys) ASSERT_TRUE((*agent)->Add(k).ok()) << k;
    ScopedEnv env;
    env.Set("SSH_AUTH_SOCK", (*agent)->socket_path());
    // The key file is encrypted and no passphrase is given, which is what makes the client turn to
    // the agent.
    auto client = Connect(*server_, server_->encrypted_key(), server_->known_hosts());
    EXPECT_EQ(client.ok(), c.want_ok)
        << c.name << ": " << (client.ok() ? "" : client.error().message());
    if (!client.ok()) {
      EXPECT_EQ(client.error().message(),
                "SSH connection failed: ssh: handshake failed: ssh: unable to authenticate, "
                "attempted methods [publickey], no supported methods remain");
      continue;
    }
    // Signing happened during the connection; the agent may go now.
    agent->reset();
    EXPECT_EQ((*client)->Exec("echo via agent").output, "via agent\n") << c.name;
  }
}

TEST(SshHostKeyTest, AlgorithmPreference) {
  SshdOptions opts = DefaultLogin();
  opts.host_key_types = {"ed25519", "rsa"};
  // The "kex: host key algorithm" lines searched for below are written only at debug level.
  opts.extra_config = {"LogLevel DEBUG1"};
  auto server = MustStart(opts);
  ASSERT_NE(server, nullptr);
  std::string port = std::to_string(server->port());
  // The public keys are taken in the order of host_key_types; the ASSERT below confirms it for the
  // RSA key.
  std::string ed25519 = server->host_public_keys()[0];
  std::string rsa = server->host_public_keys()[1];
  ASSERT_EQ(rsa.rfind("ssh-rsa ", 0), 0u);
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* want_algorithm;
  };
  // The server offers both kinds. With both known, RSA comes first in the
  // preference list (the server does not offer SHA-1 "ssh-rsa"). libssh puts
  // the algorithms that known_hosts has a key for in front, so a host known
  // only by its ed25519 key is reached with that key, not refused.
  const Case cases[] = {
      {"both known", {ed25519, rsa}, "rsa-sha2-256"},
      {"only RSA known", {rsa}, "rsa-sha2-256"},
      {"only ed25519 known", {ed25519}, "ssh-ed25519"},
  };
  for (const auto& c : cases) {
    std::string known;
    for (const auto& k : c.keys) known += "[127.0.0.1]:" + port + " " + k + "\n";
    WriteText(server->dir() + "/kh_case", known);
    // The log grows from case to case. Cutting it at its earlier length keeps a line from a
    // previous connection from satisfying this check.
    size_t log_before = server->log().size();
    auto client = Connect(*server, server->ed25519_key(), server->dir() + "/kh_case");
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().message();
    EXPECT_EQ((*client)->Exec("true").status.ok(), true);
    std::string log = server->log().substr(log_before);
    EXPECT_NE(log.find(std::string("kex: host key algorithm: ") + c.want_algorithm),
              std::string::npos)
        << c.name << "\n"
        << log;
  }
}

// A file a remote command creates once it has got where the test needs it
// (its traps set, its first output written, its children started), so the
// test ends the command only then. In a directory of its own that every
// account may write to. A background child marks the point itself: until
// it has started its own program, it may still hold the shell's trap.
class Reached {
 public:
  // If mkdtemp fails, dir_ stays empty and the destructor removes nothing. The directory is opened
  // to everyone because the command may run under another account than the test.
  Reached() {
    std::string tmpl = (fs::temp_directory_path() / "dm-reached-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      dir_ = tmpl;
      fs::permissions(dir_, fs::perms::all);
    }
  }
  ~Reached() {
    // The error_code form of remove_all reports trouble without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // The command that marks the point.
  std::string Mark() const { return "touch " + shellQuote(dir_ + "/reached"); }
  // True once the mark is there (at most 60 s).
  bool Wait() const {
    // Bounded, so a command that never gets to its mark makes the test fail instead of hanging.
    // The 5 ms step keeps the delay small next to the times measured afterwards.
    const auto deadline = Clock::now() + seconds(60);
    while (Clock::now() < deadline) {
      if (fs::exists(dir_ + "/reached")) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

 private:
  std::string dir_;
};

// Cancellation needs a non-root login: OpenSSH delivers no signals to root
// sessions.
class SshCancelTest : public ::testing::Test {
 protected:
  // Each test gets its own server and client, so a paused or disturbed connection cannot affect
  // the next one.
  void SetUp() override {
    std::string reason = TestUserUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SshdOptions opts;
    opts.user = TestUserName();
    server_ = MustStart(opts);
    ASSERT_NE(server_, nullptr);
    client_ = MustConnect(*server_);
    ASSERT_NE(client_, nullptr);
  }

  // Declared before the client, so it is destroyed after it and the client never outlives its
  // server.
  std::unique_ptr<SshdServer> server_;
  std::unique_ptr<Executor> client_;
};

TEST_F(SshCancelTest, CommandThatStopsOnTermReturnsItsOutput) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Reached reached;
  Clock::time_point cancelled_at;
  // Cancelling needs a second thread because ExecContext blocks this one. The copy `c` is there
  // because before C++20 a lambda cannot capture a structured binding by name.
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(reached.Wait());
    cancelled_at = Clock::now();
    c();
  });
  // The sleep runs in the background under `wait`, because a shell runs a trap only after its
  // foreground command ends, whereas `wait` is interrupted at once. The trap's exit status 7 does
  // not show in the result: the cancellation is reported instead, with the output collected up to
  // the end.
  CommandResult r =
      client_->ExecContext(ctx, "trap 'echo got-term; exit 7' TERM; echo started; sh -c " +
                                    shellQuote(reached.Mark() + "; exec sleep 30") + " & wait");
  auto ended = Clock::now();
  // cancelled_at is written by the other thread, so it may be read only after this join.
  canceller.join();
  auto took = ended - cancelled_at;
  EXPECT_EQ(r.output, "started\ngot-term\n");
  EXPECT_EQ(ErrorText(r.status),
            "command cancelled: context canceled (output: started\ngot-term\n)");
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kCancelled));
  // Ended by the signal, well before the forced close after 5 s.
  EXPECT_LT(took, seconds(5));

  // The connection is still good.
  EXPECT_EQ(client_->Exec("echo next").output, "next\n");
}

TEST_F(SshCancelTest, CommandThatIgnoresTermIsForceClosed) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Reached reached;
  Clock::time_point start;
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(reached.Wait());
    start = Clock::now();
    c();
  });
  // An ignored signal stays ignored in the programs a shell starts, so neither the shell nor its
  // sleep reacts to TERM and only the forced close can end the call.
  CommandResult r =
      client_->ExecContext(ctx, "trap '' TERM; echo started; " + reached.Mark() + "; sleep 30");
  auto ended = Clock::now();
  canceller.join();
  auto took = ended - start;
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(ErrorText(r.status),
            "command cancelled and force closed: context canceled (output: started\n)");
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kCancelled));
  EXPECT_GE(took, milliseconds(4900)) << "the forced close comes 5 s after the signal";
  // The forced close must end only that one command's channel, so the same client has to work
  // again straight away.
  EXPECT_EQ(client_->Exec("echo next").output, "next\n");
}

TEST_F(SshCancelTest, UnresponsiveServerDoesNotHoldTheCallerPastTheForcedClose) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Reached reached;
  Clock::time_point start;
  // The pause comes before the cancellation, so the signal request is already met with silence.
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(reached.Wait());
    // Nothing on the server side answers the signal or the close.
    server_->PauseConnections();
    start = Clock::now();
    c();
  });
  // Nothing is trapped here: this command would stop on TERM if the signal were delivered. That
  // separates it from the test above, where the command itself refuses to stop.
  CommandResult r = client_->ExecContext(ctx, "echo started; " + reached.Mark() + "; sleep 30");
  auto ended = Clock::now();
  canceller.join();
  auto took = ended - start;
  // Has to come before the next command, which needs a server that answers.
  server_->ResumeConnections();
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(ErrorText(r.status),
            "command cancelled and force closed: context canceled (output: started\n)");
  EXPECT_GE(took, milliseconds(4900)) << "the forced close comes 5 s after the signal";
  EXPECT_LT(took, seconds(15)) << "the caller is not held past the forced close";
  // Once the server answers again, so does the client.
  EXPECT_EQ(client_->Exec("echo next").output, "next\n");
}

TEST(SshConnectionLossTest, KilledServerFailsRunningAndLaterCommands) {
  // Has its own server because killing the shared one would take the other tests down with it.
  auto server = MustStart();
  ASSERT_NE(server, nullptr);
  auto client = MustConnect(*server);
  ASSERT_NE(client, nullptr);
  Reached reached;
  Clock::time_point start;
  // The server is killed only once the command has written its mark, so "started" has been printed
  // and the loss hits a running command.
  std::thread killer([&] {
    EXPECT_TRUE(reached.Wait());
    start = Clock::now();
    server->Kill();
  });
  CommandResult r = client->Exec("echo started; " + reached.Mark() + "; sleep 30");
  auto ended = Clock::now();
  killer.join();
  auto took = ended - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().Is(ErrorKind::kIO)) << ErrorText(r.status);
  // rfind with position 0 tests for a prefix. The rest of the message names the cause of the loss,
  // which is left open here.
  EXPECT_EQ(ErrorText(r.status).rfind("ssh: connection lost: ", 0), 0u) << ErrorText(r.status);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, seconds(10));

  // A later command fails while opening its session, so the same loss is reported behind "create
  // session: ".
  r = client->Exec("echo again");
  EXPECT_EQ(ErrorText(r.status).rfind("create session: ssh: connection lost: ", 0), 0u)
      << ErrorText(r.status);
  // "/" certainly exists, so the failure comes from the lost connection. The size must then be 0
  // and not a leftover value.
  SizeResult size = client->GetFileSize("/");
  EXPECT_FALSE(size.ok());
  EXPECT_EQ(size.bytes, 0);
  // Closing after a loss succeeds, unlike the second Close in CloseEndsTheClient, so clean-up code
  // need not treat a dead connection as an error.
  EXPECT_TRUE(client->Close().ok());
}

}  // namespace
}  // namespace dm
