/*
 * Runs the worker's command-line parser over a table of argument lists and checks its usage text.
 * Each table row holds the arguments, the settings expected on success and a tagged error text.
 * The loop puts a program name in front, calls the parser and compares either the settings or the
 * exact message, so rewording a message means changing its row too.
 */
#include "worker/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using worker::Settings;

struct Case {
  std::vector<const char*> args;  // after the program's name
  // Expected on success; ignored on error.
  Settings want;
  // Empty: success. Otherwise 'q' + text for the queue count's message, 'a' +
  // text for the argument's.
  std::string error;
};

// Fields without a parameter here keep the defaults of Settings, so rows that expect a stream
// memory size spell out the whole aggregate instead.
Settings make(std::int64_t queues, bool stream = false, bool help = false, bool monitor = false,
              bool report_flow = false) {
  Settings s;
  s.report_flow = report_flow;
  s.queues = queues;
  s.stream = stream;
  s.help = help;
  s.monitor = monitor;
  return s;
}

// Tail shared by the unknown-option messages. The text is compared whole, so a new option or
// another order in the parser's list has to be repeated here.
const std::string kList =
    " (the options after the number of queues are --stream, --monitor, --report-flow, "
    "--pin-cpus LIST, --stream-memory MIB, --help)";

TEST(Settings, QueueCountThenOptionsInAnyOrderEachOnce) {
  const std::vector<Case> cases = {
      {{}, make(1), ""},
      {{"3"}, make(3), ""},
      {{"+2"}, make(2), ""},
      {{"002", "--stream"}, make(2, true), ""},
      // N may be left out when the first argument is an option.
      {{"--stream"}, make(1, true), ""},
      {{"--help"}, make(1, false, true), ""},
      {{"4", "--help", "--stream"}, make(4, true, true), ""},
      {{"2", "--stream-memory", "16", "--stream"}, {2, true, false, {}, 16}, ""},
      {{"--stream", "--stream-memory", "1048576"}, {1, true, false, {}, 1048576}, ""},
      {{"2", "--stream-memory"}, {}, "a\"--stream-memory\": needs a value (MIB)"},
      {{"2", "--stream-memory", "0"}, {}, "a\"--stream-memory\": \"0\" is out of range (1 to 1048576 MiB)"},
      {{"2", "--stream-memory", "1048577"},
       {},
       "a\"--stream-memory\": \"1048577\" is out of range (1 to 1048576 MiB)"},
      {{"2", "--stream-memory", "x"}, {}, "a\"--stream-memory\": parsing \"x\": invalid syntax"},
      {{"--monitor", "--stream"}, make(1, true, false, true), ""},
      {{"7", "--stream", "--monitor"}, make(7, true, false, true), ""},
      {{"--report-flow", "--monitor"}, make(1, false, false, true, true), ""},
      // The queue count's texts.
      {{"2x"}, {}, "qparsing \"2x\": invalid syntax"},
      {{""}, {}, "qparsing \"\": invalid syntax"},
      {{"--bogus"}, {}, "qparsing \"--bogus\": invalid syntax"},
      {{"0"}, {}, "qparsing \"0\": the number of queues must be at least 1"},
      {{"-3", "--stream"}, {}, "qparsing \"-3\": the number of queues must be at least 1"},
      {{"9223372036854775808"}, {}, "qparsing \"9223372036854775808\": value out of range"},
      // The options' texts.
      {{"2", "--per-packet"}, {}, "a\"--per-packet\": unknown option" + kList},
      {{"2", "stream"}, {}, "a\"stream\": unknown option" + kList},
      {{"2", "--stream", ""}, {}, "a\"\": unknown option" + kList},
      {{"2", "3"}, {}, "a\"3\": unknown option" + kList},
      {{"--stream", "2"}, {}, "a\"2\": unknown option" + kList},
      {{"2", "--stream", "--stream"}, {}, "a\"--stream\": given twice"},
      {{"2", "--help", "--stream", "--help"}, {}, "a\"--help\": given twice"},
      {{"2", "--monitor", "--monitor"}, {}, "a\"--monitor\": given twice"},
      // A value option takes the next argument, whatever it looks like.
      {{"2", "--pin-cpus", "0-1", "--stream"}, make(2, true), ""},
      {{"2", "--pin-cpus"}, {}, "a\"--pin-cpus\": needs a value (LIST)"},
      {{"2", "--pin-cpus", "--stream"}, {}, "a\"--pin-cpus\": \"--stream\" is not a CPU number or range"},
  };
  for (const Case& c : cases) {
    // argv[0] is the program's name, so a row with no arguments still gives an argc of 1.
    std::vector<const char*> argv{"nfqueue"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    // Brackets keep an empty argument visible in a failure's trace: {"2", "--stream", ""} shows as
    // [2][--stream][].
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    SCOPED_TRACE(shown);
    const auto got = worker::parse_settings(static_cast<int>(argv.size()), argv.data());
    if (c.error.empty()) {
      // ASSERT, because the lines below dereference the result; a failure here also ends the loop,
      // so later rows do not run.
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->queues, c.want.queues);
      EXPECT_EQ(got->stream, c.want.stream);
      EXPECT_EQ(got->help, c.want.help);
      // For rows that give no --stream-memory this compares with the default of Settings, so it
      // also checks that the parser leaves the default alone.
      EXPECT_EQ(got->stream_memory_mib, c.want.stream_memory_mib);
      EXPECT_EQ(got->monitor, c.want.monitor);
      EXPECT_EQ(got->report_flow, c.want.report_flow);
    } else {
      ASSERT_FALSE(got);
      // The tag is checked apart from the text: "qparsing ..." wants queue_count true and the text
      // from "parsing" on, while an 'a' row wants it false.
      EXPECT_EQ(got.error().queue_count, c.error[0] == 'q');
      EXPECT_EQ(got.error().text, c.error.substr(1));
    }
  }
}

TEST(Settings, UsageNamesEveryOption) {
  const std::string usage = worker::worker_usage();
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(usage.rfind("Usage: nfqueue [N] [options]\n", 0), 0u);
  // Each option on a line of its own with its value's name, in this order.
  std::size_t at = 0;
  for (const char* option : {"--stream\n", "--monitor\n", "--report-flow\n", "--pin-cpus LIST\n",
                             "--stream-memory MIB\n", "--help\n"}) {
    // The newline and two spaces tie the match to a line's start, and the newline ending each name
    // stops "--stream" from matching the "--stream-memory MIB" line. Searching from the previous
    // hit enforces the order.
    const std::size_t found = usage.find(std::string("\n  ") + option, at);
    EXPECT_NE(found, std::string::npos) << option;
    // After a miss the position stays at the last hit, so one missing option is reported once and
    // the remaining ones are still looked for.
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
