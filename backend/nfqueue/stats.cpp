/*
 * Formats one line of counts per queue and logs these lines from a detached thread whenever
 * SIGUSR1 arrives. The blocking call and the waiting thread build the same signal set, and
 * blocking must come first so that the signal stays pending for sigwait.
 */
#include "backend/nfqueue/stats.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/log.h"

namespace nfqueue {

std::string stats_line(std::uint16_t number, bool is_input, const netfilter::QueueFigures& f) {
  char line[320];
  const int n = std::snprintf(
      line, sizeof line,
      "[stats] queue=%u dir=%s received=%" PRIu64 " judged=%" PRIu64 " accepted=%" PRIu64
      " blocked=%" PRIu64 " rebuilt=%" PRIu64 " dropped_busy=%" PRIu64 " dropped_other=%" PRIu64,
      static_cast<unsigned>(number), is_input ? "input" : "output", f.received, f.judged,
      f.accepted, f.blocked, f.rebuilt, f.dropped_busy, f.dropped_other);
  // snprintf returns the length it wanted, not what it stored; the longest possible line is 245
  // characters, so it fits the buffer. Recheck that when adding a field.
  return std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0);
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

void start_stats_reporter(std::vector<stats_source> sources) {
  std::sort(sources.begin(), sources.end(),
            [](const stats_source& a, const stats_source& b) { return a.number < b.number; });
  std::thread([sources = std::move(sources)] {
    const sigset_t set = stats_signal_set();
    for (;;) {
      int sig = 0;
      // Pending SIGUSR1s do not queue: several sent during one report cause just one more.
      if (sigwait(&set, &sig) != 0) continue;
      for (const stats_source& s : sources) {
        common::log_line(stats_line(s.number, s.is_input, netfilter::figures_of(*s.counters)));
      }
    }
  }).detach();
}

}  // namespace nfqueue
