// Runs a program in a given directory with a given environment and
// collects its standard output, standard error and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dm::testing_cli {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// `args` excludes the program name (argv[0] is `program`). The child gets
// exactly `env` as its environment.
RunResult RunBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const std::map<std::string, std::string>& env);

}  // namespace dm::testing_cli
