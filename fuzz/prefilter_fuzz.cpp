// prefilter_fuzz.cpp
// libFuzzer target: one pattern and a few payloads. The pattern is either
// the input's first line taken as it is (first byte odd) or built from PCRE2
// constructs that the input's first bytes pick (first byte even: anchors,
// classes, inline options, lookarounds, backreferences, \K, escapes,
// quantifiers); the bytes after the first newline, split at 0xff bytes, are
// the payloads. The pattern becomes an incoming blacklist rule and an
// outgoing whitelist rule of one table, whose prefilter databases are built
// and attached before any payload is judged.
//
// Oracle: for every payload, check() must give bare pcre2_match's verdict in
// both directions (blocked by the blacklist exactly when the pattern
// matches, by the whitelist exactly when it does not), whether the rule is
// answered by the literal path, by the prefilter and PCRE2, or by PCRE2
// alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_table.h"

namespace {

using rules::kMatchLimits;
using rules::RuleTable;

constexpr std::string_view kPieces[] = {
    "a",           "b",     "ab",  "A",   "\\n",      ".",      "\\s",    "\\S",  "\\w",
    "\\W",         "\\d",   "\\b", "\\B", "[a-c]",    "[^a]",   "[\\n]",  "(",    ")",
    "|",           "*",     "+",   "?",   "{2}",      "{1,3}",  "{,2}",   "{0}",  "*?",
    "++",          "^",     "$",   "\\A", "\\Z",      "\\z",    "(?i)",   "(?m)", "(?s)",
    "(?x)",        "(?-i)", "(?:", "(?=", "(?!",      "(?<=a)", "(?<!b)", "(?>",  "\\1",
    "\\x00",       "\\xff", "\\x", "\\K", "\\Qa.\\E", "\\h",    "\\v",    "\\R",  "\\N",
    "[[:alpha:]]", "\\cA",  "\\e", "\\t", "\\r",      " ",      "#",      "(?|",  "(?<n>",
    "\\k<n>",      "\\G",   "\\.", "\\/", "\\x3a",    "\xe9",   "\\012",  "\\0",  "[]a]",
};

std::string built_pattern(const std::uint8_t* data, std::size_t n) {
  std::string p;
  for (std::size_t i = 1; i < n && i < 24; ++i) p += kPieces[data[i] % std::size(kPieces)];
  return p;
}

struct OwnedCode {
  pcre2_code* code;
  ~OwnedCode() { pcre2_code_free(code); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view head = input.substr(0, newline);
  const std::string pattern =
      data[0] % 2 != 0 ? std::string(head.substr(1)) : built_pattern(data, head.size());
  if (pattern.find('\0') != std::string::npos) return 0;

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const OwnedCode oracle{pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       0, &error_code, &error_offset, nullptr)};
  if (oracle.code == nullptr) return 0;
  static pcre2_match_data* const kMatchData = pcre2_match_data_create(1, nullptr);
  // The limits check() matches under.
  static pcre2_match_context* const kMatchContext = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimits.match);
    pcre2_set_depth_limit(c, kMatchLimits.depth);
    return c;
  }();

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : pattern) {
    hex += kDigits[static_cast<std::uint8_t>(c) >> 4];
    hex += kDigits[static_cast<std::uint8_t>(c) & 0xf];
  }
  RuleTable table;
  if (!table.add("i0" + hex) || !table.add("o1" + hex)) std::abort();
  table.start_prefilter();
  table.wait_prefilter();

  std::string_view rest = newline == std::string_view::npos ? head : input.substr(newline + 1);
  for (int k = 0; k < 8; ++k) {
    const std::size_t cut = rest.find('\xff');
    const std::string_view payload = rest.substr(0, cut);
    const auto* b = reinterpret_cast<const std::uint8_t*>(payload.data());
    const int rc = pcre2_match(oracle.code, b, payload.size(), 0, 0, kMatchData, kMatchContext);
    const bool matches = rc >= 0 || rc == PCRE2_ERROR_PARTIAL;
    const std::span<const std::uint8_t> s(b, payload.size());
    // A matching error blocks when the blacklist rule is asked; a database
    // that rules the rule out (rightly: it cannot match) lets the payload
    // pass. A whitelist rule blocks either way.
    const bool unknown = !matches && rc != PCRE2_ERROR_NOMATCH;
    if ((!unknown && (table.check(s, true) != nullptr) != matches) ||
        (table.check(s, false) != nullptr) == matches) {
      std::fprintf(stderr, "prefilter oracle: /%s/ (%s) on %zu bytes: PCRE2 says %d\n",
                   pattern.c_str(),
                   table.prefilter_database(1) != nullptr ? "prefiltered" : "not prefiltered",
                   payload.size(), matches);
      std::abort();
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return 0;
}
