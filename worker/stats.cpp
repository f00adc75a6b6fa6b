/*
 * Builds the per-queue statistics line and runs the detached thread that logs it. That thread
 * loops on a one-second timed wait for SIGUSR1. Each pass, given a writer, first has LossReport
 * compare the writer's loss total with the one already reported; a pass woken by the signal goes
 * on to snapshot the counters, read the kernel's figures, and log a line per queue and one for the
 * prefilter. block_stats_signal must run beforehand, since sigtimedwait can only be relied on to
 * take a signal that is blocked.
 */
#include "worker/stats.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/controller_texts.h"
#include "common/log.h"
#include "rules/prefilter.h"

namespace worker {

std::string stats_line(std::uint16_t number, bool is_input, const netfilter::QueueFigures& f,
                       const std::optional<netfilter::KernelFigures>& kernel) {
  std::string line;
  line.reserve(400);
  char field[96];
  // snprintf returns the length the whole text would need, not what it wrote, so the append is
  // capped at the 95 characters `field` can hold: a piece of 120 would add its first 95.
  const auto add = [&](const char* format, auto... values) {
    const int n = std::snprintf(field, sizeof field, format, values...);
    if (n > 0) line.append(field, std::min(static_cast<std::size_t>(n), sizeof field - 1));
  };
  line = common::controller_texts::kStatsTag;
  add("queue=%u dir=%s", static_cast<unsigned>(number), is_input ? "input" : "output");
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
  add(" unreported=%" PRIu64, f.unreported);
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

void start_stats_reporter(std::vector<StatsSource> sources, const common::LineWriter* out) {
  // Puts the report in order of queue number, lowest first. The vector does not change after this,
  // so index i means the same queue in `sources` and `figures`.
  std::sort(sources.begin(), sources.end(),
            [](const StatsSource& a, const StatsSource& b) { return a.number < b.number; });
  std::thread([sources = std::move(sources), out] {
    const sigset_t set = stats_signal_set();
    LossReport losses;
    for (;;) {
      // Wakes at least once a second to say whether BLOCKED lines were lost:
      // the writer itself may be stuck in a write nobody reads.
      const timespec second{1, 0};
      // Gives SIGUSR1, or -1 on timeout or interruption. Standard signals do not queue, so several
      // sent during one pass yield a single report.
      const int sig = sigtimedwait(&set, nullptr, &second);
      if (out != nullptr) {
        if (auto said = losses.update(out->lost_total(), out->last_loss())) {
          common::log_line(*said);
        }
      }
      if (sig != SIGUSR1) continue;
      // The worker's counts first: a packet the kernel reports as gone
      // after this read was at least not counted twice.
      std::vector<netfilter::QueueFigures> figures;
      figures.reserve(sources.size());
      for (const StatsSource& s : sources) {
        figures.push_back(netfilter::figures_of(*s.counters));
        // The loss count comes from the writer, looked up by output source rather than queue
        // number; with no writer the field keeps what figures_of gave.
        if (out != nullptr) figures.back().unreported = out->lost(s.output_source);
      }
      const std::vector<netfilter::KernelFigures> kernel = netfilter::read_kernel_figures();
      for (std::size_t i = 0; i < sources.size(); ++i) {
        const StatsSource& s = sources[i];
        common::log_line(
            stats_line(s.number, s.is_input, figures[i], netfilter::find_queue(kernel, s.number)));
      }
      common::log_line(rules::prefilter::stats_line());
    }
  }).detach();
}

// With totals 5, 5 and 12 on successive readings, the first line says 5 (5 in all), the second
// reading says nothing and the third says 7 (12 in all). The total must not shrink, as the
// subtraction is unsigned.
std::optional<std::string> LossReport::update(std::uint64_t lost_total,
                                              common::LineWriter::Loss why) {
  if (lost_total == said_) return std::nullopt;
  const std::uint64_t lost = lost_total - said_;
  said_ = lost_total;
  const char* reason = why == common::LineWriter::Loss::closed ? "standard output is closed"
                       : why == common::LineWriter::Loss::error
                           ? "writing to standard output failed"
                           : "standard output is not read fast enough (buffer full)";
  char text[200];
  std::snprintf(text, sizeof text,
                "%s%" PRIu64 " BLOCKED line(s) could not be written (%" PRIu64
                " in all): %s; the packets were judged as usual",
                common::controller_texts::kOutputTag, lost, lost_total, reason);
  return std::string(text);
}

}  // namespace worker
