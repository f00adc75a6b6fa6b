// stats.h
// The statistics report: on each SIGUSR1, one log line per queue with its
// counts. The signal is blocked in every thread and taken by one reporter
// thread with sigtimedwait, so its default action (ending the process) never
// applies; the same thread logs lost BLOCKED lines. block_stats_signal runs on
// the main thread before any other thread starts; the reporter only reads the
// counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/line_writer.h"
#include "netfilter/counters.h"
#include "netfilter/kernel_figures.h"

namespace worker {

struct StatsSource {
  std::uint16_t number;
  bool is_input;
  const netfilter::QueueCounters* counters;
  std::size_t output_source;  // the queue's source number in the BLOCKED line writer
};

// Turns the writer's loss count, read once a second, into at most one log
// line per reading: what was lost since the last line, and why.
class LossReport {
 public:
  std::optional<std::string> update(std::uint64_t lost_total, common::LineWriter::Loss why);

 private:
  std::uint64_t said_ = 0;
};

// "[stats] queue=1000 dir=input received=... kernel_user_dropped=..." (no
// newline). Without the kernel's figures (the queue's line could not be
// read) the kernel_* fields are left out.
std::string stats_line(std::uint16_t number, bool is_input, const netfilter::QueueFigures& f,
                       const std::optional<netfilter::KernelFigures>& kernel);

// Blocks SIGUSR1 in the calling thread and in every thread it starts later.
void block_stats_signal();

// Starts the reporter thread; it runs until the process ends. It also logs,
// at most once a second, the BLOCKED lines `out` (may be null) lost.
void start_stats_reporter(std::vector<StatsSource> sources, const common::LineWriter* out);

}  // namespace worker
