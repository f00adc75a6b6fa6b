#include "worker/match_error_log.h"

#include <cinttypes>

#include "common/log.h"

namespace nfqueue {

bool MatchErrorLog::note(const Rule& rule, int code,
                         std::chrono::steady_clock::time_point now) noexcept {
  if (said_ && now - last_ < std::chrono::seconds(1)) {
    ++unsaid_;
    return false;
  }
  PCRE2_UCHAR message[120];
  if (pcre2_get_error_message(code, message, sizeof message) == PCRE2_ERROR_BADDATA) {
    message[0] = 0;
  }
  common::logf(
      "[handle_packets] Blocked a packet because the match of rule '%s' failed (PCRE2 error %d: "
      "%s); %" PRIu64 " more since the last such line",
      rule.token.c_str(), code, reinterpret_cast<const char*>(message), unsaid_);
  said_ = true;
  last_ = now;
  unsaid_ = 0;
  return true;
}

}  // namespace nfqueue
