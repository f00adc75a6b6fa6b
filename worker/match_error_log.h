// match_error_log.h
// Tells the operator, at most once a second per queue thread, that a rule's
// match failed with an error (a limit reached) and blocked a packet, naming the
// rule. One per queue handler; only its queue thread calls it. The time is
// passed in, so that the rate can be held to without waiting.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/line_writer.h"
#include "rules/rule_table.h"

namespace worker {

class MatchErrorLog {
 public:
  // A packet was blocked because `rule`'s match failed with PCRE2 error
  // `code` at `now`. Logs unless a line went out less than a second before,
  // and says how many went unsaid since; returns whether it logged.
  bool note(const rules::Rule& rule, int code, std::chrono::steady_clock::time_point now) noexcept;
  // Posts the lines to `log` (standard error's writer) instead of writing
  // them, so that the queue thread never waits for standard error's reader.
  void send_to(common::LineWriter& log) noexcept { sink_ = &log; }

 private:
  bool said_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t unsaid_ = 0;
  common::LineWriter* sink_ = nullptr;
};

}  // namespace worker
