// counters.h
// Per-queue event counts for an operator's statistics. Each group is written
// by one thread only (the queue's receive thread, or its handler) and sits on
// a cache line of its own, so counting costs a plain load and store and no
// line bounces between the two threads. Any thread may read; a read sees each
// count as it stood at some recent moment.
#pragma once

#include <atomic>
#include <cstdint>

namespace netfilter {

class Count {
 public:
  // Only the group's one writer calls this.
  void add() noexcept {
    n_.store(n_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// Written by the receive thread.
struct alignas(64) ReceiveCounts {
  Count received;       // packets read from the kernel
  Count dropped_busy;   // the handler stayed busy past the hand-off bound
  Count dropped_other;  // no copy could be made (out of memory, no payload)
};

// Written by the handler.
struct alignas(64) HandlerCounts {
  Count judged;         // packets the handler took
  Count accepted;       // passed (unchanged, or with only their urgent data cleared)
  Count blocked;        // a rule blocked the payload: a BLOCKED line
  Count rebuilt;        // of those, accepted as an empty FIN+ACK
  Count dropped_other;  // malformed, or truncated by the copy range and not blocked
};

struct QueueCounters {
  ReceiveCounts receive;
  HandlerCounts handler;
};

// One queue's figures, summed over both groups.
struct QueueFigures {
  std::uint64_t received, judged, accepted, blocked, rebuilt, dropped_busy, dropped_other;
};

inline QueueFigures figures_of(const QueueCounters& c) noexcept {
  return {c.receive.received.get(),
          c.handler.judged.get(),
          c.handler.accepted.get(),
          c.handler.blocked.get(),
          c.handler.rebuilt.get(),
          c.receive.dropped_busy.get(),
          c.receive.dropped_other.get() + c.handler.dropped_other.get()};
}

}  // namespace netfilter
