// differential_fuzz.cpp
// libFuzzer target: the rule table against bare PCRE2 on whole rule lists
// (tests/unit/pattern_differential.h). An input whose first byte is even
// drives the pattern and subject generator with its remaining bytes; an odd
// one is text: rule tokens one per line (empty lines skipped) (prefix and hex pattern, as on a rule
// line), a line "--", then subjects in hex one per line. Every subject is
// judged with check() and check_across() before the table's prefilter
// databases attach and after; any difference from the oracle, or between the
// two, aborts with the rules and the subject.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pattern_differential.h"

namespace {

// The text form; false when it is not well formed (the input is skipped).
bool parse_text(std::string_view text, differential::Case& k) {
  bool subjects = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line == "--") {
      subjects = true;
      continue;
    }
    if (!subjects && line.size() < 2) return false;
    const std::string_view hex = subjects ? line : line.substr(2);
    if (hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return false;
    }
    const std::vector<std::uint8_t> bytes = test_support::from_hex(hex);
    std::string decoded(bytes.begin(), bytes.end());
    if (subjects) {
      k.subjects.push_back(std::move(decoded));
    } else {
      differential::Generated g;
      g.pattern = std::move(decoded);
      // Not known from the text alone: check_across is held to the oracle
      // only for patterns without a verb or \G.
      g.start_sensitive =
          g.pattern.find("(*") != std::string::npos || g.pattern.find("\\G") != std::string::npos;
      k.rules.push_back({std::string(line.substr(0, 2)), std::move(g)});
    }
  }
  return !k.rules.empty() && k.rules.size() <= 16 && k.subjects.size() <= 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  differential::Case k;
  if (data[0] % 2 != 0) {
    if (!parse_text({reinterpret_cast<const char*>(data) + 1, size - 1}, k)) return 0;
  } else {
    differential::Choices choices({data + 1, size - 1});
    k = differential::generate_case(choices);
  }
  differential::Tally tally;
  const std::string difference = differential::run(k, tally);
  if (!difference.empty()) {
    std::fprintf(stderr, "differential: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
