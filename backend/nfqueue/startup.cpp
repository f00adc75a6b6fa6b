#include "backend/nfqueue/startup.h"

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

QueueWindow<std::unique_ptr<netfilter::NFQueue>> create_queue_seq(std::int64_t num) {
  auto window = bind_queue_window(
      num,
      [](std::uint16_t number) {
        return netfilter::NewNFQueue(number, kMaxPacketsInQueue, kCopyRange);
      },
      [](std::unique_ptr<netfilter::NFQueue>& q) { q->Close(); });
  if (!window) common::fatal(window.error());
  return std::move(*window);
}

std::string queue_line(std::int64_t starts_input, std::int64_t end_input,
                       std::int64_t starts_output, std::int64_t end_output) {
  return "QUEUE INPUT " + std::to_string(starts_input) + " " + std::to_string(end_input) +
         " OUTPUT " + std::to_string(starts_output) + " " + std::to_string(end_output) + "\n";
}

void start_handlers(const QueueList& queues, bool is_input, FilterChannels& filter_channels) {
  for (const auto& q : queues) {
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
