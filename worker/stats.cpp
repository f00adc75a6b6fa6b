#include "worker/stats.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/log.h"
#include "rules/prefilter.h"

namespace nfqueue {

std::string stats_line(std::uint16_t number, bool is_input, const netfilter::QueueFigures& f,
                       const std::optional<netfilter::KernelFigures>& kernel) {
  std::string line;
  line.reserve(400);
  char field[96];
  const auto add = [&](const char* format, auto... values) {
    const int n = std::snprintf(field, sizeof field, format, values...);
    if (n > 0) line.append(field, std::min(static_cast<std::size_t>(n), sizeof field - 1));
  };
  add("[stats] queue=%u dir=%s", static_cast<unsigned>(number), is_input ? "input" : "output");
  add(" received=%" PRIu64 " judged=%" PRIu64 " accepted=%" PRIu64, f.received, f.judged,
      f.accepted);
  add(" blocked=%" PRIu64 " rebuilt=%" PRIu64 " match_errors=%" PRIu64, f.blocked, f.rebuilt,
      f.match_errors);
  add(" dropped_truncated=%" PRIu64 " dropped_malformed=%" PRIu64 " dropped_other=%" PRIu64,
      f.dropped_truncated, f.dropped_malformed, f.dropped_other);
  for (std::size_t i = 0; i < netfilter::kStreamDropCauses; ++i) {
    const std::string_view name = netfilter::kStreamDrops[i].name;
    add(" dropped_stream_%.*s=%" PRIu64, static_cast<int>(name.size()), name.data(),
        f.dropped_stream[i]);
  }
  for (std::size_t i = 0; i < netfilter::kStreamEvents; ++i) {
    const std::string_view name = netfilter::kStreamEventNames[i];
    add(" stream_%.*s=%" PRIu64, static_cast<int>(name.size()), name.data(), f.stream_events[i]);
  }
  if (kernel) {
    add(" kernel_waiting=%" PRIu64 " kernel_queue_dropped=%" PRIu64 " kernel_user_dropped=%" PRIu64,
        kernel->waiting, kernel->queue_dropped, kernel->user_dropped);
  }
  return line;
}

namespace {

sigset_t stats_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void block_stats_signal() {
  const sigset_t set = stats_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_stats_reporter(std::vector<StatsSource> sources) {
  std::sort(sources.begin(), sources.end(),
            [](const StatsSource& a, const StatsSource& b) { return a.number < b.number; });
  std::thread([sources = std::move(sources)] {
    const sigset_t set = stats_signal_set();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The worker's counts first: a packet the kernel reports as gone
      // after this read was at least not counted twice.
      std::vector<netfilter::QueueFigures> figures;
      figures.reserve(sources.size());
      for (const StatsSource& s : sources) figures.push_back(netfilter::figures_of(*s.counters));
      const std::vector<netfilter::KernelFigures> kernel = netfilter::read_kernel_figures();
      for (std::size_t i = 0; i < sources.size(); ++i) {
        const StatsSource& s = sources[i];
        common::log_line(
            stats_line(s.number, s.is_input, figures[i], netfilter::find_queue(kernel, s.number)));
      }
      common::log_line(prefilter::stats_line());
    }
  }).detach();
}

}  // namespace nfqueue
