// stream_mode.h
// The command-line switch of stream mode. main() reads it once and hands it to
// the queue handlers and the rule loop; nothing else keeps it.
#pragma once

#include <expected>
#include <string>

namespace nfqueue {

inline constexpr const char* kStreamOption = "--stream";

// Whether the arguments after the queue count turn stream mode on: none, or
// "--stream" (more than once is the same). Any other argument is refused with
// a text for "[main] Invalid argument: %s".
std::expected<bool, std::string> parse_stream_option(int argc, const char* const* argv);

}  // namespace nfqueue
