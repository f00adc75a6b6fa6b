// line_writer.h
// A bounded buffer of whole lines in front of one descriptor, drained by a
// writer thread of its own, so that the threads that post lines never wait
// for the descriptor's reader. A line is copied in whole or not at all; what
// cannot be copied (buffer full) or written (descriptor closed, write error)
// is counted per source. Any thread may post; the writer owns the buffer's
// filled part until it is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/mutex.h"

namespace common {

class LineWriter {
 public:
  // Why lines were last lost.
  enum class Loss : std::uint8_t { none, full, closed, error };

  // `sources`: how many posters count their losses apart (0 .. sources-1).
  // `capacity`: bytes of lines (plus a few per line) the buffer holds.
  // `write_lock`, when given, is held around each write, for a descriptor that
  // other code writes too.
  LineWriter(int fd, std::size_t capacity, std::size_t sources, Mutex* write_lock = nullptr);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Starts the writer thread, which runs until the process ends.
  void start();

  // Copies the pieces, as one line, to the buffer, or counts a loss for
  // `source`; the caller supplies the newline. Takes a lock only to copy,
  // allocates nothing, never waits for the descriptor. True when copied.
  bool post(std::size_t source, std::span<const std::string_view> pieces) noexcept EXCLUDES(mu_);
  bool post(std::size_t source, std::initializer_list<std::string_view> pieces) noexcept {
    return post(source, std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }

  // Lines of `source` posted but never written whole.
  std::uint64_t lost(std::size_t source) const noexcept;
  std::uint64_t lost_total() const noexcept { return lost_total_.load(std::memory_order_relaxed); }
  Loss last_loss() const noexcept { return last_loss_.load(std::memory_order_relaxed); }

  // Waits until every posted line has been written or counted lost (tests).
  void wait_idle() EXCLUDES(mu_);

 private:
  struct Header {
    std::uint32_t length;
    std::uint32_t source;
  };
  void run() noexcept EXCLUDES(mu_);
  void count_lost(std::size_t source, Loss why) noexcept;
  // Posters copy into the free part of the ring under the lock.
  void copy_in(std::uint64_t at, const void* bytes, std::size_t n) noexcept REQUIRES(mu_);
  void copy_out(std::uint64_t at, void* bytes, std::size_t n) const noexcept;
  // Writes [from, from + n) of the ring, under write_lock_ when there is
  // one; false when the descriptor refused.
  bool write_span(std::uint64_t from, std::size_t n) noexcept;
  bool write_ring(std::uint64_t from, std::size_t n) noexcept;  // the same, without write_lock_

  const int fd_;
  const std::size_t capacity_;
  const std::size_t sources_;
  Mutex* const write_lock_;
  std::unique_ptr<char[]> ring_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> lost_;
  std::atomic<std::uint64_t> lost_total_{0};
  std::atomic<Loss> last_loss_{Loss::none};

  Mutex mu_;
  CondVar posted_;
  CondVar idle_;
  // Byte counts since the start; positions are these modulo capacity_.
  std::uint64_t head_ GUARDED_BY(mu_) = 0;  // end of the last line copied in
  std::uint64_t tail_ GUARDED_BY(mu_) = 0;  // start of the first line not yet written
  // The writer holds [tail_, its end) outside the lock.
  bool writing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;  // the descriptor's reader is gone for good
};

}  // namespace common
