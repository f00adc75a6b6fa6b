// protocol_out.h
// The one writer of standard output. Protocol lines (the queue line, "BLOCKED"
// lines) go out unbuffered, each in a single write, under one process-wide
// lock so that lines of different threads never interleave. Any thread.
#pragma once

#include <initializer_list>
#include <string_view>

namespace common {

// Writes the pieces as one line in one writev(2); the caller supplies the
// newline. Allocates nothing. The result is deliberately not reported.
void write_protocol_line(std::initializer_list<std::string_view> pieces) noexcept;

// Redirects protocol output (tests); -1 restores standard output.
void set_protocol_fd_for_testing(int fd) noexcept;

}  // namespace common
