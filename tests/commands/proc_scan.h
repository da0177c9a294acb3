// What the black-box suites look for under /proc once a command ended: the
// processes it may have left behind. Processes come and go while the scan
// runs; one that ends meanwhile is simply not reported, and nothing here
// throws.
#pragma once

#include <string>
#include <vector>

namespace dm {

// "<pid>: <command line>" of every process other than this one that has
// `dir` in its command line, as its working directory or as an open file.
// Zombies hold nothing and are left out.
std::vector<std::string> ProcessesUsing(const std::string& dir);

}  // namespace dm
