// Plain log lines on standard error: "YYYY/MM/DD HH:MM:SS message" in local
// time, with a line break added when the message lacks one. Each line is
// written with one write call, so lines from several threads never mix.
#pragma once

#include <string_view>

#include "common/printf.h"

namespace dm {

void PlainLog(std::string_view message);

template <typename... Args>
void PlainLogf(std::string_view format, const Args&... args) {
  PlainLog(Sprintf(format, args...));
}

// A plain log line, then the end of the process with status 1. Runs no
// teardown; standard output is flushed first.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(Sprintf(format, args...));
}

}  // namespace dm
