// counters.h
// Per-queue event counts for an operator's statistics, owned by the queue.
// Only its queue thread writes them, so a count is a relaxed load and store
// rather than a locked add; they sit on cache lines of their own. Any thread
// may read; a read sees each count as it stood at some recent moment.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace netfilter {

class Count {
 public:
  // Only the queue's thread calls this.
  void add() noexcept {
    n_.store(n_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// Why stream mode dropped a TCP segment that no rule blocked. Each cause is
// one count, reported as dropped_stream_<name>: a new cause is one more
// enumerator and its name in stream_drop_names, in the same place.
enum class StreamDrop : std::uint8_t {
  differs,       // its bytes differ from a copy already passed
  unkept,        // early bytes that cannot be kept ahead of a hole
  uncomparable,  // retransmitted bytes older than the flow's history, not acknowledged
  before_start,  // bytes before the first byte of a flow that began with a SYN
  window,        // begins at or past the right edge of the receiver's window
  paws,          // a timestamp older than the flow's (RFC 7323 5)
  signature,     // an MD5 or TCP-AO option where the flow has none, or none where it has
  checksum,      // a bad TCP checksum the kernel had not verified
  no_ack,        // neither SYN nor RST, and no ACK: Linux discards it
  unsent_ack,    // acknowledges bytes the other side has not sent
  mptcp_join,    // a SYN that joins an MPTCP connection (MPTCP is kept off)
};
inline constexpr std::array<std::string_view, 11> kStreamDropNames = {
    "differs",   "unkept",   "uncomparable", "before_start", "window",    "paws",
    "signature", "checksum", "no_ack",       "unsent_ack",   "mptcp_join"};
inline constexpr std::size_t kStreamDropCauses = kStreamDropNames.size();

struct alignas(64) QueueCounters {
  Count received;           // messages read from the kernel that carry a packet
  Count judged;             // packets the queue thread judged
  Count accepted;           // passed (unchanged, or with only their urgent data cleared)
  Count blocked;            // a rule blocked the payload: a BLOCKED line
  Count rebuilt;            // of those, accepted as an empty FIN+ACK
  Count match_errors;       // of those, blocked because a rule's match failed (a limit)
  Count dropped_truncated;  // longer than the copy, and the copied bytes did not block it
  Count dropped_malformed;  // broken below the transport header
  Count dropped_other;      // no payload in the message, or arrived while the queue closed
  std::array<Count, kStreamDropCauses> dropped_stream;

  Count& stream(StreamDrop cause) noexcept {
    return dropped_stream[static_cast<std::size_t>(cause)];
  }
};

// One queue's figures at one moment.
struct QueueFigures {
  std::uint64_t received, judged, accepted, blocked, rebuilt, dropped_truncated, dropped_malformed,
      dropped_other;
  std::array<std::uint64_t, kStreamDropCauses> dropped_stream;
  std::uint64_t match_errors;
};

inline QueueFigures figures_of(const QueueCounters& c) noexcept {
  QueueFigures f{c.received.get(),          c.judged.get(),        c.accepted.get(),
                 c.blocked.get(),           c.rebuilt.get(),       c.dropped_truncated.get(),
                 c.dropped_malformed.get(), c.dropped_other.get(), {},
                 c.match_errors.get()};
  for (std::size_t i = 0; i < kStreamDropCauses; ++i)
    f.dropped_stream[i] = c.dropped_stream[i].get();
  return f;
}

}  // namespace netfilter
