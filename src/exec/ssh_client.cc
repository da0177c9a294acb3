/*
 * Opens an authenticated SSH session and wraps it as an Executor, or hands back a local one.
 * NewSSHClient goes step by step: read the key, parse it or turn to the agent, check the
 * known_hosts file, then let Connect dial, shake hands, verify the host and authenticate. A
 * failing step ends the sequence, and the owning pointers release key and session on the way out.
 * On success the session passes to an SshConnection, which runs the later commands. File queries
 * are shell command lines whose text output is read back.
 */
#include "exec/ssh_client.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/path.h"
#include "common/printf.h"
#include "common/secure_file.h"
#include "common/shell_quote.h"
#include "common/sigpipe_block.h"
#include "config/expand_path.h"
#include "exec/agent_signer.h"
#include "exec/known_hosts.h"
#include "exec/local_executor.h"
#include "exec/ssh_connection.h"

namespace dm {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Covers the early returns in Connect. Once NewSSHClient has released the session to SshConnection
// this no longer runs, and SshConnection::Close makes the same two calls.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionDeleter>;

// Called by libssh exactly when the key is encrypted and no passphrase was
// given; refusing keeps OpenSSL from prompting on the terminal.
int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  // A negative return makes the import fail; the flag set above lets the caller tell this failure
  // from a malformed key.
  return -1;
}

struct ParsedKey {
  KeyPtr key;
  bool encrypted = false;
};

// The out-parameter exists because a failed Result carries only an error, while NewSSHClient must
// know whether the failure was due to encryption before it turns to the agent.
Result<ParsedKey> ParsePrivateKey(const std::string& bytes, bool* encrypted) {
  ssh_key key = nullptr;
  *encrypted = false;
  int rc = ssh_pki_import_privkey_base64(bytes.c_str(), nullptr, RefusePassphrase, encrypted, &key);
  if (rc == SSH_OK && key != nullptr) return ParsedKey{KeyPtr(key), false};
  if (key != nullptr) ssh_key_free(key);
  if (*encrypted) {
    return Error("ssh: this private key is passphrase protected (no passphrase given)",
                 ErrorKind::kParse);
  }
  // Without a PEM header line there is nothing to call malformed; an empty file ends here.
  if (bytes.find("-----BEGIN ") == std::string::npos) {
    return Error("ssh: no key found", ErrorKind::kParse);
  }
  return Error("ssh: malformed or unsupported private key", ErrorKind::kParse);
}

// Takes the error number as an argument, so the caller has to pick up errno before another call
// can overwrite it.
Error Sys(std::string_view prefix, int err) {
  return Error(Sprintf("%s: %s", prefix, std::strerror(err)),
               err == ETIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kIO);
}

