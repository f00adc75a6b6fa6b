/*
 * Brings the queues up: it binds a window of incoming queues, attaches an outgoing queue to each,
 * and starts one thread per pair with two handlers. The order matters, since add_queue_seq() hangs
 * its queues on those from create_queue_seq(), and start_queue_threads() needs both windows.
 * Failures here end the process with a message and are not returned to the caller.
 */
#include "worker/startup.h"

#include <unistd.h>

#include "common/controller_texts.h"
#include "common/log.h"
#include "common/text.h"
#include "common/user.h"
#include "worker/placement.h"
#include "worker/queue_handler.h"

namespace worker {

bool running_as_root() {
  const auto name = common::lookup_user_name(::getuid());
  // The tag is an old function's name, kept: controllers and operators parse this text.
  if (!name) common::fatalf("[isRoot] Unable to get current user: %s", name.error().c_str());
  return *name == "root";
}

namespace {

// Logs the first failure before the final error, because fatal() does not return.
[[noreturn]] void window_failed(const std::string& why, const std::string& first_failure) {
  if (!first_failure.empty()) {
    common::log_line("[create_queue_seq] The first failure to bind was " + first_failure);
  }
  common::fatal(why);
}

// Drops one trailing newline, if there is one, from the error text before it is logged.
[[noreturn]] void fatal_text(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  common::fatal("[main] " + text);
}

}  // namespace

QueueWindow<std::unique_ptr<netfilter::NFQueue>> create_queue_seq(std::int64_t num) {
  // Why the first number failed: when every window fails for the same reason
  // (no CAP_NET_ADMIN, say), it is the reason an operator needs to see.
  std::string first_failure;
  auto window = bind_queue_window(
      num,
      [&first_failure](std::uint16_t number, std::size_t) {
        auto q = netfilter::open_queue(number, kMaxPacketsInQueue, kCopyRange, kSocketBufferBytes);
        // Keeps the first reason only; later attempts leave it as it is.
        if (!q && first_failure.empty()) {
          first_failure = "queue " + std::to_string(number) + ": " + q.error();
        }
        return q;
      },
      [](std::unique_ptr<netfilter::NFQueue>& q) { q->close(); });
  if (!window) window_failed(window.error(), first_failure);
  return std::move(*window);
}

// The result holds plain pointers to queues that belong to the incoming ones, so input has to
// outlive it.
QueueWindow<netfilter::BoundQueue*> add_queue_seq(
    QueueWindow<std::unique_ptr<netfilter::NFQueue>>& input) {
  std::string first_failure;
  const auto num = static_cast<std::int64_t>(input.queue_list.size());
  // queue_list[i] holds number end - i: the incoming queue at place k is
  // element num - 1 - k.
  auto partner = [&input, num](std::size_t place) -> netfilter::NFQueue& {
    // With four queues, place 0 gives element 3, which has the lowest number, and place 3 gives
    // element 0.
    return *input.queue_list[static_cast<std::size_t>(num - 1) - place];
  };
  auto window = bind_queue_window(
      num,
      [&](std::uint16_t number,
          std::size_t place) -> std::expected<netfilter::BoundQueue*, std::string> {
        auto q = partner(place).add_queue(number, kMaxPacketsInQueue, kCopyRange);
        if (!q && first_failure.empty()) {
          first_failure = "queue " + std::to_string(number) + ": " + q.error();
        }
        return q;
      },
      [&](netfilter::BoundQueue*& q) {
        // The callback receives just the outgoing queue, so its owner is found by comparing
        // pointers, and the removal goes through that owner.
        for (auto& in : input.queue_list) {
          if (in->added_queue() == q) in->remove_added_queue();
        }
      });
  if (!window) window_failed(window.error(), first_failure);
  return std::move(*window);
}

std::string queue_line(std::int64_t starts_input, std::int64_t end_input,
                       std::int64_t starts_output, std::int64_t end_output) {
  namespace texts = common::controller_texts;
  return texts::kQueueInput + std::to_string(starts_input) + " " + std::to_string(end_input) +
         texts::kQueueOutput + std::to_string(starts_output) + " " + std::to_string(end_output) +
         "\n";
}

void start_queue_threads(const QueueWindow<std::unique_ptr<netfilter::NFQueue>>& input,
                         const QueueWindow<netfilter::BoundQueue*>& output, TableHandover& tables,
                         const Settings& settings, common::LineWriter& blocked,
                         common::LineWriter& log, std::span<const int> cpus) {
  const std::size_t n = input.queue_list.size();
  for (std::size_t i = 0; i < n; ++i) {
    netfilter::NFQueue* queue = input.queue_list[i].get();
    // The same index gives the partner, because add_queue_seq() attached each outgoing queue to
    // the incoming one at the same place in its window.
    netfilter::BoundQueue* out = output.queue_list[i];
    auto handler_of = [&](bool is_input, std::uint16_t number, netfilter::QueueCounters& counts,
                          std::size_t source) {
      // The wake call makes an idle queue thread take a new table; without it, publishing would
      // wait for that queue's next packet. queue is captured by value because the callback
      // outlives this pass of the loop.
      TableHandover::Reader& reader = tables.add_reader([queue] { queue->wake(); });
      return new QueueHandler(is_input, number, settings, counts, reader,
                              HandlerOutput{blocked, source, log});
    };
    auto* incoming = handler_of(true, queue->number(), queue->counters(), i);
    // Outgoing sources start at n so that they never meet the incoming ones: with two pairs,
    // incoming are 0 and 1, outgoing 2 and 3.
    auto* outgoing = handler_of(false, out->number(), out->counters(), n + i);
    // Both handlers and their table readers exist by now, so the thread can use them from its
    // first packet.
    if (const auto started = queue->start(*incoming, outgoing); !started) {
      fatal_text(started.error());
    }
    if (cpus.empty()) continue;
    // The place comes from the queue number, not from i, because the list runs downward. In a
    // window of four from 1000, i = 0 is queue 1003, whose place is 3.
    const auto place = static_cast<std::size_t>(queue->number() - input.starts);
    if (const auto pinned = queue->pin_to_cpu(cpu_of_queue(cpus, place)); !pinned) {
      fatal_text(pinned.error());
    }
  }
}

}  // namespace worker
