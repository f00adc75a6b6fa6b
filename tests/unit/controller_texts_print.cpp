// Prints, for controller_test.py, what the worker writes that its controller
// parses: every text of common/controller_texts.h as NAME=value on standard
// output, then lines made by the worker's own code (label, a space, the
// line), and last the log of a real rule update loop on standard error: a
// rule set with a refused rule taken in force, then the end of input, which
// ends this program as it ends the worker.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/controller_texts.h"
#include "rules/prefilter.h"
#include "worker/flow_report.h"
#include "worker/rule_loop.h"
#include "worker/startup.h"
#include "worker/stats.h"
#include "worker/table_handover.h"

namespace {

void print(std::string_view label, std::string_view sep, std::string_view text) {
  std::fwrite(label.data(), 1, label.size(), stdout);
  std::fwrite(sep.data(), 1, sep.size(), stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main() {
  namespace texts = common::controller_texts;
  const std::pair<const char*, const char*> constants[] = {
      {"QUEUE_INPUT", texts::kQueueInput},
      {"QUEUE_OUTPUT", texts::kQueueOutput},
      {"BLOCKED", texts::kBlocked},
      {"RULES_UPDATED", texts::kRulesUpdated},
      {"STDIN_UNREADABLE", texts::kStdinUnreadable},
      {"END_OF_INPUT", texts::kEndOfInput},
      {"REFUSED_TAG", texts::kRefusedTag},
      {"COMPILE_REFUSED", texts::kCompileRefused},
      {"DECODE_REFUSED", texts::kDecodeRefused},
      {"REFUSED_REASON", texts::kRefusedReason},
      {"COMPILE_FAILED_AT", texts::kCompileFailedAt},
      {"BACKTRACKING_RULE", texts::kBacktrackingRule},
      {"BACKTRACKING_WHY", texts::kBacktrackingWhy},
      {"STATS_TAG", texts::kStatsTag},
      {"STATS_RULES", texts::kStatsRules},
      {"OUTPUT_TAG", texts::kOutputTag},
      {"STREAM_DROPPED", texts::kStreamDropped},
      {"PREFILTER_UNSUPPORTED", texts::kPrefilterUnsupported},
  };
  for (const auto& [name, value] : constants) print(name, "=", value);

  std::string queue = worker::queue_line(1000, 1001, 1002, 1003);
  queue.pop_back();  // its newline
  print("queue", " ", queue);
  print("stats_queue", " ",
        worker::stats_line(1000, true, {}, netfilter::KernelFigures{1000, 4, 0, 0}));
  print("stats_rules", " ", rules::prefilter::stats_line());
  worker::FlowFields flow;
  flow.queue = 1001;
  flow.protocol = 6;
  flow.src = {10, 0, 0, 1};
  flow.dst = {10, 0, 0, 2};
  flow.has_ports = true;
  flow.sport = 40000;
  flow.dport = 80;
  std::array<char, worker::kFlowTextBytes> text;
  print("blocked", " ",
        std::string(texts::kBlocked) + "i0616263" + std::string(worker::format_flow(flow, text)));
  print("lost", " ", *worker::LossReport().update(3, common::LineWriter::Loss::full));
  std::fflush(stdout);

  // "abc" taken, "(" refused by PCRE2, "zz" not hex; then the end of input.
  int fds[2];
  if (::pipe(fds) != 0) return 2;
  const std::string_view rules = "i0616263 i028 i0zz\n";
  if (::write(fds[1], rules.data(), rules.size()) != static_cast<ssize_t>(rules.size())) return 2;
  ::close(fds[1]);
  worker::TableHandover tables;
  worker::rule_update_loop(fds[0], tables, false);
}
