// settings.h
// The worker's command line: the queue count N, then options in any order,
// each at most once. The options are one table (kOptions): a new option is one
// row and one field of Settings. main() parses once, on the main thread, and
// hands the values to the queue handlers and the rule loop; nothing else
// keeps them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "worker/placement.h"

namespace worker {

inline constexpr std::int64_t kDefaultQueueCount = 1;

struct Settings {
  std::int64_t queues = kDefaultQueueCount;
  bool stream = false;  // --stream: TCP segments judged joined with their flow
  bool help = false;    // --help: usage on standard output, nothing else
  // --pin-cpus LIST: each queue thread bound to one CPU of the list.
  std::optional<CpuPinning> pin_cpus;
  // --stream-memory MIB: each queue thread's budget for its flows in stream
  // mode (stream/stream_table.h); 0 for the default.
  std::int64_t stream_memory_mib = 0;
  bool monitor = false;      // --monitor: judged, reported and counted, every packet accepted
  bool report_flow = false;  // --report-flow: BLOCKED lines carry the packet's flow
};

// The bounds of --stream-memory, in MiB.
inline constexpr std::int64_t kMinStreamMemoryMiB = 1;
inline constexpr std::int64_t kMaxStreamMemoryMiB = 1 << 20;

struct OptionSpec {
  std::string_view name;
  // Null for a switch; otherwise the option takes the next argument as its
  // value, and this names it in the usage ("MIB").
  const char* value_name;
  const char* help;
  // Sets the option's field; an error is the text after the option's quoted
  // name.
  std::expected<void, std::string> (*apply)(Settings&, std::string_view value);
};

extern const std::span<const OptionSpec> kOptions;

struct SettingsError {
  // True: the text follows "[main] Invalid number of queues: "; false: it
  // follows "[main] Invalid argument: ".
  bool queue_count;
  std::string text;
};

// argv[1] is N unless it is the name of an option (N is then 1); the options
// follow. Without arguments: N = 1, no option.
std::expected<Settings, SettingsError> parse_settings(int argc, const char* const* argv);

// The usage text of the worker, from kOptions, ending in a newline.
std::string worker_usage();

}  // namespace worker
