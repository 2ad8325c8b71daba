/*
 * Prints a printf-style message with a fixed prefix to stderr, flushes it and aborts the process.
 */
#include "sim/core/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qx::sim {

void fatal(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::fputs("qx: fatal: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qx::sim
