// nfqueue-check: reads one rule line on standard input and builds the filter
// table the worker would build from it, with the same code, so a controller
// can learn before sending a new rule set whether the worker would refuse any
// of its tokens. Each refused token is logged exactly as the worker logs it
// ("[add] Unable to ..."). Each usable rule whose nested quantifiers can
// backtrack without bound (rules/backtracking.h) gets a warning line, which
// leaves the exit status as it is. Exit status: 0 every token is usable, 1 at
// least one was refused, 2 no whole line could be read or an argument is
// unknown.
#include <unistd.h>

#include <string_view>

#include "common/controller_texts.h"
#include "common/log.h"
#include "common/std_streams.h"
#include "common/text.h"
#include "rules/backtracking.h"
#include "worker/rule_loop.h"

namespace worker {

constexpr std::string_view kUsage =
    "Usage: nfqueue-check [--help]\n"
    "Reads one rule line on standard input and builds the filter table the worker would\n"
    "build from it. Each refused token is logged on standard error as the worker logs it.\n"
    "Exit status: 0 every token is usable, 1 at least one was refused, 2 no whole line\n"
    "could be read (or an unknown argument).\n";

}  // namespace worker

int main(int argc, char** argv) {
  using namespace worker;
  if (!common::ensure_standard_streams()) ::_exit(2);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return common::write_all(STDOUT_FILENO, kUsage) ? 0 : 2;
  }
  if (argc > 1) {
    common::logf("[check] Invalid argument: %s: unknown option (the only option is --help)",
                 common::quote(argv[1]).c_str());
    return 2;
  }
  LineReader reader(STDIN_FILENO);
  const auto line = reader.read_line();
  if (!line) {
    common::logf("[check] Unable to read a rule line from stdin: %s", line.error().c_str());
    return 2;
  }
  const BuiltTable built = build_table(*line);
  for (const bool input : {true, false}) {
    for (const bool white : {false, true}) {
      for (const rules::Rule& r :
           white ? built.table->whitelist(input) : built.table->blacklist(input)) {
        const auto pattern = common::hex_decode(std::string_view(r.token).substr(2));
        if (!pattern) continue;
        if (const auto at = rules::unbounded_backtracking(*pattern)) {
          namespace texts = common::controller_texts;
          common::logf(
              "%s%s%s (the repeated group at offset %zu of its pattern): a payload "
              "that drives its match into the match limit is blocked in its name",
              texts::kBacktrackingRule, r.token.c_str(), texts::kBacktrackingWhy, *at);
        }
      }
    }
  }
  if (built.refused != 0) {
    common::logf("[check] %zu of %zu rule(s) refused", built.refused, built.tokens);
    return 1;
  }
  common::logf("[check] %zu rule(s) accepted", built.tokens);
  return 0;
}
