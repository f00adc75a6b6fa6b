// startup.h
// Process start-up: the privilege check, the binding of the incoming and
// outgoing queue ranges, each incoming queue paired with the outgoing queue of
// its place on one socket and one queue thread, and the queue line. Main
// thread only.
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

namespace worker {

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
// right above the number that failed. `bind(number, place)` (place: the
// number's distance from the attempt's lowest) returns an engaged
// optional-like (std::expected) on success; `close(queue)` releases one.
// Fails only with "Netfilter queue is full!".
template <class Bind, class Close>
auto bind_queue_window(std::int64_t num, Bind&& bind, Close&& close) -> std::expected<
    QueueWindow<typename std::invoke_result_t<Bind&, std::uint16_t, std::size_t>::value_type>,
    std::string> {
  using Queue = typename std::invoke_result_t<Bind&, std::uint16_t, std::size_t>::value_type;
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
      auto bound = bind(static_cast<std::uint16_t>(top - i), static_cast<std::size_t>(num - 1 - i));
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

// The outgoing range: as many numbers as `input` holds, bound as
// create_queue_seq binds, each added to the incoming queue of its place
// (number - starts), so that the incoming queue i and the outgoing queue N+i
// of the queue line share a socket and a queue thread; fatal when the window
// runs past 65535.
QueueWindow<netfilter::BoundQueue*> add_queue_seq(
    QueueWindow<std::unique_ptr<netfilter::NFQueue>>& input);

std::string queue_line(std::int64_t starts_input, std::int64_t end_input,
                       std::int64_t starts_output, std::int64_t end_output);

// Starts one queue thread per pair of `input` and `output` (same place in
// each range), each pair's queues with a reader of `tables` and a handler
// judging as `settings` say, posting its BLOCKED lines to `blocked` (an
// incoming queue as source i, its index in input.queue_list; its outgoing
// partner as N + i) and its log lines to `log`. With `cpus` not empty, the
// pair at place k (queue starts + k of each range) is pinned to
// cpu_of_queue(cpus, k) (placement.h). Fatal when a thread cannot start or
// be pinned. The handlers live until the process ends.
void start_queue_threads(const QueueWindow<std::unique_ptr<netfilter::NFQueue>>& input,
                         const QueueWindow<netfilter::BoundQueue*>& output, TableHandover& tables,
                         const Settings& settings, common::LineWriter& blocked,
                         common::LineWriter& log, std::span<const int> cpus = {});

}  // namespace worker
