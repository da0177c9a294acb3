// The entry point every fuzz target defines. Built with clang's libFuzzer
// (scripts/fuzz.sh) the fuzzer drives it; built as a plain program it is
// driven by replay_main.cc over a checked-in corpus. A target reports a
// broken property with FuzzCheck, which aborts so both drivers see a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace dm {

inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void FuzzFail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace dm

#define FuzzCheck(cond) ((cond) ? (void)0 : ::dm::FuzzFail(#cond, __FILE__, __LINE__))
