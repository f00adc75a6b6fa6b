#include "worker/startup.h"

#include <unistd.h>

#include "common/controller_texts.h"
#include "common/log.h"
#include "common/text.h"
#include "common/user.h"
#include "worker/placement.h"
#include "worker/queue_handler.h"

namespace nfqueue {

bool running_as_root() {
  const auto name = common::lookup_user_name(::getuid());
  if (!name) common::fatalf("[isRoot] Unable to get current user: %s", name.error().c_str());
  return *name == "root";
}

QueueWindow<std::unique_ptr<netfilter::NFQueue>> create_queue_seq(std::int64_t num) {
  // Why the first number failed: when every window fails for the same reason
  // (no CAP_NET_ADMIN, say), it is the reason an operator needs to see.
  std::string first_failure;
  auto window = bind_queue_window(
      num,
      [&first_failure](std::uint16_t number) {
        auto q = netfilter::open_queue(number, kMaxPacketsInQueue, kCopyRange, kSocketBufferBytes);
        if (!q && first_failure.empty()) {
          first_failure = "queue " + std::to_string(number) + ": " + q.error();
        }
        return q;
      },
      [](std::unique_ptr<netfilter::NFQueue>& q) { q->close(); });
  if (!window) {
    if (!first_failure.empty()) {
      common::log_line("[create_queue_seq] The first failure to bind was " + first_failure);
    }
    common::fatal(window.error());
  }
  return std::move(*window);
}

std::string queue_line(std::int64_t starts_input, std::int64_t end_input,
                       std::int64_t starts_output, std::int64_t end_output) {
  namespace texts = common::controller_texts;
  return texts::kQueueInput + std::to_string(starts_input) + " " + std::to_string(end_input) +
         texts::kQueueOutput + std::to_string(starts_output) + " " + std::to_string(end_output) +
         "\n";
}

void start_queue_threads(const QueueList& queues, bool is_input, TableHandover& tables,
                         const Settings& settings, common::LineWriter& blocked,
                         std::size_t first_source, common::LineWriter& log,
                         ThreadPlacement placement) {
  for (std::size_t i = 0; i < queues.size(); ++i) {
    netfilter::NFQueue* queue = queues[i].get();
    TableHandover::Reader& reader = tables.add_reader([queue] { queue->wake(); });
    auto* handler = new QueueHandler(is_input, queue->number(), settings, queue->counters(), reader,
                                     HandlerOutput{blocked, first_source + i, log});
    const auto started = queue->start(*handler);
    if (!started) {
      std::string text = started.error();
      if (!text.empty() && text.back() == '\n') text.pop_back();
      common::fatal("[main] " + text);
    }
    if (placement.cpus.empty()) continue;
    const auto index =
        placement.first_index + static_cast<std::size_t>(queue->number() - placement.first_number);
    const auto pinned = queue->pin_to_cpu(cpu_of_queue(placement.cpus, index));
    if (!pinned) {
      std::string text = pinned.error();
      if (!text.empty() && text.back() == '\n') text.pop_back();
      common::fatal("[main] " + text);
    }
  }
}

}  // namespace nfqueue
