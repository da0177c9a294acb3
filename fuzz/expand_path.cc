// Configured paths: expansion never crashes and, with no variable set and
// no home directory, leaves a text without "$" and "~" as it is.
#include "config/expand_path.h"

#include <stdlib.h>

#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = dm::FuzzText(data, size);
  setenv("HOME", "/home/fuzz", 1);
  setenv("DM_FUZZ_VAR", "/var/value", 1);
  (void)dm::ExpandPath(text);
  if (text.find_first_of("$~") == std::string_view::npos) {
    FuzzCheck(dm::ExpandPath(text) == text);
  }
  return 0;
}
