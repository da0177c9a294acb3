// AgentSigner is the SSH agent's first identity, made available to libssh.
// libssh's agent authentication tries every identity the agent lists, so
// the signer stands between them: it answers the identity list with the
// first identity only and passes every other request (the signatures) on
// to the real agent over the one connection it opened.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/result.h"

namespace dm {

class AgentSigner {
 public:
  // Connects to $SSH_AUTH_SOCK and takes the agent's first identity. Errors:
  // "SSH_AUTH_SOCK not set", "failed to connect to ssh-agent: %w", "failed
  // to get signers from ssh-agent: %w", "no signers available in ssh-agent".
  static Result<std::unique_ptr<AgentSigner>> Connect();
  ~AgentSigner();
  AgentSigner(const AgentSigner&) = delete;
  AgentSigner& operator=(const AgentSigner&) = delete;

  // The socket to hand to ssh_set_agent_socket, which takes ownership; -1
  // after the first call.
  int TakeClientSocket();
  // The first identity's public key blob (SSH wire format).
  const std::string& key_blob() const { return blob_; }

  // Stops answering and closes the agent connection; a failure to close it
  // is printed as a warning. Called by the destructor if not before.
  void Close();

 private:
  AgentSigner() = default;
  void Serve();

  int agent_fd_ = -1;   // the real agent
  int serve_fd_ = -1;   // our end of the pair
  int client_fd_ = -1;  // libssh's end until taken
  std::string blob_;
  std::string comment_;
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace dm
