/*
 * Builds a timestamped line and writes it straight to the standard error descriptor; Fatal does
 * the same and then ends the process.
 */
#include "common/plain_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file_io.h"
#include "common/time.h"

namespace dm {

void PlainLog(std::string_view message) {
  const CivilTime lt = ToLocal(Clock::Real().Now());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", lt.year, lt.month, lt.day,
                                 lt.hour, lt.minute, lt.second);
  line += message;
  if (line.back() != '\n') line += '\n';
  // The line bypasses stdio, so text still buffered in stderr has to go out first to keep the
  // order.
  std::fflush(stderr);
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  PlainLog(message);
  // _Exit need not flush stdio buffers, so all output streams are flushed here.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace dm
