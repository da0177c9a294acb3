// Writes the bash completion script (completion_script.h) to the file its
// one argument names; run by the build.
#include <cstdio>
#include <fstream>

#include "app/completion_script.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dm_completion_gen <output file>\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << dm::BashCompletionScript();
  out.close();
  if (!out) {
    std::fprintf(stderr, "dm_completion_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
