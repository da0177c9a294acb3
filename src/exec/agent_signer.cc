/*
 * Fetches the agent's first identity, then answers requests on one end of a socket pair from a
 * thread of its own. Connect makes the first exchange on the caller's thread before that thread
 * starts; from then on Serve alone talks to the agent until Close has joined it. Serve takes one
 * request at a time from serve_fd_, answers it from the stored identity or relays it over
 * agent_fd_, and writes the reply back.
 */
#include "exec/agent_signer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/plain_log.h"
#include "common/printf.h"

namespace dm {

namespace {

// Agent protocol message numbers.
constexpr uint8_t kFailure = 5;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint32_t kMaxMessage = 256 * 1024;

Error SysError(std::string_view what, int err) {
  return Error(Sprintf("%s: %s", what, std::strerror(err)), ErrorKind::kIO);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone away into an error return instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Reads exactly `n` bytes; false on end of stream or error.
Status ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("read", errno);
    }
    // The peer closed the stream; bytes already read are of no use, since callers need the full
    // count.
    if (r == 0) return Error("EOF", ErrorKind::kIO);
    got += static_cast<size_t>(r);
  }
  return OkStatus();
}

uint32_t GetU32(const char* p) {
  // Read as unsigned, or a byte above 0x7f would be sign-extended and spoil the sum. The order is
  // big-endian: 00 00 01 02 gives 258.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

Result<std::string> ReadMessage(int fd) {
  char len_buf[4];
  if (Status s = ReadFull(fd, len_buf, 4); !s.ok()) return s.error();
  uint32_t len = GetU32(len_buf);
  // Checked before the body is allocated, as the prefix could ask for nearly 4 GiB. Zero is
  // refused because callers read body[0] without looking at the size.
  if (len == 0 || len > kMaxMessage) return Error(Sprintf("bad agent message length %d", len));
  std::string body(len, '\0');
  if (Status s = ReadFull(fd, body.data(), len); !s.ok()) return s.error();
  return body;
}

Status WriteMessage(int fd, std::string_view body) {
  std::string msg;
  // A message is framed like a string, length first, so the one-byte identities request goes out
  // as 00 00 00 01 0b.
  PutString(msg, body);
  return WriteAll(fd, msg);
}

// Reads one length-prefixed string at `pos` of `body`.
bool TakeString(const std::string& body, size_t& pos, std::string& out) {
  // pos must not be past the end, or the subtraction wraps. Comparing what remains, rather than
  // pos + len, cannot overflow. On false, pos may already stand after the length.
  if (body.size() - pos < 4) return false;
  uint32_t len = GetU32(body.data() + pos);
  pos += 4;
  if (body.size() - pos < len) return false;
  out.assign(body, pos, len);
  pos += len;
  return true;
}

}  // namespace

Result<std::unique_ptr<AgentSigner>> AgentSigner::Connect() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == '\0') return Error("SSH_AUTH_SOCK not set");
  std::unique_ptr<AgentSigner> signer(new AgentSigner());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the closing NUL needs a place; a cut path would name
  // another socket.
  if (std::strlen(sock) >= sizeof addr.sun_path) {
    return Errorf("failed to connect to ssh-agent: %w",
                  Error(Sprintf("dial unix %s: socket path too long", sock)));
  }
  std::strncpy(addr.sun_path, sock, sizeof addr.sun_path - 1);
  signer->agent_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (signer->agent_fd_ < 0 ||
      ::connect(signer->agent_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Errorf("failed to connect to ssh-agent: %w",
                  SysError(Sprintf("dial unix %s: connect", sock), errno));
  }

  // The identity list; the destructor closes the connection on failure.
  Status sent =
      WriteMessage(signer->agent_fd_, std::string(1, static_cast<char>(kRequestIdentities)));
  if (!sent.ok()) return Errorf("failed to get signers from ssh-agent: %w", sent.error());
  auto reply = ReadMessage(signer->agent_fd_);
  if (!reply.ok()) return Errorf("failed to get signers from ssh-agent: %w", reply.error());
  const std::string& body = *reply;
  // Five bytes are the type and the 32-bit count, which GetU32 reads next.
  if (static_cast<uint8_t>(body[0]) != kIdentitiesAnswer || body.size() < 5) {
    return Errorf("failed to get signers from ssh-agent: %w",
                  Error(Sprintf("unexpected agent reply type %d",
                                static_cast<int>(static_cast<uint8_t>(body[0])))));
  }
  uint32_t count = GetU32(body.data() + 1);
  if (count == 0) return Error("no signers available in ssh-agent");
  size_t pos = 5;
  // Identities are stored as blob then comment. Only the first pair is read, whatever the count
  // says.
  if (!TakeString(body, pos, signer->blob_) || !TakeString(body, pos, signer->comment_)) {
    return Errorf("failed to get signers from ssh-agent: %w",
                  Error("malformed agent identities answer"));
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Errorf("failed to get signers from ssh-agent: %w", SysError("socketpair", errno));
  }
  signer->serve_fd_ = pair[0];
  signer->client_fd_ = pair[1];
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the thread
  // before the fields go. blob_ and comment_ are set before the start and not changed later, so
  // Serve reads them without a lock.
  signer->thread_ = std::thread([s = signer.get()] { s->Serve(); });
  return signer;
}

void AgentSigner::Serve() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask is per thread, so the rest of the program keeps its own SIGPIPE handling.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  for (;;) {
    auto request = ReadMessage(serve_fd_);
    if (!request.ok()) return;
    std::string reply;
    if (static_cast<uint8_t>((*request)[0]) == kRequestIdentities) {
      reply += static_cast<char>(kIdentitiesAnswer);
      PutU32(reply, 1);
      PutString(reply, blob_);
      PutString(reply, comment_);
    } else {
      Status forwarded = WriteMessage(agent_fd_, *request);
      auto answer =
          forwarded.ok() ? ReadMessage(agent_fd_) : Result<std::string>(forwarded.error());
      if (answer.ok()) {
        reply = std::move(*answer);
      } else {
        // When the agent cannot be reached, the client still gets a failure reply instead of
        // waiting, and the loop goes on.
        reply = std::string(1, static_cast<char>(kFailure));
      }
    }
    if (!WriteMessage(serve_fd_, reply).ok()) return;
  }
}

int AgentSigner::TakeClientSocket() {
  int fd = client_fd_;
  // With -1 left here, Close does not close a descriptor the caller now owns.
  client_fd_ = -1;
  return fd;
}

void AgentSigner::Close() {
  if (closed_) return;
  closed_ = true;
  // The shutdown wakes a thread waiting in recv on this socket. The descriptor is closed only
  // after the join, so its number cannot be reused while Serve still reads from it.
  if (serve_fd_ >= 0) ::shutdown(serve_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (serve_fd_ >= 0) ::close(serve_fd_);
  if (client_fd_ >= 0) ::close(client_fd_);
  serve_fd_ = client_fd_ = -1;
  if (agent_fd_ >= 0 && ::close(agent_fd_) != 0) {
    PlainLogf("warning: failed to close ssh-agent connection: %v",
              Error(Sprintf("close: %s", std::strerror(errno))));
  }
  agent_fd_ = -1;
}

AgentSigner::~AgentSigner() { Close(); }

}  // namespace dm
