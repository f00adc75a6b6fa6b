/*
 * Buffers lines in a ring and has a detached thread write them to the descriptor. Posters append a
 * header and text at head_ under mu_, then wake the writer. It takes the range from tail_ to head_
 * as one batch, writes the lines without holding mu_, and moves tail_ on after each, which frees
 * that space. Once the descriptor is found gone, closed_ makes both sides count lines as lost.
 */
#include "common/line_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace common {

LineWriter::LineWriter(int fd, std::size_t capacity, std::size_t sources, Mutex* write_lock)
    : fd_(fd),
      capacity_(std::max<std::size_t>(capacity, 2 * sizeof(Header))),
      sources_(std::max<std::size_t>(sources, 1)),
      write_lock_(write_lock),
      ring_(new char[capacity_]),
      lost_(new std::atomic<std::uint64_t>[sources_]) {
  for (std::size_t i = 0; i < sources_; ++i) lost_[i].store(0, std::memory_order_relaxed);
}

void LineWriter::start() {
  std::thread([this] { run(); }).detach();
}

void LineWriter::count_lost(std::size_t source, Loss why) noexcept {
  // A source past the end is counted in the last slot, so a loss is never dropped; lost() gives 0
  // for such a source.
  lost_[std::min(source, sources_ - 1)].fetch_add(1, std::memory_order_relaxed);
  lost_total_.fetch_add(1, std::memory_order_relaxed);
  last_loss_.store(why, std::memory_order_relaxed);
}

std::uint64_t LineWriter::lost(std::size_t source) const noexcept {
  return source < sources_ ? lost_[source].load(std::memory_order_relaxed) : 0;
}

void LineWriter::copy_in(std::uint64_t at, const void* bytes, std::size_t n) noexcept {
  if (n == 0) return;  // an empty piece may have no bytes at all
  const std::size_t pos = static_cast<std::size_t>(at % capacity_);
  // A piece that runs past the end continues at the start. With capacity 100, 8 bytes at 195 put 5
  // at position 95 and 3 at 0. Headers can be split this way too, so they are copied out before
  // they are read.
  const std::size_t first = std::min(n, capacity_ - pos);
  std::memcpy(ring_.get() + pos, bytes, first);
  std::memcpy(ring_.get(), static_cast<const char*>(bytes) + first, n - first);
}

void LineWriter::copy_out(std::uint64_t at, void* bytes, std::size_t n) const noexcept {
  const std::size_t pos = static_cast<std::size_t>(at % capacity_);
  const std::size_t first = std::min(n, capacity_ - pos);
  std::memcpy(bytes, ring_.get() + pos, first);
  std::memcpy(static_cast<char*>(bytes) + first, ring_.get(), n - first);
}

bool LineWriter::post(std::size_t source, std::span<const std::string_view> pieces) noexcept {
  std::size_t length = 0;
  for (std::string_view p : pieces) length += p.size();
  const std::size_t need = sizeof(Header) + length;
  {
    const MutexLock lock(mu_);
    // head_ and tail_ never wrap to the ring's size, so their difference is the bytes in use, and
    // a full ring differs from an empty one. With capacity 100, head_ 250 and tail_ 180, 30 bytes
    // are free: a line of 22 fits with its 8-byte header, one of 23 is lost.
    if (!closed_ && need <= capacity_ - (head_ - tail_)) {
      const Header h{static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(source)};
      std::uint64_t at = head_;
      copy_in(at, &h, sizeof h);
      at += sizeof h;
      for (std::string_view p : pieces) {
        copy_in(at, p.data(), p.size());
        at += p.size();
      }
      head_ = at;
    } else {
      const Loss why = closed_ ? Loss::closed : Loss::full;
      count_lost(source, why);
      return false;
    }
  }
  posted_.notify_one();
  return true;
}

bool LineWriter::write_span(std::uint64_t from, std::size_t n) noexcept {
  if (write_lock_ == nullptr) return write_ring(from, n);
  const MutexLock lock(*write_lock_);
  return write_ring(from, n);
}

bool LineWriter::write_ring(std::uint64_t from, std::size_t n) noexcept {
  while (n > 0) {
    const std::size_t pos = static_cast<std::size_t>(from % capacity_);
    iovec iov[2];
    iov[0] = {ring_.get() + pos, std::min(n, capacity_ - pos)};
    iov[1] = {ring_.get(), n - iov[0].iov_len};
    const ssize_t w = ::writev(fd_, iov, iov[1].iov_len != 0 ? 2 : 1);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A descriptor someone made non-blocking: wait for room here, in
        // the writer, which is the one thread allowed to wait.
        pollfd p{fd_, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    // A partial write resumes where it stopped: after 4 of 10 bytes, the next round recomputes the
    // wrap for the remaining 6.
    from += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void LineWriter::run() noexcept {
  for (;;) {
    std::uint64_t at;
    std::uint64_t end;
    {
      const MutexLock lock(mu_);
      // Cleared under the same lock that wait_idle() checks it with, and only after the batch's
      // last loss is counted.
      writing_ = false;
      idle_.notify_all();
      while (head_ == tail_) posted_.wait(mu_);
      at = tail_;
      end = head_;
      writing_ = true;
    }
    // Each line in one write, as far as the descriptor takes it; the lines
    // copied in meanwhile wait for the next round.
    while (at < end) {
      Header h;
      copy_out(at, &h, sizeof h);
      const std::uint64_t text = at + sizeof h;
      bool closed;
      {
        // Read afresh for each line, so the rest of a batch is counted lost, not tried, once a
        // write has found the descriptor gone.
        const MutexLock lock(mu_);
        closed = closed_;
      }
      if (closed) {
        count_lost(h.source, Loss::closed);
      } else if (!write_span(text, h.length)) {
        // EPIPE: the reader is gone (SIGPIPE is blocked); EBADF: no
        // descriptor. Neither comes back, so later lines are not tried.
        const bool gone = errno == EPIPE || errno == EBADF;
        if (gone) {
          const MutexLock lock(mu_);
          closed_ = true;
        }
        count_lost(h.source, gone ? Loss::closed : Loss::error);
      }
      at = text + h.length;
      const MutexLock lock(mu_);
      // Moved only when the line is done with, since posters may overwrite whatever lies before
      // tail_.
      tail_ = at;
    }
  }
}

void LineWriter::wait_idle() {
  const MutexLock lock(mu_);
  while (head_ != tail_ || writing_) idle_.wait(mu_);
}

}  // namespace common
