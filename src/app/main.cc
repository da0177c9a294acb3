// data_manager: stages ML datasets from the NAS onto the ML server.
#include <csignal>
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader is gone (a copy killed with its
  // group, a dropped server) fails with EPIPE and is handled where it
  // happens, instead of ending the process. Local commands start with every
  // signal at its default, so they still get SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return dm::RunMain(std::vector<std::string>(argv, argv + argc));
}
