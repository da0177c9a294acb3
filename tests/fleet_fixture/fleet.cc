/*
 * Builds a small network on one machine from Linux network namespaces: a hub with a bridge and
 * Redis, a NAS, and one namespace per ML host, each joined to the bridge by a veth pair and
 * running its own sshd. Build works in an order its later steps rely on: namespaces and links,
 * then keys, then servers, then the files that need every server's host keys. Whatever Build has
 * recorded in members the destructor takes down again, also after a failed start. Namespace and
 * directory names carry the creating process's pid, which lets a later run recognize leftovers.
 * Load is read from outside the servers, by walking /proc up to an sshd's pid and by reading the
 * NAS interface's byte counter.
 */
#include "fleet.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/file_io.h"
#include "common/printf.h"

namespace dm {

namespace {

namespace fs = std::filesystem;

// Every sshd can use the same port because each listens in a network namespace of its own.
constexpr int kSshPort = 2222;
constexpr int kRedisPort = 6379;
constexpr const char* kHubIp = "10.77.0.1";

// The rsync processes that send a copy (rsync --server --sender: the
// serving side of a pull through an sshd) below each of `roots`, from one
// pass over /proc.
std::vector<std::vector<pid_t>> SendersBelow(const std::vector<pid_t>& roots) {
  // One entry per root exists even when /proc cannot be opened, so callers may take front() of a
  // one-root result without a check.
  std::vector<std::vector<pid_t>> out(roots.size());
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> rsyncs;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not wholly numeric, such as "self", are not processes.
    if (end == e->d_name || *end != '\0') continue;
    // A process can exit between the directory read and this one; it is then skipped, not treated
    // as an error.
    Result<std::string> stat = ReadWholeFile(std::string("/proc/") + e->d_name + "/stat");
    if (!stat.ok()) continue;
    // The name in parentheses may itself hold spaces or parentheses, so the last ')' ends it: "12
    // (a) b) S 7 ..." leaves " S 7 ...", hence state S and parent 7.
    const size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    if (stat->compare(open + 1, close - open - 1, "rsync") == 0) {
      rsyncs.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  // The parent map has to be complete before any walk, since a parent can be listed after its
  // child. Command lines are read just for processes named rsync.
  for (pid_t pid : rsyncs) {
    Result<std::string> cmdline = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline.ok()) continue;
    std::string args = *cmdline;
    // Arguments in cmdline each end with a NUL; as spaces they let whole flags be matched, a last
    // one included.
    for (char& c : args) {
      if (c == '\0') c = ' ';
    }
    // The first argument must be exactly "rsync", and both flags are required, so the client side
    // of a transfer is not counted.
    if (args.rfind("rsync ", 0) != 0 || args.find(" --server ") == std::string::npos ||
        args.find(" --sender ") == std::string::npos) {
      continue;
    }
    // Up the parents to one of the roots (a bounded walk: pids are reused).
    pid_t p = pid;
    for (int depth = 0; depth < 64 && p > 1; ++depth) {
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
      // The search begins at the sender's parent, and the nearest root above it takes the sender,
      // which is therefore listed at most once.
      auto root = std::find(roots.begin(), roots.end(), p);
      if (root != roots.end()) {
        out[static_cast<size_t>(root - roots.begin())].push_back(pid);
        break;
      }
    }
  }
  return out;
}

// "<type> <base64>" of a public key file.
Result<std::string> PublicKey(const std::string& pub_path) {
  Result<std::string> text = ReadWholeFile(pub_path);
  if (!text.ok()) return text.error();
  std::istringstream in(*text);
  std::string type, blob;
  if (!(in >> type >> blob)) return Error("fleet fixture: malformed public key " + pub_path);
  // The key file's trailing comment is dropped; the caller adds the newline.
  return type + " " + blob;
}

// Signal 0 delivers nothing and just tests for the process; EPERM means it exists but belongs to
// someone else.
bool ProcessExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::vector<std::string> Namespaces() {
  std::vector<std::string> out;
  // The ip tool keeps one entry here per named namespace. The directory may not exist before the
  // first one is made, which gives an empty list.
  DIR* d = ::opendir("/run/netns");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// SIGKILL to every process in `ns`, then the namespace goes.
void DeleteNamespace(const std::string& ns) {
  // A process may fork between the listing and the kill, so the list is taken up to three times,
  // with a pause for the killed ones to disappear.
  for (int round = 0; round < 3; ++round) {
    std::string pids;
    if (!RunProgram({"ip", "netns", "pids", ns}, &pids).ok() || pids.empty()) break;
    std::istringstream in(pids);
    for (long pid = 0; in >> pid;) {
      ::kill(static_cast<pid_t>(pid), SIGCONT);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)RunProgram({"ip", "netns", "del", ns});
}

// Writes a file whole under a temporary name and renames it into place, so
// that a reader (sshd reading authorized_keys) never sees half of it.
Status WriteText(const std::string& path, const std::string& text, mode_t mode) {
  const std::string tmp = path + ".new";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails late still shows in the
  // stream's state.
  out.close();
  if (!out) return Error("fleet fixture: cannot write " + tmp);
  // The mode is set before the rename, so the final name never appears with the wrong permissions.
  if (::chmod(tmp.c_str(), mode) != 0) return Error("fleet fixture: chmod " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error("fleet fixture: rename " + tmp);
  return OkStatus();
}

// The pid in "<prefix><pid>x...", or -1.
long OwnerPid(const std::string& name, const std::string& prefix) {
  // With prefix "dmf", "dmf4242x1-hub" gives 4242, while "dmfx1-hub" (no digits) and "dmf4242-hub"
  // (no 'x') give -1.
  if (name.rfind(prefix, 0) != 0) return -1;
  const char* start = name.c_str() + prefix.size();
  char* end = nullptr;
  long pid = std::strtol(start, &end, 10);
  return end == start || *end != 'x' ? -1 : pid;
}

}  // namespace

// Removes the namespaces and temporary directories whose owning process is gone, so fleets of test
// processes running at the same time survive. If a leftover's pid has been reused, it stays until
// that process ends too.
void RemoveStaleFleets() {
  for (const std::string& ns : Namespaces()) {
    long pid = OwnerPid(ns, "dmf");
    if (pid > 0 && !ProcessExists(pid)) DeleteNamespace(ns);
  }
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); ++it) {
    long pid = OwnerPid(it->path().filename().string(), "dm-fleet-");
    // A separate error code, because the loop stops when ec is set and one failed removal should
    // not end it.
    std::error_code rm;
    if (pid > 0 && !ProcessExists(pid)) fs::remove_all(it->path(), rm);
  }
}

// An empty string means a fleet can be started; otherwise the first obstacle found is named.
std::string Fleet::UnavailableReason() {
  if (::geteuid() != 0) return "a fleet of network namespaces needs root";
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/tc", "/usr/sbin/sshd"}) {
    if (::access(tool, X_OK) != 0) return std::string("missing ") + tool;
  }
  if (FindRedisBinary("redis-server").empty()) return "redis-server not on PATH";
  return "";
}

Result<std::unique_ptr<Fleet>> Fleet::Start(const FleetOptions& options) {
  RemoveStaleFleets();
  std::unique_ptr<Fleet> fleet(new Fleet());
  // On failure the half-built fleet is destroyed on return, and its destructor removes what was
  // already set up.
  if (Status s = fleet->Build(options); !s.ok()) return s.error();
  return fleet;
}

std::string Fleet::ml_ns(int i) const { return prefix_ + "ml" + std::to_string(i); }
std::string Fleet::ml_ip(int i) const { return "10.77.0." + std::to_string(10 + i); }
std::string Fleet::ml_data_dir(int i) const { return dir_ + "/ml" + std::to_string(i); }
// The private key's path; the public key and the host's known_hosts file sit beside it with a
// suffix added.
std::string Fleet::ClientKey(int i) const { return dir_ + "/keys/ml" + std::to_string(i); }
std::string Fleet::AuthorizedKeysFile(int i) const {
  return dir_ + "/keys/ml" + std::to_string(i) + ".authorized_keys";
}

std::string Fleet::ml_ssh_command(int i) const {
  // No user configuration is read, and BatchMode makes a refused key fail at once instead of
  // prompting. Strict checking means each target must be in the known_hosts file that Build
  // writes.
  return Sprintf(
      "ssh -F /dev/null -i %s -p %d -o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes -o "
      "BatchMode=yes",
      ClientKey(i), kSshPort, ClientKey(i) + ".known_hosts");
}

// ML host i's sshd lets in the fixture's own key (the data_manager's
// logins on its host) and the client key of every peer holding
// credentials.
Status Fleet::WritePeerAuthorizedKeys(int i) {
  Result<std::string> own = ReadWholeFile(ml_sshd(i).dir() + "/authorized_keys");
  if (!own.ok()) return own.error();
  // The text is rebuilt from the sshd's own list each time, so a withdrawn key drops out instead
  // of piling up.
  std::string text = *own;
  for (int j = 0; j < size(); ++j) {
    if (j == i || !peer_credentials_.at(static_cast<size_t>(j))) continue;
    Result<std::string> key = PublicKey(ClientKey(j) + ".pub");
    if (!key.ok()) return key.error();
    text += *key + "\n";
  }
  return WriteText(AuthorizedKeysFile(i), text, 0644);
}

Status Fleet::SetPeerCredentials(int i, bool granted) {
  peer_credentials_.at(static_cast<size_t>(i)) = granted;
  // Host i's key is listed in the other hosts' files, so those are rewritten and its own is left
  // alone. The NAS's list is not touched, so the host still reaches the NAS. sshd reads the file
  // at login, so no restart is needed, and sessions already open go on.
  for (int j = 0; j < size(); ++j) {
    if (j == i) continue;
    if (Status s = WritePeerAuthorizedKeys(j); !s.ok()) return s;
  }
  return OkStatus();
}

Status Fleet::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

std::vector<std::string> Fleet::InNamespace(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

std::vector<std::string> Fleet::In(int i, std::vector<std::string> argv) const {
  return InNamespace(ml_ns(i), std::move(argv));
}

Status Fleet::Build(const FleetOptions& options) {
  static int counter = 0;
  ++counter;
  // In process 4242 the first fleet gets "dmf4242x1-", the form OwnerPid parses; the counter keeps
  // several fleets of one process apart.
  prefix_ = Sprintf("dmf%dx%d-", static_cast<int>(::getpid()), counter);
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) /
                      Sprintf("dm-fleet-%dx%d-XXXXXX", static_cast<int>(::getpid()), counter))
                         .string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("fleet fixture: mkdtemp failed");
  // Set once the directory exists, because the destructor deletes whatever this names. mkdtemp
  // creates it with mode 0700, which the next step widens.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  fs::create_directories(nas_data_dir(), ec);

