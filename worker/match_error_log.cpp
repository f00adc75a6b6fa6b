/*
 * Turns a rule's failed match into one line for the operator, with PCRE2's text for the code or a
 * fixed text for a spent budget. The line goes through common::logf until send_to() names a
 * writer, and is posted to that writer afterwards.
 */
#include "worker/match_error_log.h"

#include <cstring>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "netfilter/counters.h"

namespace worker {

using rules::Rule;
using rules::kMatchBudgetSpent;

bool MatchErrorLog::note(const Rule& rule, int code,
                         std::chrono::steady_clock::time_point now) noexcept {
  // said_ lets the first failure through whatever the clock reads. last_ moves only when a line
  // goes out, so steady failures still log about once a second.
  if (said_ && now - last_ < std::chrono::seconds(1)) {
    ++unsaid_;
    return false;
  }
  PCRE2_UCHAR message[120];
  if (code == kMatchBudgetSpent) {
    static constexpr char kSpent[] = "the payload's matching budget was spent";
    std::memcpy(message, kSpent, sizeof kSpent);
  } else if (pcre2_get_error_message(code, message, sizeof message) == PCRE2_ERROR_BADDATA) {
    message[0] = 0;
  }
  const char* const format = netfilter::cause_row(netfilter::Cause::match_error).log;
  const char* text = reinterpret_cast<const char*>(message);
  if (sink_ == nullptr) {
    common::logf(format, rule.token.c_str(), code, text, unsaid_);
  } else {
    // At most once a second: the line may be allocated.
    const int n = std::snprintf(nullptr, 0, format, rule.token.c_str(), code, text, unsaid_);
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size is one more than the line's because snprintf's closing zero lands on the string's
    // own terminator.
    std::snprintf(line.data(), line.size() + 1, format, rule.token.c_str(), code, text, unsaid_);
    const std::string stamped = common::stamped_log_line(line);
    (void)sink_->post(0, {stamped});
  }
  said_ = true;
  last_ = now;
  unsaid_ = 0;
  return true;
}

}  // namespace worker
