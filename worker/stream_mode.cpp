/*
 * Scans the arguments from argv[2] on, since argv[1] is the queue count, and stops with an error
 * at the first one that is not the switch.
 */
#include "worker/stream_mode.h"

#include <string_view>

#include "common/text.h"

namespace nfqueue {

std::expected<bool, std::string> parse_stream_option(int argc, const char* const* argv) {
  bool on = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != kStreamOption) {
      return std::unexpected(common::quote(arg) + ": unknown option (the only option after the " +
                             "number of queues is " + kStreamOption + ")");
    }
    on = true;
  }
  return on;
}

}  // namespace nfqueue
