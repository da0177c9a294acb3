/*
 * Spreads one dataset over the fleet by plain rsync copies and measures it. PlainTree takes a
 * link-byte reading, then loops over rounds: it builds one InHost command per receiver, hands them
 * to RunAtOnce together and turns the results into per-host figures. A round's receivers are
 * sources in the next one, so a round has to end before the next begins, and a failed copy ends
 * the run. The per-round durations stay in a file-wide vector that LastTreeRounds exposes until
 * the next run clears it.
 */
#include "fleet_tree.h"

#include <algorithm>

namespace dm::fleet_bench {

namespace {

using SystemClock = std::chrono::system_clock;

std::vector<double> g_rounds;

// Wraps argv to run inside host i's namespace. The insert and erase together swap the first word
// that InNamespace returned for an absolute path, and HOME differs per host.
Command InHost(const Fleet& fleet, int i, std::vector<std::string> argv) {
  Command c;
  c.argv = Fleet::InNamespace(fleet.ml_ns(i), std::move(argv));
  c.argv.insert(c.argv.begin(), "/usr/sbin/ip");
  c.argv.erase(c.argv.begin() + 1);
  c.cwd = fleet.dir();
  c.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
           {"HOME", fleet.dir() + "/home" + std::to_string(i)}};
  return c;
}

}  // namespace

const std::vector<double>& LastTreeRounds() { return g_rounds; }

RoundFigures PlainTree(Fleet& fleet, const std::string& dataset, std::chrono::seconds bound) {
  g_rounds.clear();
  RoundFigures round;
  const int n = fleet.size();
  round.hosts.resize(static_cast<size_t>(n));
  // The trailing slash makes rsync copy the directory's contents into the destination rather than
  // create a second level with the dataset's name.
  const std::string src_nas = fleet.nas_sshd().user() + "@" + fleet.nas_ip() + ":" +
                              fleet.nas_data_dir() + "/" + dataset + "/";
  auto dst = [&](int i) { return fleet.ml_data_dir(i) + "/" + dataset + "/"; };
  const LinkBytes before = SentBytes(fleet);
  const auto t0 = SystemClock::now();
  // Round 0: host 0 from the NAS; round k: host j < 2^(k-1) serves host
  // j + 2^(k-1).
  for (int have = 0; have < n && !Stopped();) {
    std::vector<Command> commands;
    std::vector<int> receivers;
    if (have == 0) {
      commands.push_back(
          InHost(fleet, 0, {"rsync", "-a", "-e", fleet.ml_ssh_command(0), src_nas, dst(0)}));
      receivers.push_back(0);
    } else {
      // The second condition cuts the last round short: with n = 5 and have = 4 just host 0
      // serves, to host 4.
      for (int j = 0; j < have && have + j < n; ++j) {
        const int to = have + j;
        commands.push_back(
            InHost(fleet, to,
                   {"rsync", "-a", "-e", fleet.ml_ssh_command(to),
                    fleet.peer_user() + "@" + fleet.ml_ip(j) + ":" + dst(j), dst(to)}));
        receivers.push_back(to);
      }
    }
    const auto r0 = SystemClock::now();
    const std::vector<Finished> done = RunAtOnce(fleet, commands, bound, &round.most_copies_at_nas);
    g_rounds.push_back(std::chrono::duration<double>(SystemClock::now() - r0).count());
    for (size_t k = 0; k < done.size(); ++k) {
      HostFigures& h = round.hosts[static_cast<size_t>(receivers[k])];
      h.status = done[k].status;
      h.source = have == 0 ? "nas" : "ml" + std::to_string(receivers[k] - have);
      // Both waits count from the start of the whole tree, so they include the rounds a host spent
      // waiting for its source.
      h.to_copy_s = std::chrono::duration<double>(done[k].started - t0).count();
      h.to_end_s = std::chrono::duration<double>(done[k].ended - t0).count();
      if (h.status != 0 && round.first_error.empty()) {
        round.first_error = "host " + std::to_string(receivers[k]) + " exited " +
                            std::to_string(h.status) + ": " + done[k].err;
      }
    }
    have += static_cast<int>(commands.size());
    // Going on would use hosts without a full copy as sources. Hosts not reached keep status -1
    // and so are not identical.
    if (!round.first_error.empty()) break;
  }
  round.wall_s = std::chrono::duration<double>(SystemClock::now() - t0).count();
  const LinkBytes sent = Sent(before, SentBytes(fleet));
  round.nas_bytes = sent.nas;
  round.host_bytes = sent.hosts;
  for (int i = 0; i < n; ++i) {
    HostFigures& h = round.hosts[static_cast<size_t>(i)];
    h.identical = h.status == 0 && SameAsNas(fleet, i, dataset);
  }
  return round;
}

}  // namespace dm::fleet_bench
