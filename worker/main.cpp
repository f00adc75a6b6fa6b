// The worker's entry point: start-up, then the rule update loop for the rest
// of the process's life. Every way out is a fatal exit with status 1.
#include <unistd.h>

#include "common/line_writer.h"
#include "common/log.h"
#include "common/protocol_out.h"
#include "common/std_streams.h"
#include "worker/placement.h"
#include "worker/rule_loop.h"
#include "worker/settings.h"
#include "worker/startup.h"
#include "worker/stats.h"
#include "worker/table_handover.h"

int main(int argc, char** argv) {
  using namespace worker;
  // A closed standard stream would hand its number to the first netlink
  // socket, and log or protocol lines would then be written into the queue.
  if (!common::ensure_standard_streams()) ::_exit(1);
  const auto settings = parse_settings(argc, argv);
  // Anyone may ask for the usage; everything else needs root first.
  if (settings && settings->help) {
    const std::string usage = worker_usage();
    ::_exit(common::write_all(STDOUT_FILENO, usage) ? 0 : 1);
  }
  // Before any thread starts, so that every thread inherits the mask.
  block_stats_signal();
  common::block_broken_pipe_signal();
  if (!running_as_root()) common::fatal("[main] You must be root to run this program");
  if (!settings) {
    common::fatalf(settings.error().queue_count ? "[main] Invalid number of queues: %s"
                                                : "[main] Invalid argument: %s",
                   settings.error().text.c_str());
  }
  const std::int64_t number_of_queues = settings->queues;
  const bool stream = settings->stream;
  // The outgoing range is always bound above the incoming one, so a count
  // whose two ranges cannot fit is refused before thousands of bindings.
  if (number_of_queues > kMaxQueuesPerDirection) {
    common::logf(
        "[main] %lld queues per direction cannot be bound: the two ranges must fit "
        "between queue %lld and %lld, which allows at most %lld per direction",
        static_cast<long long>(number_of_queues), static_cast<long long>(kFirstQueueNumber),
        static_cast<long long>(kHighestQueueNumber),
        static_cast<long long>(kMaxQueuesPerDirection));
    common::fatal("Netfilter queue is full!");
  }

  if (settings->monitor) {
    common::log_line(
        "[main] Monitor mode: every packet is judged, reported and counted as usual, and accepted "
        "unchanged; nothing is blocked");
  }

  std::vector<int> cpus;
  if (settings->pin_cpus) {
    auto pinned = pinned_cpus(*settings->pin_cpus, allowed_cpus());
    if (!pinned)
      common::fatalf("[main] Invalid argument: \"--pin-cpus\": %s", pinned.error().c_str());
    cpus = std::move(*pinned);
  }

  // Queues, handlers and threads live until the process exits; none is freed.
  TableHandover& tables = *new TableHandover;
  // The queue threads post their BLOCKED lines here; its own thread writes
  // them, so a standard output nobody reads never holds up a queue.
  const auto sources = static_cast<std::size_t>(2 * number_of_queues);
  auto& out = *new common::LineWriter(STDOUT_FILENO, kBlockedLineBuffer, sources);
  out.start();
  // Their log lines (rare) likewise, beside the other threads' direct writes.
  auto& log = *new common::LineWriter(STDERR_FILENO, kQueueLogBuffer, 1, &common::log_write_lock());
  log.start();
  // Each incoming queue and the outgoing queue of its place share one socket
  // and one queue thread, which so judges both directions of its flows.
  auto& input = *new QueueWindow(create_queue_seq(number_of_queues));
  auto& output = *new QueueWindow(add_queue_seq(input));
  start_queue_threads(input, output, tables, *settings, out, log, cpus);

  std::vector<StatsSource> stats_sources;
  for (std::size_t i = 0; i < input.queue_list.size(); ++i) {
    const auto& q = input.queue_list[i];
    stats_sources.push_back({q->number(), true, &q->counters(), i});
  }
  for (std::size_t i = 0; i < output.queue_list.size(); ++i) {
    netfilter::BoundQueue* q = output.queue_list[i];
    stats_sources.push_back({q->number(), false, &q->counters(), input.queue_list.size() + i});
  }
  start_stats_reporter(std::move(stats_sources), &out);

  const std::string line = queue_line(input.starts, input.end, output.starts, output.end);
  common::write_protocol_line({line});

  rule_update_loop(STDIN_FILENO, tables, stream);
}
