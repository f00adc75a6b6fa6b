// protocol_out.h
// The one writer of standard output. Protocol lines (the queue line, "BLOCKED"
// lines) go out unbuffered, each written whole under one process-wide lock so
// that lines of different threads never interleave. Any thread.
#pragma once

#include <initializer_list>
#include <string_view>

namespace common {

// Writes the pieces (at most 8; more are left out) as one line with writev(2),
// which normally takes it at once; the caller supplies the newline. Allocates
// nothing. The result is deliberately not reported.
void write_protocol_line(std::initializer_list<std::string_view> pieces) noexcept;

// Redirects protocol output (tests); -1 restores standard output.
void set_protocol_fd_for_testing(int fd) noexcept;

}  // namespace common
