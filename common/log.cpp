/*
 * Builds time-stamped lines and writes them to standard error. The printf-style calls format their
 * message first and then go through log_line(), which stamps it and holds log_write_lock() for the
 * write; the fatal calls then exit.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace common {
namespace {

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring pass uses up the list it is given, so it gets a copy and the second pass reads
  // the original.
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

}  // namespace

Mutex& log_write_lock() {
  // Built on first use, so code that logs during static initialisation finds it ready.
  static Mutex mu;
  return mu;
}

std::string format_log_line(const std::tm& local, std::string_view message) {
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string stamped_log_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return format_log_line(local, message);
}

void log_line(std::string_view message) {
  // Kept so that a caller can log a failure and still test errno afterwards.
  const int saved_errno = errno;
  // Built before the lock is taken, so other threads wait only for the write.
  const std::string line = stamped_log_line(message);
  {
    const MutexLock lock(log_write_lock());
    write_all(STDERR_FILENO, line);
  }
  errno = saved_errno;
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string message = vformat(fmt, ap);
  va_end(ap);
  log_line(message);
}

void fatal(std::string_view message) {
  log_line(message);
  ::_exit(1);
}

void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string message = vformat(fmt, ap);
  va_end(ap);
  fatal(message);
}

}  // namespace common
