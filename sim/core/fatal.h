// Misuse of the platform or the machine is a programming error: stop at once with
// a message that names the call, never carry on with corrupted state.
#pragma once

namespace qx::sim {

[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qx::sim
