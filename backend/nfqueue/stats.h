// stats.h
// The statistics report: on each SIGUSR1, one log line per queue with its
// counts. The signal is blocked in every thread and taken by one reporter
// thread with sigwait, so its default action (ending the process) never
// applies. block_stats_signal runs on the main thread before any other thread
// starts; the reporter only reads the counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netfilter/counters.h"

namespace nfqueue {

struct stats_source {
  std::uint16_t number;
  bool is_input;
  const netfilter::QueueCounters* counters;
};

// "[stats] queue=1000 dir=input received=... dropped_other=..." (no newline).
std::string stats_line(std::uint16_t number, bool is_input, const netfilter::QueueFigures& f);

// Blocks SIGUSR1 in the calling thread and in every thread it starts later.
void block_stats_signal();

// Starts the reporter thread; it runs until the process ends.
void start_stats_reporter(std::vector<stats_source> sources);

}  // namespace nfqueue
