// startup.h
// Process start-up: the privilege check, the binding of the
// incoming and outgoing queue ranges with their queue threads, and the queue
// line. Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/line_writer.h"
#include "netfilter/nfqueue.h"
#include "worker/settings.h"
#include "worker/table_handover.h"

namespace nfqueue {

inline constexpr std::int64_t kFirstQueueNumber = 1000;
inline constexpr std::int64_t kHighestQueueNumber = 65535;
// Both ranges, N numbers each, lie between the first and the highest number.
inline constexpr std::int64_t kMaxQueuesPerDirection =
    (kHighestQueueNumber - kFirstQueueNumber + 1) / 2;
// While a queue thread judges one packet, the packets behind it wait in the
// kernel's queue, which holds this many; a full queue drops (it never passes
// a packet unjudged).
inline constexpr std::uint32_t kMaxPacketsInQueue = 1024;
inline constexpr std::uint32_t kCopyRange = 0xffff;
// BLOCKED lines waiting for standard output's reader, for all queues together:
// thousands of lines, far more than a pipe holds.
inline constexpr std::size_t kBlockedLineBuffer = 1024 * 1024;
// The queue threads' own log lines, each said at most once a second per cause.
inline constexpr std::size_t kQueueLogBuffer = 64 * 1024;
// Each waiting packet is a message in the queue's socket until it is read, so
// the socket must hold a full queue of the largest messages, or it would lose
// packets the queue had room for. A message charges the socket its buffer's
// true size, a little more than the copy it carries. The kernel doubles the
// asked size and charges against the double.
inline constexpr std::uint32_t kMessageChargeBytes = 68 * 1024;
inline constexpr std::uint32_t kSocketBufferBytes = kMaxPacketsInQueue * kMessageChargeBytes / 2;

// True when the real user's user-database name is "root"; a failed lookup is
// fatal here.
bool running_as_root();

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

// The real binding: open_queue(number, kMaxPacketsInQueue, kCopyRange,
// kSocketBufferBytes) per queue; fatal when the window runs past 65535.
QueueWindow<std::unique_ptr<netfilter::NFQueue>> create_queue_seq(std::int64_t num);

std::string queue_line(std::int64_t starts_input, std::int64_t end_input,
                       std::int64_t starts_output, std::int64_t end_output);

// Where start_queue_threads puts the threads: with `cpus` not empty, the
// queue numbered `first_number` + i goes to cpu_of_queue(cpus, first_index +
// i) (placement.h); with none, wherever the scheduler likes.
struct ThreadPlacement {
  std::span<const int> cpus;
  std::int64_t first_number = 0;
  std::size_t first_index = 0;
};

// Starts one queue thread per queue of `queues`, each with a reader of
// `tables` and a handler judging as `settings` say, posting its BLOCKED lines
// to `blocked` as source first_source + its index in `queues` and its log
// lines to `log`, placed by `placement`; fatal when one cannot start or be
// pinned. The handlers live until the process ends.
void start_queue_threads(const QueueList& queues, bool is_input, TableHandover& tables,
                         const Settings& settings, common::LineWriter& blocked,
                         std::size_t first_source, common::LineWriter& log,
                         ThreadPlacement placement = {});

}  // namespace nfqueue
