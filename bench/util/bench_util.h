// Small helpers shared by the benchmark programs: flags, timing, shell
// commands, and the login user of the fixture sshds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "exec/executor.h"
#include "sshd_fixture.h"

namespace dm {

// The value of "--name=value" among the arguments, or `def`.
std::string Flag(int argc, char** argv, const std::string& name, const std::string& def);

// The non-empty items of a comma-separated flag value, in order.
std::vector<std::string> SplitList(const std::string& list);

// The non-root test user when it can log in (root's shell start-up files
// may be slow), else root.
std::string LoginUser();

// Gives the tree under `root` to `user` (nothing for root).
void HandOver(const std::string& root, const std::string& user);

// Wall-clock seconds taken by `fn`.
double Seconds(const std::function<void()>& fn);

// Runs `command` with sh, its output discarded; complains on failure.
void Sh(const std::string& command);

// The ML side of a benchmark: with `ssh`, a client of a fresh sshd on
// loopback (kept in `*sshd`) logged into as LoginUser(); otherwise the
// local shell.
// `session_env` ("NAME=value") is set in the sessions of that sshd.
Result<std::unique_ptr<Executor>> MLSide(bool ssh, std::unique_ptr<SshdServer>* sshd,
                                         const std::vector<std::string>& session_env = {});

}  // namespace dm