  hub_ = prefix_ + "hub";
  nas_ns_ = prefix_ + "nas";
  // The hub goes last: deleting a leaf first takes its veth pair along.
  auto add_ns = [&](const std::string& ns) -> Status {
    if (Status s = Ip({"netns", "add", ns}); !s.ok()) return s;
    // Recorded before the loopback step can fail, so the destructor still finds it. Inserting at
    // the front gives, for two hosts, the order ml1, ml0, nas, hub.
    namespaces_.insert(namespaces_.begin(), ns);
    return Ip({"-n", ns, "link", "set", "lo", "up"});
  };
  if (Status s = add_ns(hub_); !s.ok()) return s;
  // The bridge carries the hub's own address, which is how the leaves reach a server running in
  // the hub.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-n", hub_, "link", "add", "br0", "type", "bridge"},
           {"-n", hub_, "addr", "add", std::string(kHubIp) + "/24", "dev", "br0"},
           {"-n", hub_, "link", "set", "br0", "up"}}) {
    if (Status s = Ip(args); !s.ok()) return s;
  }
  // A leaf namespace on the bridge: "eth0" inside, `port` on the hub side.
  auto attach = [&](const std::string& ns, const std::string& port,
                    const std::string& ip) -> Status {
    if (Status s = add_ns(ns); !s.ok()) return s;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-n", hub_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns},
             {"-n", hub_, "link", "set", port, "master", "br0", "up"},
             {"-n", ns, "addr", "add", ip + "/24", "dev", "eth0"},
             {"-n", ns, "link", "set", "eth0", "up"}}) {
      if (Status s = Ip(args); !s.ok()) return s;
    }
    return OkStatus();
  };
  if (Status s = attach(nas_ns_, "nas", nas_ip()); !s.ok()) return s;
  // The NAS's sending side: a token bucket of the given rate.
  if (Status s = RunProgram(
          InNamespace(nas_ns_, {"tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                                options.nas_rate, "burst", "256kb", "latency", "100ms"}));
      !s.ok()) {
    return s;
  }
  for (int i = 0; i < options.ml_hosts; ++i) {
    if (Status s = attach(ml_ns(i), "ml" + std::to_string(i), ml_ip(i)); !s.ok()) return s;
    // An empty rate leaves the host's link unshaped. The bucket limits what leaves eth0, so a pull
    // is slowed by the sending side's rate, not the puller's.
    if (options.ml_rate.empty()) continue;
    // A larger burst than the NAS's: a token bucket must hold at least what
    // the link sends between two timer ticks.
    if (Status s = RunProgram(
            InNamespace(ml_ns(i), {"tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                                   options.ml_rate, "burst", "1mb", "latency", "100ms"}));
        !s.ok()) {
      return s;
    }
  }
  // The ML hosts' client keys, for the NAS and for their peers.
  fs::create_directories(dir_ + "/keys", ec);
  std::string client_keys;
  for (int i = 0; i < options.ml_hosts; ++i) {
    if (Status s = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "dm-fleet",
                               "-f", ClientKey(i)});
        !s.ok()) {
      return s;
    }
    Result<std::string> key = PublicKey(ClientKey(i) + ".pub");
    if (!key.ok()) return key.error();
    client_keys += *key + "\n";
    // Index i stands for host i. The list must be full before WritePeerAuthorizedKeys looks up
    // every host in it.
    peer_credentials_.push_back(true);
  }

  // Redis runs in the hub on the bridge address, where all hosts can reach it; its fixed port
  // cannot clash with a server outside this namespace.
  RedisServer::Placement redis_at;
  redis_at.netns = hub_;
  redis_at.bind = kHubIp;
  redis_at.port = kRedisPort;
  auto redis = RedisServer::StartAt(redis_at);
  if (!redis.ok()) return redis.error();
  redis_ = std::move(*redis);

  SshdOptions nas_options;
  nas_options.netns = nas_ns_;
  nas_options.listen_address = nas_ip();
  nas_options.port = kSshPort;
  nas_options.all_user_keys = false;
  const std::string nas_authorized = dir_ + "/keys/nas.authorized_keys";
  nas_options.extra_config = {"AuthorizedKeysFile " + nas_authorized};
  auto nas = SshdServer::Start(nas_options);
  if (!nas.ok()) return nas.error();
  nas_sshd_ = std::move(*nas);
  // The sshd's own key list is available after its start, so the file it was configured to use is
  // written afterwards; it is needed at the first login, not before.
  Result<std::string> nas_own = ReadWholeFile(nas_sshd_->dir() + "/authorized_keys");
  if (!nas_own.ok()) return nas_own.error();
  if (Status s = WriteText(nas_authorized, *nas_own + client_keys, 0644); !s.ok()) return s;

  for (int i = 0; i < options.ml_hosts; ++i) {
    SshdOptions ml_options;
    ml_options.netns = ml_ns(i);
    ml_options.port = kSshPort;
    ml_options.all_user_keys = false;
    ml_options.extra_config = {"SetEnv \"RSYNC_RSH=" + ml_ssh_command(i) + "\"",
                               Sprintf("ListenAddress %s:%d", ml_ip(i), kSshPort),
                               "AuthorizedKeysFile " + AuthorizedKeysFile(i)};
    auto ml = SshdServer::Start(ml_options);
    if (!ml.ok()) return ml.error();
    ml_.push_back(std::move(*ml));
    fs::create_directories(ml_data_dir(i), ec);
    const std::string home = dir_ + "/home" + std::to_string(i);
    fs::create_directories(home + "/.ssh", ec);
    Result<std::string> ml_known = ReadWholeFile(ml_.back()->known_hosts());
    Result<std::string> nas_known = ReadWholeFile(nas_sshd_->known_hosts());
    if (!ml_known.ok() || !nas_known.ok()) return Error("fleet fixture: no known_hosts");
    // This file covers the host's own sshd and the NAS. Peers are in the separate file that
    // ml_ssh_command names.
    if (Status s = WriteText(home + "/.ssh/known_hosts", *ml_known + *nas_known, 0644); !s.ok()) {
      return s;
    }
  }
  // What each host's rsync knows: the NAS, and every peer on its bridge
  // address.
  Result<std::string> nas_known = ReadWholeFile(nas_sshd_->known_hosts());
  if (!nas_known.ok()) return nas_known.error();
  // A second loop, because a host's list needs the host keys of all its peers, and those exist
  // once every sshd has started.
  for (int i = 0; i < options.ml_hosts; ++i) {
    std::string known = *nas_known;
    for (int j = 0; j < options.ml_hosts; ++j) {
      if (j == i) continue;
      for (const std::string& key : ml_sshd(j).host_public_keys()) {
        known += Sprintf("[%s]:%d %s\n", ml_ip(j), kSshPort, key);
      }
    }
    if (Status s = WriteText(ClientKey(i) + ".known_hosts", known, 0644); !s.ok()) return s;
    if (Status s = WritePeerAuthorizedKeys(i); !s.ok()) return s;
  }
  return OkStatus();
}

std::string Fleet::WriteConfig(int i, const std::string& extra) const {
  const SshdServer& ml = *ml_.at(static_cast<size_t>(i));
  const std::string path = dir_ + "/ml" + std::to_string(i) + ".yaml";
  // Two identities are used: the sshd fixture's key for logins on the ML host, and the host's
  // client key for the NAS. A later call for the same host replaces the file.
  std::string text = Sprintf(
      "ml_host: 127.0.0.1\nml_port: %d\nml_user: %s\nml_ssh_key: %q\nml_data_dir: %q\n"
      "nas_host: %s\nnas_port: %d\nnas_user: %s\nnas_ssh_key: %q\nnas_data_dir: %q\n"
      "redis_addr: \"%s\"\nhost_id: ml%d\npeer_address: %s\npeer_user: %s\n",
      ml.port(), ml.user(), ml.ed25519_key(), ml_data_dir(i), nas_ip(), nas_sshd_->port(),
      nas_sshd_->user(), ClientKey(i), nas_data_dir(), redis_->addr(), i, ml_ip(i), peer_user());
  (void)WriteText(path, text + extra, 0600);
  return path;
}

Status Fleet::SetLink(int i, bool up) {
  // Only eth0 changes, so logins over the host's loopback keep working while the NAS, peers and
  // Redis are cut off. The address stays assigned, so raising the link restores the connection.
  return Ip({"-n", ml_ns(i), "link", "set", "eth0", up ? "up" : "down"});
}

int Fleet::CopiesAtNas() const {
  return static_cast<int>(SendersBelow({nas_sshd_->pid()}).front().size());
}

int Fleet::UploadsAt(int i) const { return static_cast<int>(Uploaders(i).size()); }

std::vector<pid_t> Fleet::Uploaders(int i) const {
  return SendersBelow({ml_.at(static_cast<size_t>(i))->pid()}).front();
}

std::vector<int> Fleet::UploadsAtEach() const {
  std::vector<pid_t> roots;
  for (const auto& ml : ml_) roots.push_back(ml->pid());
  std::vector<int> out;
  // One pass over /proc serves all hosts, so the counts come from the same scan, and position i in
  // the result is host i.
  for (const std::vector<pid_t>& senders : SendersBelow(roots)) {
    out.push_back(static_cast<int>(senders.size()));
  }
  return out;
}

Result<int64_t> Fleet::NasSentBytes() const {
  std::string out;
  // The counter is read inside the namespace, where eth0 is the NAS's. It runs from the
  // interface's creation and includes protocol overhead, so callers compare two readings.
  if (Status s = RunProgram(
          InNamespace(nas_ns_, {"cat", "/sys/class/net/eth0/statistics/tx_bytes"}), &out);
      !s.ok()) {
    return s.error();
  }
  return static_cast<int64_t>(std::strtoll(out.c_str(), nullptr, 10));
}

Fleet::~Fleet() {
  // Servers stop before their namespaces are deleted, and the directory goes last because the
  // servers' key files are in it.
  ml_.clear();
  nas_sshd_.reset();
  redis_.reset();
  for (const std::string& ns : namespaces_) DeleteNamespace(ns);
  // Empty when no directory was created, in which case there is nothing to delete.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace dm
