/*
 * Gathers a line's pieces into a stack array and writes them with writev, resuming after a partial
 * write until all bytes are out or an error ends the attempt. The target descriptor shares the
 * output mutex, so a redirect cannot land in the middle of a line.
 */
#include "common/protocol_out.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "common/mutex.h"

namespace common {
namespace {

Mutex g_stdout_mu;
int g_fd GUARDED_BY(g_stdout_mu) = STDOUT_FILENO;

}  // namespace

void write_protocol_line(std::initializer_list<std::string_view> pieces) noexcept {
  constexpr std::size_t kMaxPieces = 8;
  iovec iov[kMaxPieces];
  std::size_t count = 0;
  std::size_t total = 0;
  for (std::string_view piece : pieces) {
    if (count == kMaxPieces) break;
    iov[count].iov_base = const_cast<char*>(piece.data());
    iov[count].iov_len = piece.size();
    total += piece.size();
    ++count;
  }
  // Saved before locking and put back at the end, so the caller's errno survives a failed write.
  const int saved_errno = errno;
  const MutexLock lock(g_stdout_mu);
  const int fd = g_fd;
  // One writev normally carries the whole line; a pipe may still take it in
  // parts, and the rest must follow before any other thread writes.
  std::size_t done = 0;
  std::size_t first = 0;
  while (done < total) {
    const ssize_t n = ::writev(fd, iov + first, static_cast<int>(count - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::size_t left = static_cast<std::size_t>(n);
    done += left;
    // Skips finished pieces, empty ones included: with pieces of 3 and 5 bytes and n = 4, the
    // second resumes at byte 1 with 4 left.
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  errno = saved_errno;
}

void set_protocol_fd_for_testing(int fd) noexcept {
  const MutexLock lock(g_stdout_mu);
  g_fd = fd < 0 ? STDOUT_FILENO : fd;
}

}  // namespace common
