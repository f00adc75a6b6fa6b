/*
 * Reads the queue count from the command line, binds that many consecutive queue numbers and puts
 * a detached handler thread on each bound queue. The list from create_queue_seq is what
 * start_handlers takes, pairing every queue with a new table channel. The threads keep references
 * into both, so queues and channels must outlive them.
 */
#include "backend/nfqueue/startup.h"

#include <sched.h>
#include <unistd.h>

#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "common/user.h"

namespace nfqueue {

bool isRoot() {
  const auto name = common::lookup_user_name(::getuid());
  if (!name) common::fatalf("[isRoot] Unable to get current user: %s", name.error().c_str());
  return *name == "root";
}

std::expected<std::int64_t, std::string> parse_queue_count(int argc, const char* const* argv) {
  // A missing argument gives the default, but an empty or malformed one goes to the parser; "0"
  // parses and is then refused by the range check.
  if (argc < 2) return kDefaultQueueCount;
  const std::string_view arg = argv[1];
  auto n = common::parse_int64(arg);
  if (!n) return std::unexpected(n.error());
  if (*n < 1) {
    return std::unexpected("parsing " + common::quote(arg) +
                           ": the number of queues must be at least 1");
  }
  return *n;
}

std::chrono::nanoseconds handoff_spin_for(std::int64_t queues, long cpus) noexcept {
  // 4N threads, compared without overflowing for any N.
  if (queues < 1 || cpus < 4 || queues > cpus / 4) return std::chrono::nanoseconds::zero();
  return kHandoffSpin;
}

long available_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // One CPU is below the minimum of 4 in handoff_spin_for, so a failed query turns spinning off.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

QueueWindow<std::unique_ptr<netfilter::NFQueue>> create_queue_seq(std::int64_t num) {
  // Why the first number failed: when every window fails for the same reason
  // (no CAP_NET_ADMIN, say), it is the reason an operator needs to see.
  std::string first_failure;
  // With num = 2 the first attempt binds 1001, then 1000; if 1000 fails, 1001 is closed and the
  // next attempt covers 1001 to 1002.
  auto window = bind_queue_window(
      num,
      [&first_failure](std::uint16_t number) {
        auto q = netfilter::NewNFQueue(number, kMaxPacketsInQueue, kCopyRange);
        if (!q && first_failure.empty()) {
          first_failure = "queue " + std::to_string(number) + ": " + q.error();
        }
        return q;
      },
      [](std::unique_ptr<netfilter::NFQueue>& q) { q->Close(); });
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
  return "QUEUE INPUT " + std::to_string(starts_input) + " " + std::to_string(end_input) +
         " OUTPUT " + std::to_string(starts_output) + " " + std::to_string(end_output) + "\n";
}

void start_handlers(const QueueList& queues, bool is_input, FilterChannels& filter_channels) {
  for (const auto& q : queues) {
    // Each channel has its own allocation, so the reference a running handler holds survives the
    // vector growing.
    filter_channels.push_back(std::make_unique<TableChan>());
    TableChan& tables = *filter_channels.back();
    auto& packets = q->GetPackets();
    auto& counts = q->Counters().handler;
    // Handlers run until the process ends; nothing joins them.
    std::thread([&packets, &tables, is_input, &counts] {
      handle_packets(packets, tables, is_input, counts);
    }).detach();
  }
}

}  // namespace nfqueue
