/*
 * Reads the command line into Settings and writes the usage text, both driven by kOptionTable.
 * parse_settings() settles the queue count first, then looks up each argument's row, takes a value
 * if the row names one, and calls the row's apply function. The first error ends parsing, and its
 * queue_count flag tells the caller which message prefix to use. The setters return bare error
 * text, to which the parser adds the option's name.
 */
#include "worker/settings.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"

namespace worker {
namespace {

// The field is a template argument, so each switch gets a plain function of its own that fits
// OptionSpec::apply. The value is ignored, as a switch has none.
template <bool Settings::*Field>
std::expected<void, std::string> set_switch(Settings& s, std::string_view) {
  s.*Field = true;
  return {};
}

// Checks syntax only; whether the process may run on these CPUs is decided later by pinned_cpus().
std::expected<void, std::string> set_pin_cpus(Settings& s, std::string_view value) {
  auto pinning = parse_cpu_list(value);
  if (!pinning) return std::unexpected(pinning.error());
  s.pin_cpus = std::move(*pinning);
  return {};
}

std::expected<void, std::string> set_stream_memory(Settings& s, std::string_view value) {
  auto n = common::parse_int64(value);
  if (!n) return std::unexpected(n.error());
  // Zero is refused here, which keeps 0 in the field free to mean that the option was not given
  // and the default applies.
  if (*n < kMinStreamMemoryMiB || *n > kMaxStreamMemoryMiB) {
    return std::unexpected(common::quote(value) + " is out of range (" +
                           std::to_string(kMinStreamMemoryMiB) + " to " +
                           std::to_string(kMaxStreamMemoryMiB) + " MiB)");
  }
  s.stream_memory_mib = *n;
  return {};
}

// Row order is the order of the usage text and of the list in the unknown-option error. A null
// value name makes the row a switch, and the parser then leaves the next argument alone.
constexpr std::array kOptionTable = {
    OptionSpec{"--stream", nullptr,
               "judge each TCP segment joined with its flow, as the receiver puts it back "
               "together, so that a pattern split across segments is caught",
               set_switch<&Settings::stream>},
    OptionSpec{"--monitor", nullptr,
               "judge, report (BLOCKED lines) and count every packet as usual, but accept every "
               "packet unchanged: nothing is dropped, rebuilt or rewritten",
               set_switch<&Settings::monitor>},
    OptionSpec{"--report-flow", nullptr,
               "add the blocked packet's flow to its BLOCKED line: dir= queue= proto= src= dst= "
               "and, when the transport has ports, sport= dport=",
               set_switch<&Settings::report_flow>},
    OptionSpec{"--pin-cpus", "LIST",
               "run each queue's thread on one CPU of LIST (\"0-3,8\", or \"all\" for every CPU "
               "the worker may use), the queues taken in the order of the QUEUE line and the "
               "list taken round: incoming queue i and outgoing queue N+i share a CPU when LIST "
               "has N CPUs",
               set_pin_cpus},
    OptionSpec{"--stream-memory", "MIB",
               "with --stream, the memory each queue thread may spend on its flows (default 192 "
               "MiB, about 78,000 flows; each flow costs about 1.4 KiB)",
               set_stream_memory},
    OptionSpec{"--help", nullptr, "print this text on standard output and exit",
               set_switch<&Settings::help>},
};

// Matches whole names only, without abbreviations. The pointer leads into kOptionTable, which
// parse_settings() relies on to work out the row's index.
const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& o : kOptionTable) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string option_list() {
  std::string list;
  for (const OptionSpec& o : kOptionTable) {
    if (!list.empty()) list += ", ";
    list += o.name;
    if (o.value_name != nullptr) list += std::string(" ") + o.value_name;
  }
  return list;
}

}  // namespace

const std::span<const OptionSpec> kOptions = kOptionTable;

std::expected<Settings, SettingsError> parse_settings(int argc, const char* const* argv) {
  Settings s;
  int i = 1;
  // A first argument that is no known option must be the count. "--stream" in first place leaves N
  // at 1, while a misspelt option there is reported as a bad number of queues, not as an unknown
  // option.
  if (argc > 1 && find_option(argv[1]) == nullptr) {
    const std::string_view arg = argv[1];
    auto n = common::parse_int64(arg);
    if (!n) return std::unexpected(SettingsError{true, n.error()});
    if (*n < 1) {
      return std::unexpected(SettingsError{
          true, "parsing " + common::quote(arg) + ": the number of queues must be at least 1"});
    }
    s.queues = *n;
    i = 2;
  }
  std::array<bool, kOptionTable.size()> seen{};
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const OptionSpec* o = find_option(arg);
    if (o == nullptr) {
      return std::unexpected(SettingsError{
          false, common::quote(arg) + ": unknown option (the options after the number of " +
                     "queues are " + option_list() + ")"});
    }
    // The row's distance from the start of the table is its slot in seen: "--pin-cpus" is the
    // fourth row, so slot 3. The reference lets the next lines test and set the same slot.
    bool& once = seen[static_cast<std::size_t>(o - kOptionTable.data())];
    if (once) return std::unexpected(SettingsError{false, common::quote(arg) + ": given twice"});
    once = true;
    std::string_view value;
    if (o->value_name != nullptr) {
      if (i + 1 >= argc) {
        return std::unexpected(
            SettingsError{false, common::quote(arg) + ": needs a value (" + o->value_name + ")"});
      }
      // Moves past the value, so the loop never looks it up as an option. In "--pin-cpus --stream"
      // the list is "--stream", which parse_cpu_list() refuses.
      value = argv[++i];
    }
    if (auto applied = o->apply(s, value); !applied) {
      return std::unexpected(SettingsError{false, common::quote(arg) + ": " + applied.error()});
    }
  }
  return s;
}

std::string worker_usage() {
  std::string text =
      "Usage: nfqueue [N] [options]\n"
      "Binds N netfilter queues per direction (default 1) from queue 1000 upward and tells\n"
      "which on standard output (QUEUE INPUT <first> <last> OUTPUT <first> <last>); reads\n"
      "rule lines on standard input, judges each queued packet's transport payload against\n"
      "them and writes BLOCKED <token> on standard output for each blocked packet. Runs as\n"
      "root until standard input ends. Options, after N, in any order:\n";
  for (const OptionSpec& o : kOptionTable) {
    std::string head = "  " + std::string(o.name);
    if (o.value_name != nullptr) head += std::string(" ") + o.value_name;
    text += head + "\n";
    // The help text, wrapped at 78 columns under a 6-blank indent.
    std::string_view rest = o.help;
    while (!rest.empty()) {
      std::size_t cut = rest.size();
      if (cut > 72) {
        // Looks for the last space at index 72 or before, so the piece has at most 72 characters
        // and, with the indent, the line at most 78.
        cut = rest.rfind(' ', 72);
        if (cut == std::string_view::npos || cut == 0) cut = 72;
      }
      text += "      " + std::string(rest.substr(0, cut)) + "\n";
      // Drops the piece and the space it was cut at, so the next line does not start with a blank.
      // The last piece has no space after it, hence the min.
      rest.remove_prefix(std::min(rest.size(), cut + 1));
    }
  }
  return text;
}

}  // namespace worker
