// The worker's entry point: start-up, then the rule update loop for the rest
// of the process's life. Every way out is a fatal exit with status 1.
#include <unistd.h>

#include "common/log.h"
#include "common/protocol_out.h"
#include "common/std_streams.h"
#include "worker/rule_loop.h"
#include "worker/startup.h"
#include "worker/stats.h"
#include "worker/stream_mode.h"
#include "worker/table_handover.h"

int main(int argc, char** argv) {
  using namespace nfqueue;
  // A closed standard stream would hand its number to the first netlink
  // socket, and log or protocol lines would then be written into the queue.
  if (!common::ensure_standard_streams()) ::_exit(1);
  // Before any thread starts, so that every thread inherits the mask.
  block_stats_signal();
  if (!running_as_root()) common::fatal("[main] You must be root to run this program");

  const auto number_of_queues = parse_queue_count(argc, argv);
  if (!number_of_queues) {
    common::fatalf("[main] Invalid number of queues: %s", number_of_queues.error().c_str());
  }
  const auto stream = parse_stream_option(argc, argv);
  if (!stream) common::fatalf("[main] Invalid argument: %s", stream.error().c_str());

  // Queues, handlers and threads live until the process exits; none is freed.
  TableHandover& tables = *new TableHandover;
  auto& input = *new QueueWindow(create_queue_seq(*number_of_queues));
  start_queue_threads(input.queue_list, true, tables, *stream);
  auto& output = *new QueueWindow(create_queue_seq(*number_of_queues));
  start_queue_threads(output.queue_list, false, tables, *stream);

  std::vector<StatsSource> sources;
  for (const auto& q : input.queue_list) sources.push_back({q->number(), true, &q->counters()});
  for (const auto& q : output.queue_list) sources.push_back({q->number(), false, &q->counters()});
  start_stats_reporter(std::move(sources));

  const std::string line = queue_line(input.starts, input.end, output.starts, output.end);
  common::write_protocol_line({line});

  rule_update_loop(STDIN_FILENO, tables, *stream);
}
