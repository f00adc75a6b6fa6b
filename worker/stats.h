// stats.h
// The statistics report: on each SIGUSR1, one log line per queue with its
// counts. The signal is blocked in every thread and taken by one reporter
// thread with sigwait, so its default action (ending the process) never
// applies. block_stats_signal runs on the main thread before any other thread
// starts; the reporter only reads the counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netfilter/counters.h"
#include "netfilter/kernel_figures.h"

namespace nfqueue {

struct StatsSource {
  std::uint16_t number;
  bool is_input;
  const netfilter::QueueCounters* counters;
};

// "[stats] queue=1000 dir=input received=... kernel_user_dropped=..." (no
// newline). Without the kernel's figures (the queue's line could not be
// read) the kernel_* fields are left out.
std::string stats_line(std::uint16_t number, bool is_input, const netfilter::QueueFigures& f,
                       const std::optional<netfilter::KernelFigures>& kernel);

// Blocks SIGUSR1 in the calling thread and in every thread it starts later.
void block_stats_signal();

// Starts the reporter thread; it runs until the process ends.
void start_stats_reporter(std::vector<StatsSource> sources);

}  // namespace nfqueue
