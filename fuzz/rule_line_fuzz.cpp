// rule_line_fuzz.cpp
// libFuzzer target: the bytes up to the first newline are one rule line as
// the rule update loop reads it; the bytes after it, split at 0xff bytes (at
// most four pieces; the line itself when there is no newline), are payloads,
// which may hold newlines and zero bytes. The line goes
// through split_rule_line and build_table, and every payload through check()
// in both directions.
//
// Oracle: a model of the rule set made here with a split, a hex decoder and
// direct PCRE2 calls of its own must give the same tokens, the same four rule
// lists, the same count of refused tokens and, for every payload, the same
// verdict and the same "BLOCKED" line (made from the deciding rule) or none.
//
// Run with a small -max_len (scripts/fuzz uses 256) so that patterns with
// catastrophic backtracking stay cheap; PCRE2's match limit bounds them in any
// case. -close_fd_mask=2 silences the "[add]" lines of refused tokens.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_table.h"
#include "worker/rule_loop.h"

namespace {

using rules::kMatchLimits;
using rules::Match;
using rules::Pcre2CodePtr;
using rules::Rule;
using rules::RuleTable;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "rule line oracle: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) violated(what);
}

struct ModelRule {
  std::string token;
  Pcre2CodePtr code;
};

struct Model {
  std::vector<ModelRule> lists[4];  // input white, input black, output white, output black
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::vector<std::string_view> model_split(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (i - start >= 2) pieces.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

Model model_table(const std::vector<std::string_view>& tokens) {
  Model m;
  for (std::string_view t : tokens) {
    const std::optional<std::string> pattern = unhex(t.substr(2));
    if (!pattern || pattern->find('\0') != std::string::npos) continue;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    Pcre2CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern->data()), pattern->size(),
                                    0, &error_code, &error_offset, nullptr));
    if (!code) continue;
    const bool input = t[0] == 'i' || t[0] == 'I';
    const bool white = t[1] == '1';
    m.lists[(input ? 0 : 2) + (white ? 0 : 1)].push_back({std::string(t), std::move(code)});
  }
  return m;
}

bool same_tokens(std::span<const Rule> got, const std::vector<ModelRule>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].token != want[i].token) return false;
  }
  return true;
}

// Under the limits check() matches with; a matching error is its own answer.
Match model_matches(const ModelRule& r, std::string_view subject, pcre2_match_data* md) {
  static pcre2_match_context* const kMatchContext = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimits.match);
    pcre2_set_depth_limit(c, kMatchLimits.depth);
    return c;
  }();
  const int rc = pcre2_match(r.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, md, kMatchContext);
  if (rc >= 0 || rc == PCRE2_ERROR_PARTIAL) return Match::yes;
  return rc == PCRE2_ERROR_NOMATCH ? Match::no : Match::error;
}

// The token that blocks `subject`, or nothing when it passes.
const std::string* model_check(const Model& m, std::string_view subject, bool is_input,
                               pcre2_match_data* md) {
  const std::vector<ModelRule>& white = m.lists[is_input ? 0 : 2];
  const std::vector<ModelRule>& black = m.lists[is_input ? 1 : 3];
  // A rule whose match fails with an error blocks, on either list.
  for (const ModelRule& r : black) {
    if (model_matches(r, subject, md) != Match::no) return &r.token;
  }
  for (const ModelRule& r : white) {
    if (model_matches(r, subject, md) != Match::yes) return &r.token;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view line = input.substr(0, nl);
  std::vector<std::string_view> payloads;
  if (nl == std::string_view::npos) {
    payloads.push_back(line);
  } else {
    std::string_view rest = input.substr(nl + 1);
    while (payloads.size() < 4) {
      const std::size_t end = rest.find('\xff');
      payloads.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  const std::vector<std::string_view> tokens = worker::split_rule_line(line);
  const std::vector<std::string_view> want_tokens = model_split(line);
  require(tokens.size() == want_tokens.size(), "the same number of tokens");
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    require(tokens[i].data() == want_tokens[i].data() && tokens[i].size() == want_tokens[i].size(),
            "tokens are the pieces between single spaces");
  }

  const worker::BuiltTable built = worker::build_table(line);
  const RuleTable& table = *built.table;
  const Model model = model_table(want_tokens);
  require(same_tokens(table.whitelist(true), model.lists[0]) &&
              same_tokens(table.blacklist(true), model.lists[1]) &&
              same_tokens(table.whitelist(false), model.lists[2]) &&
              same_tokens(table.blacklist(false), model.lists[3]),
          "the same rules in the same lists and order");
  std::size_t rules = 0;
  for (const auto& l : model.lists) rules += l.size();
  require(table.pattern_count() == rules, "one pattern per rule");
  require(built.tokens == tokens.size() && built.refused == tokens.size() - rules,
          "every token kept or refused");

  static pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  for (std::string_view payload : payloads) {
    for (const bool is_input : {true, false}) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
      const Rule* blocked_by = table.check({bytes, payload.size()}, is_input);
      const bool passed = blocked_by == nullptr;
      const std::string lines = passed ? std::string() : "BLOCKED " + blocked_by->token + "\n";
      const std::string* blocker = model_check(model, payload, is_input, md);
      require(passed == (blocker == nullptr), "the same verdict");
      require(lines == (blocker ? "BLOCKED " + *blocker + "\n" : std::string()),
              "one BLOCKED line naming the deciding token, none for a pass");
    }
  }
  return 0;
}
