// log.h
// Time-stamped log lines on standard error, and the fatal exit. Any thread may
// call these; each line is written whole under a process-wide lock, so lines
// of different threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace common {

// "YYYY/MM/DD HH:MM:SS message\n"; the newline is added only when missing.
std::string format_log_line(const std::tm& local, std::string_view message);

void log_line(std::string_view message);

// The message as a log line stamped now, for a thread that hands it to a
// LineWriter on standard error instead of writing it itself.
std::string stamped_log_line(std::string_view message);
// Held around every write to standard error, so that a LineWriter there does
// not cut into the lines written here.
Mutex& log_write_lock();
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs the message and ends the process with status 1 at once: no destructor
// runs, so nothing races the threads that are still working.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes bytes to a descriptor whole, retrying on partial writes and EINTR.
// Returns false when the descriptor refuses them.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace common