// A connected TCP socket (non-blocking, no delay). `limit` bounds the
// connect attempts only.
Result<int> DialTCP(const std::string& host, int64_t port, Duration limit) {
  // On success the caller owns the returned descriptor; on failure none is left open. This text
  // serves the messages only, as the lookup gets host and port separately.
  std::string address = Sprintf("%s:%d", host, port);
  std::string prefix = "dial tcp " + address;
  if (port < 0 || port > 65535) {
    return Error(Sprintf("%s: address %d: invalid port", prefix, port), ErrorKind::kIO);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    return Error(Sprintf("%s: lookup %s: %s", prefix, host, ::gai_strerror(gai)), ErrorKind::kIO);
  }
  // The clock starts after the name lookup, so lookup time is not counted. The one deadline is
  // shared by all addresses, not renewed for each.
  SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  Error last(prefix + ": no address", ErrorKind::kIO);
  int connected = -1;
  // Tries the addresses in the order of the lookup and stops at the first that connects. If none
  // does, the error of the last one tried is returned.
  for (addrinfo* ai = list; ai != nullptr && connected < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Sys(prefix + ": socket", errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // A non-blocking connect normally reports EINPROGRESS and completes later, which shows as the
    // socket becoming writable.
    if (err == EINPROGRESS) {
      for (;;) {
        // The remainder is recomputed on each round, so interruptions do not extend the limit. The
        // cast cuts to whole milliseconds: with 0.9 ms left the count is 0 and the attempt has
        // timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the poll ran out of time; the check at the top of the loop then decides on
        // the timeout.
        if (n == 0) continue;
        socklen_t len = sizeof err;
        // Writable does not mean connected. SO_ERROR puts the real outcome into err, with 0 for
        // success; if poll or getsockopt itself fails, errno is used instead.
        if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connected = fd;
      break;
    }
    ::close(fd);
    // A timeout ends the walk, whereas other connect failures, such as a refused connection, move
    // on to the next address.
    if (err == ETIMEDOUT) {
      last = Error(prefix + ": i/o timeout", ErrorKind::kTimeout);
      break;
    }
    last = Sys(prefix + ": connect", err);
  }
  ::freeaddrinfo(list);
  if (connected < 0) return last;
  return connected;
}

// Waits until the session's socket has something for libssh to do.
void WaitSocket(ssh_session s) {
  // The wait lasts at most 50 ms and its result is ignored: callers repeat their libssh call after
  // it, which finds out what has changed.
  short events = POLLIN;
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
  pollfd p{ssh_get_fd(s), events, 0};
  ::poll(&p, 1, 50);
}

// The text belongs to the session and is replaced by later errors, so it is copied at once. The
// fallback covers a session that has recorded no text.
Error LibError(ssh_session s, std::string_view fallback) {
  const char* text = ssh_get_error(s);
  return Error(text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback),
               ErrorKind::kIO);
}

// The type behind value depends on the option: an int, a bool or a C string. The compiler cannot
// check this through the void pointer.
Status SetOption(ssh_session s, ssh_options_e option, const void* value, std::string_view name) {
  if (ssh_options_set(s, option, value) == SSH_OK) return OkStatus();
  return Errorf("ssh: option %s: %w", name, LibError(s, "rejected"));
}

// Dial, handshake, host-key check and authentication: the errors here are
// the causes of "SSH connection failed: %w".
Result<SessionPtr> Connect(const std::string& host, const std::string& user, int64_t port,
                           const std::string& known_hosts, ssh_key key, AgentSigner* agent) {
  SessionPtr session(ssh_new());
  if (!session) return Error("ssh: cannot allocate a session");
  ssh_session s = session.get();
  int port_int = static_cast<int>(port);
  int strict = 1;
  // Keeps libssh from reading the ssh config files, so the options below are not altered by them.
  bool process_config = false;
  int verbosity = SSH_LOG_NOLOG;
  // The initialisers run in order and are all evaluated, even after one has failed; the loop below
  // then reports the first failure. Both known_hosts options name the same file, so the
  // system-wide list is not consulted. An empty user leaves libssh its default, the local user
  // name.
  const Status options[] = {
      SetOption(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log verbosity"),
      SetOption(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config, "process config"),
      SetOption(s, SSH_OPTIONS_HOST, host.c_str(), "host"),
      SetOption(s, SSH_OPTIONS_PORT, &port_int, "port"),
      user.empty() ? OkStatus() : SetOption(s, SSH_OPTIONS_USER, user.c_str(), "user"),
      SetOption(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str(), "known_hosts"),
      SetOption(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known_hosts.c_str(), "global known_hosts"),
      SetOption(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict, "strict host key checking"),
      SetOption(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms, "host key algorithms"),
  };
  for (const Status& st : options) {
    if (!st.ok()) return st.error();
  }

  auto fd = DialTCP(host, port, kConnectLimit);
  if (!fd.ok()) return fd.error();
  socket_t sock = *fd;
  // Until the session has accepted the descriptor it still belongs to this function, which is why
  // the failure path closes it.
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    ::close(sock);
    return Errorf("ssh: option fd: %w", LibError(s, "rejected"));
  }
  // Non-blocking from here on: libssh's own time limits would otherwise
  // apply to the handshake and to every later read.
  ssh_set_blocking(s, 0);

  // In non-blocking mode ssh_connect returns SSH_AGAIN until the handshake is complete, so it is
  // called again after each wait.
  for (;;) {
    int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) return Errorf("ssh: handshake failed: %w", LibError(s, "error"));
    WaitSocket(s);
  }

  // Must come before authentication, so that no login is attempted with a host whose key was not
  // verified. A key of another type than the recorded one counts as a mismatch, not as an unknown
  // host.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Error("ssh: handshake failed: knownhosts: key mismatch");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Error("ssh: handshake failed: knownhosts: key is unknown");
    default:
      return Errorf("ssh: handshake failed: knownhosts: %w", LibError(s, "lookup failed"));
  }

  // With an agent the key argument is null, and signatures are requested over this socket instead.
  if (agent != nullptr && ssh_set_agent_socket(s, agent->TakeClientSocket()) != SSH_OK) {
    return Errorf("ssh: agent: %w", LibError(s, "cannot use the agent socket"));
  }
  int rc;
  // Each call resumes the same authentication attempt, so method and arguments must stay the same
  // until the result is no longer SSH_AUTH_AGAIN.
  for (;;) {
    rc =
        agent != nullptr ? ssh_userauth_agent(s, nullptr) : ssh_userauth_publickey(s, nullptr, key);
    if (rc != SSH_AUTH_AGAIN) break;
    WaitSocket(s);
  }
  if (rc == SSH_AUTH_ERROR) {
    return Errorf("ssh: handshake failed: %w", LibError(s, "authentication error"));
  }
  // Denied and partial authentication both end here, since no second method is tried.
  if (rc != SSH_AUTH_SUCCESS) {
    return Error(
        "ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], no "
        "supported methods remain");
  }
  return session;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string ExpandSSHPath(std::string_view path) {
  std::string expanded = ExpandPath(path);
  if (!expanded.empty() && expanded[0] == '~') {
    const char* home = std::getenv("HOME");
    expanded = JoinPath(home != nullptr ? home : "", expanded.substr(1));
  }
  return expanded;
}

