// startup.h
// Process start-up: the privilege check, the queue count, the binding of the
// incoming and outgoing queue ranges with their handler threads, and the
// queue line. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/nfqueue/handler.h"
#include "netfilter/nfqueue.h"

namespace nfqueue {

inline constexpr std::int64_t kDefaultQueueCount = 1;
inline constexpr std::int64_t kFirstQueueNumber = 1000;
inline constexpr std::int64_t kHighestQueueNumber = 65535;
inline constexpr std::uint32_t kMaxPacketsInQueue = 100;
inline constexpr std::uint32_t kCopyRange = 0xffff;

// True when the real user's user-database name is "root"; a failed lookup is
// fatal here.
bool isRoot();

// N from the command line (first argument only; default 1). Errors are the
// text that follows "[main] Invalid number of queues: ".
std::expected<std::int64_t, std::string> parse_queue_count(int argc, const char* const* argv);

// How long the hand-off spins before it parks, for `queues` queues per
// direction on `cpus` CPUs: kHandoffSpin when each of the 4N receive and
// handler threads can have a CPU of its own, else 0. Measured with one queue
// per direction: on 15 CPUs the spin cut UDP loss at 50-100 kpps from
// 40-70 % to 1-4 %, and 20, 50 and 100 us did about equally well end to end
// (longer spins lowered request/response latency, shorter ones cost less CPU
// per sparse packet); with the worker, sender and receiver on 2 CPUs any spin
// raised the loss at 50 kpps from 13-28 % to 50-66 %.
inline constexpr std::chrono::microseconds kHandoffSpin{50};
std::chrono::nanoseconds handoff_spin_for(std::int64_t queues, long cpus) noexcept;

// The CPUs this process may run on.
long available_cpus() noexcept;

template <class Queue>
struct QueueWindow {
  std::vector<Queue> queue_list;  // element i holds number (end - i)
  std::int64_t starts = 0;
  std::int64_t end = 0;
};

// Binds `num` consecutive queue numbers from 1000 upward, top number first.
// A failure closes the queues of the attempt and moves the window to begin
// right above the number that failed. `bind(number)` returns an engaged
// optional-like (std::expected) on success; `close(queue)` releases one.
// Fails only with "Netfilter queue is full!".
template <class Bind, class Close>
auto bind_queue_window(std::int64_t num, Bind&& bind, Close&& close)
    -> std::expected<QueueWindow<typename std::invoke_result_t<Bind&, std::uint16_t>::value_type>,
                     std::string> {
  using Queue = typename std::invoke_result_t<Bind&, std::uint16_t>::value_type;
  QueueWindow<Queue> window;
  std::int64_t starts = kFirstQueueNumber;
  for (;;) {
    // top = starts + num - 1, compared without overflowing for any num >= 1.
    if (num < 1 || num - 1 > kHighestQueueNumber - starts) {
      return std::unexpected(std::string("Netfilter queue is full!"));
    }
    const std::int64_t top = starts + num - 1;
    window.queue_list.clear();
    window.queue_list.reserve(static_cast<std::size_t>(num));
    bool failed = false;
    for (std::int64_t i = 0; i < num; ++i) {
      auto bound = bind(static_cast<std::uint16_t>(top - i));
      if (!bound) {
        for (Queue& q : window.queue_list) close(q);
        window.queue_list.clear();
        starts = top - i + 1;
        failed = true;
        break;
      }
      window.queue_list.push_back(std::move(*bound));
    }
    if (!failed) {
      window.starts = starts;
      window.end = top;
      return window;
    }
  }
}

using QueueList = std::vector<std::unique_ptr<netfilter::NFQueue>>;

// The real binding: NewNFQueue(number, 100, 65535) per queue; fatal when the
// window runs past 65535.
QueueWindow<std::unique_ptr<netfilter::NFQueue>> create_queue_seq(std::int64_t num);

std::string queue_line(std::int64_t starts_input, std::int64_t end_input,
                       std::int64_t starts_output, std::int64_t end_output);

// The table channels of all handlers, incoming handlers first, each in the
// order of its queue_list. Lives for the whole process.
using FilterChannels = std::vector<std::unique_ptr<TableChan>>;

// Starts one handler thread per queue of `queues`, appending each handler's
// table channel to `filter_channels`.
void start_handlers(const QueueList& queues, bool is_input, FilterChannels& filter_channels);

}  // namespace nfqueue
