// Round trips of trivial remote commands on one SSHClient connection,
// sequentially and from 8 threads, beside OpenSSH's own client reusing one
// multiplexed connection (ControlMaster) against the same fixture sshd.
//
//   ssh_bench [commands]     (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "exec/ssh_client.h"
#include "sshd_fixture.h"

namespace dm {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `n` commands split over `threads` threads; returns commands/s, or a
// negative number when one failed.
template <typename Fn>
double Measure(int n, int threads, Fn run_one) {
  // One failure count per thread: each worker writes only its own slot, so no lock is needed, and
  // the slots are read only after the joins.
  std::vector<std::thread> workers;
  std::vector<int> failures(threads, 0);
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it. `run_one` is shared by
    // reference, so it must allow calls from all the threads at once.
    workers.emplace_back([&, t] {
      // Strides deal the commands out without a shared counter: with n = 10 and 8 threads, threads
      // 0 and 1 run two commands each and the others one.
      for (int i = t; i < n; i += threads) {
        if (!run_one()) ++failures[t];
      }
    });
  }
  // The clock stops only after the slowest worker is done, so the time includes starting and
  // joining the threads.
  for (auto& w : workers) w.join();
  double secs = Seconds(Clock::now() - start);
  for (int f : failures) {
    // A failure doesn't cut the run short; it only voids the rate at the end.
    if (f != 0) return -1;
  }
  return n / secs;
}

int Main(int argc, char** argv) {
  // Text that isn't a number gives 0 here; nothing is then run, the rates come out as 0 and the
  // exit status is 1.
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  // The test user's shell reads no start-up files, so the figures measure
  // the clients rather than a login script.
  SshdOptions opts;
  if (TestUserUnavailableReason().empty()) opts.user = TestUserName();
  auto server = SshdServer::Start(opts);
  if (!server.ok()) {
    std::fprintf(stderr, "sshd: %s\n", server.error().message().c_str());
    return 1;
  }
  // `s` refers to the object held by `server`, which therefore has to stay in scope until the last
  // command.
  SshdServer& s = **server;
  auto client = NewSSHClient("127.0.0.1", s.user(), s.ed25519_key(), s.port(), s.known_hosts());
  if (!client.ok()) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    return 1;
  }
  Executor& ssh = **client;
  ssh.Exec("true");  // warm up

  std::string control = s.dir() + "/cm";
  // With ControlMaster=auto the first run opens the control socket and later runs reuse it.
  // ControlPersist keeps that master alive between runs, and BatchMode makes ssh fail rather than
  // prompt.
  std::vector<std::string> base = {"ssh",
                                   "-F",
                                   "/dev/null",
                                   "-i",
                                   s.ed25519_key(),
                                   "-p",
                                   std::to_string(s.port()),
                                   "-o",
                                   "UserKnownHostsFile=" + s.known_hosts(),
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "ControlMaster=auto",
                                   "-o",
                                   "ControlPath=" + control,
                                   "-o",
                                   "ControlPersist=60",
                                   s.user() + "@127.0.0.1",
                                   "true"};
  // Done before any timing, so that connecting and authenticating stay out of the OpenSSH figures.
  if (!RunProgram(base).ok()) {  // starts the master
    std::fprintf(stderr, "ssh ControlMaster did not connect\n");
    return 1;
  }

  std::printf("%d commands of `true` as %s on one connection (commands/s, higher is better)\n", n,
              s.user().c_str());
  std::printf("%-28s %12s %12s\n", "", "sequential", "8 threads");
  double seq = Measure(n, 1, [&] { return ssh.Exec("true").ok(); });
  double par = Measure(n, 8, [&] { return ssh.Exec("true").ok(); });
  std::printf("%-28s %12.1f %12.1f\n", "SSHClient (libssh)", seq, par);
  // Each OpenSSH command is a new ssh process that joins the master, so process start-up is part
  // of its figure.
  double oseq = Measure(n, 1, [&] { return RunProgram(base).ok(); });
  double opar = Measure(n, 8, [&] { return RunProgram(base).ok(); });
  std::printf("%-28s %12.1f %12.1f\n", "ssh -o ControlMaster", oseq, opar);
  if (seq > 0 && oseq > 0) {
    // A rate of 500/s is 1000 / 500 = 2 ms per command. The ratio is SSHClient's time over
    // OpenSSH's: rates of 500 and 250 give 0.50, and below 1 SSHClient is the quicker.
    std::printf("sequential round trip: SSHClient %.2f ms, OpenSSH %.2f ms (ratio %.2f)\n",
                1000 / seq, 1000 / oseq, oseq / seq);
  }

  (void)RunProgram(
      {"ssh", "-F", "/dev/null", "-o", "ControlPath=" + control, "-O", "exit", "127.0.0.1"});
  (void)ssh.Close();
  // Only the SSHClient rates decide the exit status; a failed OpenSSH run just shows as -1.0 in
  // the table.
  return seq > 0 && par > 0 ? 0 : 1;
}

}  // namespace
}  // namespace dm

int main(int argc, char** argv) { return dm::Main(argc, argv); }