Result<std::unique_ptr<Executor>> NewSSHClient(std::string host, std::string user,
                                               std::string keyPath, int64_t port,
                                               std::string knownHostsPath) {
  if (host.empty() || keyPath.empty()) {
    return std::unique_ptr<Executor>(std::make_unique<LocalExecutor>());
  }
  // Declared before the first network step and alive until the function returns, so it spans the
  // whole handshake.
  SigpipeBlock no_sigpipe;

  auto bytes = SecureFileRead(ExpandSSHPath(keyPath));
  if (!bytes.ok()) return Errorf("failed to read SSH key: %w", bytes.error());

  bool encrypted = false;
  auto parsed = ParsePrivateKey(*bytes, &encrypted);
  std::unique_ptr<AgentSigner> agent;
  if (!parsed.ok()) {
    // Only an encrypted key leads to the agent; a malformed one is an error even if an agent is
    // running. When the agent cannot be reached, the message wraps the key's error, not the
    // agent's.
    if (!encrypted) return Errorf("failed to parse SSH key: %w", parsed.error());
    auto signer = AgentSigner::Connect();
    if (!signer.ok()) {
      return Errorf("SSH key is passphrase protected and ssh-agent unavailable: %w",
                    parsed.error());
    }
    agent = std::move(*signer);
  }

  std::string known_hosts;
  if (knownHostsPath.empty()) {
    const char* home = std::getenv("HOME");
    known_hosts = JoinPath(home != nullptr ? home : "", ".ssh/known_hosts");
  } else {
    known_hosts = ExpandSSHPath(knownHostsPath);
  }
  if (Status s = CheckKnownHostsFile(known_hosts); !s.ok()) {
    // Only a missing file gets the hint below; other problems with the file are returned
    // unchanged.
    if (!s.error().Is(ErrorKind::kNotFound)) return s.error();
    // A first connection: say how to trust the host, key checked first.
    return Errorf(
        "%w (check the host's key fingerprint, then add it with: ssh-keyscan -p %d %s >> %s)",
        s.error(), port, shellQuote(host), shellQuote(known_hosts));
  }

  // Exactly one of key and agent is set here. Connect merely borrows both, and their owners live
  // until this function returns.
  auto session = Connect(host, user, port, known_hosts, parsed.ok() ? parsed->key.get() : nullptr,
                         agent.get());
  // Every signature is made during the attempt; the agent is done with.
  if (agent) agent->Close();
  if (!session.ok()) return Errorf("SSH connection failed: %w", session.error());

  auto connection = std::make_unique<SshConnection>(session->release());
  // Uses new because the constructor is private: this function is a friend, but std::make_unique
  // is not.
  return std::unique_ptr<Executor>(new SSHClient(std::move(host), std::move(connection)));
}

SSHClient::SSHClient(std::string host, std::unique_ptr<SshConnection> connection)
    : host_(std::move(host)), connection_(std::move(connection)) {}

SSHClient::~SSHClient() = default;

CommandResult SSHClient::ExecContext(const Context& ctx, std::string_view command,
                                     const ExecOptions& options) {
  return connection_->Run(ctx, command, options);
}

bool SSHClient::FileExists(std::string_view path) {
  CommandResult r = Exec(FileExistsCommand(path));
  // A missing path makes test exit non-zero, so ok() is already false. Searching for the word
  // instead of comparing tolerates other text in the combined output.
  return r.ok() && TrimSpace(r.output).find("exists") != std::string::npos;
}

SizeResult SSHClient::GetFileSize(std::string_view path) {
  CommandResult r = Exec(FileSizeCommand(path));
  if (!r.ok()) return {0, r.status};
  return ParseFileSizeOutput(r.output);
}

Status SSHClient::Close() { return connection_->Close(); }

std::string FileExistsCommand(std::string_view path) {
  return "test -e " + shellQuote(path) + " && echo exists";
}

std::string FileSizeCommand(std::string_view path) {
  // A pipeline reports the status of its last command, so a failing du can still look like
  // success. Its message then arrives as output and ParseFileSizeOutput rejects it.
  return "du -sb " + shellQuote(path) + " | cut -f1";
}

SizeResult ParseFileSizeOutput(const std::string& output) {
  std::string text = TrimSpace(output);
  // Rebuilds the cause with kind kParse, so every failure here has the same kind, and quotes the
  // untrimmed output.
  auto fail = [&](Error cause) {
    return SizeResult{0, Errorf("failed to parse file size from output %q: %w", output,
                                Error(cause.message(), ErrorKind::kParse))};
  };
  if (text.empty()) return fail(Error("unexpected EOF"));
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  size_t digits_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits_start) return fail(Error("expected integer"));
  // Only the leading number is converted and the rest is ignored: "77abc" gives 77.
  std::string token = text.substr(0, i);
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(token.c_str(), &end, 10);
  if (errno == ERANGE) {
    return fail(Error(Sprintf("strconv.ParseInt: parsing %q: value out of range", token)));
  }
  (void)negative;
  return SizeResult{static_cast<int64_t>(value), OkStatus()};
}

}  // namespace dm
