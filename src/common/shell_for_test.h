// For tests: runs a command line with sh -c and collects its standard
// output and exit status (standard error goes where the test's goes).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace dm {

struct ShellForTest {
  std::string out;
  int status = -1;  // exit status; -1 when it did not run or end normally
};

inline ShellForTest RunShellForTest(const std::string& command) {
  ShellForTest r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int wstatus = pclose(p);
  if (wstatus != -1 && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

}  // namespace dm
