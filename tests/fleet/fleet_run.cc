/*
 * Starts a fleet for a test, runs the built binary on its hosts and checks what ends up on their
 * disks. StartFleet has to come first, as the other fixture methods go through fleet_, and Start
 * and Run also pick the host's entry in configs_. Commands enter a host's network namespace
 * through ip, with one shared set of options per host. MakeNasDataset returns the bytes it wrote
 * so that HasCopy can compare a host's copy with them later.
 */
#include "fleet_run.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace dm::testing_fleet {

namespace {

namespace fs = std::filesystem;

// Each host number gets its own HOME, such as "home0" and "home1" under the fleet's directory, so
// files kept there do not mix between hosts.
testing_commands::ChildOptions OptionsFor(const Fleet& fleet, int host) {
  testing_commands::ChildOptions o;
  o.cwd = fleet.dir();
  o.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
           {"HOME", fleet.dir() + "/home" + std::to_string(host)},
           {"TZ", "UTC"},
           {"LOG_FORMAT", "json"}};
  return o;
}

// These are the arguments of ip, not the program itself: args of {"list"} become netns exec, the
// namespace, the binary, --config, the file, list.
std::vector<std::string> ArgvOn(const Fleet& fleet, int host, const std::string& config,
                                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"netns",        "exec",     fleet.ml_ns(host),
                                   DM_BINARY_PATH, "--config", config};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

void FleetTest::StartFleet(int hosts, const std::string& nas_rate, const std::string& extra) {
  FleetOptions options;
  options.ml_hosts = hosts;
  options.nas_rate = nas_rate;
  StartFleet(options, extra);
}

void FleetTest::StartFleet(const FleetOptions& options, const std::string& extra) {
  // The skip, like the assertion below, returns from this function only; the test body goes on and
  // must check fleet_ for null before using it.
  if (std::string why = Fleet::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto fleet = Fleet::Start(options);
  ASSERT_TRUE(fleet.ok()) << fleet.error().message();
  fleet_ = std::move(*fleet);
  // Appending in host order makes configs_[i] the file of host i.
  for (int i = 0; i < options.ml_hosts; ++i) configs_.push_back(fleet_->WriteConfig(i, extra));
}

void FleetTest::TearDown() { fleet_.reset(); }

std::string FleetTest::MakeNasDataset(const std::string& name, size_t bytes) {
  // Seeding from the name gives the same bytes for the same name and size within a run, while
  // datasets of different names differ, so a mix-up shows.
  std::mt19937_64 rng(std::hash<std::string>()(name));
  std::string content(bytes, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  fs::create_directories(fleet_->nas_data_dir() + "/" + name);
  std::ofstream(fleet_->nas_data_dir() + "/" + name + "/data.bin", std::ios::binary) << content;
  return content;
}

// The directory must hold exactly one entry, so a leftover partial file beside data.bin fails the
// check. A missing directory leaves the count at 0 and gives false.
bool FleetTest::HasCopy(int i, const std::string& name, const std::string& content) const {
  const std::string dir = fleet_->ml_data_dir(i) + "/" + name;
  std::error_code ec;
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
    ++entries;
  }
  std::ifstream in(dir + "/data.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return entries == 1 && got == content;
}

bool FleetTest::Absent(int i, const std::string& name) const {
  std::error_code ec;
  return !fs::exists(fleet_->ml_data_dir(i) + "/" + name, ec);
}

std::unique_ptr<Child> FleetTest::Start(int host, const std::vector<std::string>& args) {
  // at() throws for a host without a configuration, where [] would read out of bounds.
  return Child::Start("/usr/sbin/ip", ArgvOn(*fleet_, host, configs_.at(host), args),
                      OptionsFor(*fleet_, host));
}

RunResult FleetTest::Run(int host, const std::vector<std::string>& args) {
  return testing_commands::Run("/usr/sbin/ip", ArgvOn(*fleet_, host, configs_.at(host), args),
                               OptionsFor(*fleet_, host));
}

// Unlike Run, this adds neither the binary nor --config: argv follows the namespace as it stands.
RunResult FleetTest::RunOn(int host, const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"netns", "exec", fleet_->ml_ns(host)};
  args.insert(args.end(), argv.begin(), argv.end());
  return testing_commands::Run("/usr/sbin/ip", args, OptionsFor(*fleet_, host));
}

std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

}  // namespace dm::testing_fleet

namespace dm::testing_fleet {

std::vector<nlohmann::json> Records(const std::string& log, const std::string& msg) {
  std::vector<nlohmann::json> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is not JSON parses to a discarded value, which is no
    // object and is skipped, so plain text may be mixed into the log.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace dm::testing_fleet
