// pattern_differential.h
// A differential of the rule table against bare PCRE2 on generated rule
// lists: a generator of patterns over PCRE2's syntax (each with a subject
// built to match it), subjects around them (matches, near-misses, random
// bytes), and an oracle of its own that calls pcre2_match on each rule in
// list order with no options and no JIT. run() judges every subject with
// check() and check_across() before the table's prefilter databases attach
// and after, and holds both to the oracle and to each other. Shared by the
// unit test and the fuzz target; test code only, one thread.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_table.h"
#include "test_support.h"

namespace differential {

// Where the generator's choices come from: the bytes of a fuzz input (0 once
// they run out) or a seeded generator.
class Choices {
 public:
  explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes), seeded_(false) {}
  explicit Choices(std::uint32_t seed) : rng_(seed), seeded_(true) {}

  // A number in [0, n), n >= 1.
  unsigned below(unsigned n) {
    if (n <= 1) return 0;
    if (seeded_) return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_);
    unsigned v = 0;
    for (unsigned span = 1; span < n && at_ < bytes_.size(); span <<= 8) v = v << 8 | bytes_[at_++];
    return v % n;
  }
  bool chance(unsigned percent) { return below(100) < percent; }
  bool exhausted() const { return !seeded_ && at_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::mt19937 rng_;
  bool seeded_;
};

// One generated pattern and a subject it should match (most do: options,
// assertions and references make some miss).
struct Generated {
  std::string pattern;
  std::string sample;
  // Its meaning depends on where a search starts (\G, verbs, (*...)
  // settings): check_across is then held to the table without the database
  // only, not to the oracle's reading of a start.
  bool start_sensitive = false;
};

class Generator {
 public:
  explicit Generator(Choices& c) : c_(c) {}

  Generated pattern() {
    groups_.clear();
    out_ = {};
    caseless_ = false;
    extended_ = false;
    if (c_.chance(3)) {
      static constexpr std::string_view kStart[] = {
          "(*UTF)",        "(*CR)", "(*ANYCRLF)", "(*UCP)", "(*NO_START_OPT)", "(*LIMIT_MATCH=99)",
          "(*BSR_ANYCRLF)"};
      out_.pattern += kStart[c_.below(std::size(kStart))];
      out_.start_sensitive = true;
    }
    if (c_.chance(25)) options(out_.pattern);
    std::string sample;
    alternation(0, out_.pattern, sample);
    out_.sample = std::move(sample);
    return out_;
  }

 private:
  struct GroupInfo {
    std::string name;  // empty for none
    std::string sample;
    bool closed = false;
  };

  static constexpr std::string_view kAlphabet = "abcAB_ -.\n0";

  std::uint8_t any_byte() {
    static constexpr std::uint8_t kBytes[] = {'a',  'b',  'c',  'A',  'B',  'x',  ' ',
                                              '\n', '\r', '\t', 0x0b, 0x0c, 0x00, 0x85,
                                              0xa0, 0xe9, 0xc9, 0xff, '-',  '_'};
    return c_.chance(80) ? kBytes[c_.below(std::size(kBytes))]
                         : static_cast<std::uint8_t>(c_.below(256));
  }

  char flip_case(char ch) {
    if (caseless_ && ch >= 'a' && ch <= 'z' && c_.chance(50)) return static_cast<char>(ch - 32);
    if (caseless_ && ch >= 'A' && ch <= 'Z' && c_.chance(50)) return static_cast<char>(ch + 32);
    return ch;
  }

  // An inline setting, sometimes one that only PCRE2 reads.
  void options(std::string& p) {
    static constexpr std::string_view kSet[] = {"(?i)",  "(?-i)", "(?x)",  "(?s)",   "(?m)",
                                                "(?ix)", "(?is)", "(?-x)", "(?ims)", "(?xx)",
                                                "(?n)",  "(?^)",  "(?U)",  "(?J)"};
    // The first nine are common; the rest only PCRE2 reads.
    const std::string_view s = kSet[c_.chance(85) ? c_.below(9) : c_.below(std::size(kSet))];
    p += s;
    if (s.find('i') != std::string_view::npos) caseless_ = s.find("-i") == std::string_view::npos;
    if (s == "(?^)") caseless_ = false;
    if (s.find('x') != std::string_view::npos) extended_ = s.find("-x") == std::string_view::npos;
  }

  void alternation(int depth, std::string& p, std::string& sample) {
    const unsigned branches = c_.chance(30) ? 1 + c_.below(3) : 1;
    const unsigned taken = c_.below(branches);
    for (unsigned b = 0; b < branches; ++b) {
      if (b != 0) p += '|';
      std::string s;
      // Empty branches too.
      if (branches == 1 || !c_.chance(15)) sequence(depth, p, s);
      if (b == taken) sample += s;
    }
  }

  void sequence(int depth, std::string& p, std::string& sample) {
    // Short patterns often, where one construct decides the verdict.
    const unsigned items = 1 + c_.below(depth == 0 && c_.chance(60) ? 6 : 3);
    for (unsigned k = 0; k < items && !c_.exhausted(); ++k) item(depth, p, sample);
  }

  void item(int depth, std::string& p, std::string& sample) {
    std::string atom_p;
    std::string atom_s;
    const bool quantifiable = atom(depth, atom_p, atom_s);
    p += atom_p;
    if (!quantifiable || !c_.chance(30)) {
      sample += atom_s;
      return;
    }
    static constexpr std::string_view kQuantifiers[] = {"*",    "+",    "?",   "{2}",  "{1,3}",
                                                        "{2,}", "{,2}", "{0}", "{0,1}"};
    const std::string_view q = kQuantifiers[c_.below(std::size(kQuantifiers))];
    // White space before a quantifier, which (?x) skips.
    if (extended_ && c_.chance(20)) p += ' ';
    p += q;
    const unsigned mode = c_.below(12);
    if (mode < 3) p += '?';
    if (mode == 3) p += '+';
    unsigned times = 1;
    if (q == "*" || q == "{0}" || q == "?" || q == "{0,1}") times = q == "{0}" ? 0 : c_.below(3);
    if (q == "+" || q == "{1,3}") times = 1 + c_.below(3);
    if (q == "{2}" || q == "{2,}") times = 2 + (q == "{2,}" ? c_.below(2) : 0);
    if (q == "{,2}") {
      sample += atom_s + "{,2}";  // bytes to PCRE2 10.42
      return;
    }
    for (unsigned t = 0; t < times; ++t) sample += atom_s;
  }

  // Whether a quantifier may follow.
  bool atom(int depth, std::string& p, std::string& s) {
    // Mostly constructs the database may take, so that both paths are
    // exercised; the rest now and then.
    static constexpr unsigned kWeights[] = {10, 10, 10, 12, 12, 6, 6, 8, 5, 7, 7, 3, 2, 2};
    unsigned roll = c_.below(100);
    unsigned kind = 0;
    while (kind + 1 < std::size(kWeights) && roll >= kWeights[kind]) roll -= kWeights[kind++];
    if (depth >= 3 && (kind == 9 || kind == 10)) kind = 0;
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // literal bytes, escaped where PCRE2 would read them otherwise
        const unsigned n = 1 + c_.below(c_.chance(10) ? 40 : 4);
        for (unsigned k = 0; k < n; ++k) {
          const std::uint8_t b = any_byte();
          if (b == 0) {
            p += "\\x00";
          } else if (std::string_view("\\^$.[]|()?*+{}#").find(static_cast<char>(b)) !=
                     std::string_view::npos) {
            p += '\\';
            p += static_cast<char>(b);
          } else {
            p += static_cast<char>(b);
          }
          // Under (?x) white space (and NEL) is skipped by PCRE2.
          const bool skipped = extended_ && (b == ' ' || b == '\n' || b == '\t' || b == '\r' ||
                                             b == 0x0b || b == 0x0c || b == 0x85);
          if (!skipped) s += flip_case(static_cast<char>(b));
        }
        return true;
      }
      case 3: {  // escapes of one byte and of a class of bytes
        struct E {
          std::string_view p, s;
        };
        static constexpr E kEscapes[] = {{"\\x00", std::string_view("\0", 1)},
                                         {"\\x85", "\x85"},
                                         {"\\xe9", "\xe9"},
                                         {"\\t", "\t"},
                                         {"\\n", "\n"},
                                         {"\\x{41}", "A"},
                                         {"\\o{101}", "A"},
                                         {"\\0", std::string_view("\0", 1)},
                                         {"\\cA", "\x01"},
                                         {"\\e", "\x1b"},
                                         {"\\101", "A"},
                                         {"\\d", "7"},
                                         {"\\w", "q"},
                                         {"\\s", " "},
                                         {"\\s", "\x0b"},
                                         {"\\h", "\xa0"},
                                         {"\\v", "\x85"},
                                         {"\\D", "x"},
                                         {"\\W", "\xe9"},
                                         {"\\S", "\x85"},
                                         {"\\H", "a"},
                                         {"\\V", "a"},
                                         {"\\.", "."},
                                         {"\\ ", " "},
                                         {"\\#", "#"},
                                         {"\\x{ff}", "\xff"},
                                         {"\\R", "\r\n"},
                                         {"\\R", "\x85"},
                                         {"\\N", "a"},
                                         {"\\Qa.b\\E", "a.b"},
                                         {"\\x", std::string_view("\0", 1)},
                                         {"\\C", "a"},
                                         {"\\X", "a"},
                                         {"\\pL", "a"}};
        // The last few are refused by the database; the rest are not.
        const E& e = kEscapes[c_.chance(85) ? c_.below(std::size(kEscapes) - 8)
                                            : c_.below(std::size(kEscapes))];
        p += e.p;
        s += e.s;
        return true;
      }
      case 4: {  // classes
        struct E {
          std::string_view p, s;
        };
        static constexpr E kClasses[] = {{"[abc]", "b"},
                                         {"[^a]", "\n"},
                                         {"[a-z]", "k"},
                                         {"[[:alpha:]]", "Q"},
                                         {"[\\x80-\\xff]", "\x85"},
                                         {"[]a]", "]"},
                                         {"[\\d_]", "_"},
                                         {"[^\\s]", "\xa0"},
                                         {"[[:^digit:]x]", "y"},
                                         {"[a\\-z]", "-"},
                                         {"[\\x00-\\x1f]", "\x0b"},
                                         {"[A-Z]", "a"},
                                         {"[^A-Z]", "a"},
                                         {"[Z-a]", "_"},
                                         {"[\xe9\xc9]", "\xe9"},
                                         {"[ \x85]", "\x85"},
                                         {"[\\h]", "\xa0"},
                                         {"[\\v]", "\x85"},
                                         {"[[:space:]]", "\x0b"},
                                         {"[[:punct:]]", "!"},
                                         {"[\\b]", "\b"},
                                         {"[[:word:]]", "_"},
                                         {"[\\Qa]\\E]", "]"}};
        const E& e = kClasses[c_.below(std::size(kClasses))];
        p += e.p;
        for (const char ch : e.s) s += flip_case(ch);
        return true;
      }
      case 5: {  // assertions and \K, \G
        static constexpr std::string_view kAnchors[] = {"^",   "$",   "\\A", "\\z", "\\Z",
                                                        "\\b", "\\B", "\\K", "\\G"};
        const std::string_view a = kAnchors[c_.below(std::size(kAnchors))];
        p += a;
        if (a == "\\G") out_.start_sensitive = true;
        return false;
      }
      case 6:
        p += '.';
        s += c_.chance(90) ? 'z' : '\n';
        return true;
      case 7: {  // back-references, every spelling, to any group so far
        if (groups_.empty()) {
          p += 'r';
          s += 'r';
          return true;
        }
        // Mostly a group already closed; now and then one still open.
        std::size_t g = c_.below(static_cast<unsigned>(groups_.size()));
        for (std::size_t k = 0; k < groups_.size() && !groups_[g].closed && c_.chance(85); ++k) {
          g = (g + 1) % groups_.size();
        }
        const GroupInfo& info = groups_[g];
        const std::size_t number = g + 1;
        const std::string n = std::to_string(number);
        const std::string rel = std::to_string(groups_.size() - g);
        std::vector<std::string> forms = {"\\" + n, "\\g" + n, "\\g{" + n + "}", "\\g-" + rel,
                                          "\\g{-" + rel + "}"};
        if (!info.name.empty()) {
          for (const std::string& f :
               {"\\k<" + info.name + ">", "\\k'" + info.name + "'", "\\k{" + info.name + "}",
                "\\g{" + info.name + "}", "(?P=" + info.name + ")"}) {
            forms.push_back(f);
          }
        }
        // Often a change of case just before it, in its own group or not.
        const unsigned change = c_.below(8);
        if (change == 0) {
          p += caseless_ ? "(?-i)" : "(?i)";
          caseless_ = !caseless_;
        }
        if (change == 1) p += caseless_ ? "(?-i:" : "(?i:";
        p += forms[c_.below(static_cast<unsigned>(forms.size()))];
        if (change == 1) p += ')';
        const bool was_caseless = caseless_;
        if (change == 1) caseless_ = !caseless_;
        // With (?i) in force the reference matches either case: after a
        // change to caseless, the sample takes the other case throughout.
        for (const char ch : info.sample) {
          const bool letter = (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z';
          s += change <= 1 && caseless_ && letter ? static_cast<char>(ch ^ 0x20) : flip_case(ch);
        }
        caseless_ = was_caseless;
        return true;
      }
      case 8:  // an inline setting for the rest of the group
        options(p);
        return false;
      case 9:
      case 10: {  // groups
        if (c_.chance(25)) {
          // A group of one letter, whose references the library reads
          // closest to PCRE2.
          static constexpr std::string_view kSmall[][2] = {{"a", "a"},     {"B", "B"},
                                                           {"[a-c]", "b"}, {"[[:alpha:]]", "Q"},
                                                           {"\\w", "z"},   {"[xX]", "x"}};
          const auto& small = kSmall[c_.below(std::size(kSmall))];
          const bool named = c_.chance(40);
          const std::string name = named ? "g" + std::to_string(groups_.size() + 1) : "";
          p += named ? "(?<" + name + ">" : "(";
          p += small[0];
          p += ')';
          std::string sample;
          for (const char ch : small[1]) sample += flip_case(ch);
          groups_.push_back({name, sample, true});
          s += sample;
          return true;
        }
        static constexpr std::string_view kOpen[] = {"(",    "(?:",   "(?<n>", "(?P<n>", "(?'n'",
                                                     "(?i:", "(?-i:", "(?x:",  "(?s:",   "(?m:",
                                                     "(?=",  "(?!",   "(?>",   "(?|"};
        const std::string_view open = kOpen[c_.below(std::size(kOpen) - (c_.chance(85) ? 2 : 0))];
        std::string opening(open);
        std::string name;
        const std::size_t at = opening.find('n');
        const bool capturing = open == "(" || (at != std::string::npos && open != "(?-i:");
        if (at != std::string::npos && capturing) {
          name = "g" + std::to_string(groups_.size() + 1);
          opening.replace(at, 1, name);
        }
        p += opening;
        const bool was_caseless = caseless_;
        const bool was_extended = extended_;
        if (open == "(?i:") caseless_ = true;
        if (open == "(?-i:") caseless_ = false;
        if (open == "(?x:") extended_ = true;
        std::size_t index = groups_.size();
        if (capturing) groups_.push_back({name, {}, false});
        std::string inner;
        alternation(depth + 1, p, inner);
        p += ')';
        caseless_ = was_caseless;
        extended_ = was_extended;
        if (capturing) {
          groups_[index].sample = inner;
          groups_[index].closed = true;
        }
        const bool lookahead = open == "(?=" || open == "(?!";
        if (open != "(?!") s += lookahead ? "" : inner;
        if (open == "(?=") s += inner;  // what the lookahead wants next
        return !lookahead || c_.chance(10);
      }
      case 11: {  // lookbehind of fixed length
        const bool negative = c_.chance(40);
        p += negative ? "(?<!" : "(?<=";
        const std::string lit(1 + c_.below(2), static_cast<char>("abA"[c_.below(3)]));
        p += lit;
        p += ')';
        if (!negative) {
          s += lit;  // a subject that starts with what is looked back for
        }
        return false;
      }
      case 12: {  // conditionals and verbs
        static constexpr std::string_view kOther[] = {
            "(?(1)a|b)", "(*SKIP)", "(*PRUNE)",  "(*COMMIT)",     "(*FAIL)",
            "(*ACCEPT)", "(*THEN)", "(*MARK:m)", "(?(?=a)ab|cd)", "(?#note)",
            "(?C1)",     "(?1)",    "(?R)?"};
        const std::string_view o = kOther[c_.below(std::size(kOther))];
        p += o;
        if (o.starts_with("(*")) out_.start_sensitive = true;
        if (o == "(?(1)a|b)") s += 'b';
        if (o == "(?(?=a)ab|cd)") s += "ab";
        return false;
      }
      default: {  // a long literal
        const unsigned n = 16 + c_.below(64);
        for (unsigned k = 0; k < n; ++k) {
          const char ch = kAlphabet[c_.below(static_cast<unsigned>(kAlphabet.size()))];
          if (ch == '.') {
            p += "\\.";
          } else if (extended_ && (ch == ' ' || ch == '\n')) {
            p += '\\';
            p += ch;
          } else {
            p += ch;
          }
          s += flip_case(ch);
        }
        return true;
      }
    }
  }

  Choices& c_;
  Generated out_;
  std::vector<GroupInfo> groups_;
  bool caseless_ = false;
  bool extended_ = false;
};

// A subject made from a rule's sample: the sample, one with a few bytes
// changed (a near-miss), bytes around it, or random bytes.
inline std::string subject_from(Choices& c, const std::string& sample) {
  static constexpr std::uint8_t kNoise[] = {'a',  'A',  'b',  'B',  'x',  ' ',  '\n', '\r',
                                            0x0b, 0x00, 0x85, 0xa0, 0xe9, 0xff, '_',  '-'};
  const auto noise = [&] {
    return c.chance(85) ? static_cast<char>(kNoise[c.below(std::size(kNoise))])
                        : static_cast<char>(c.below(256));
  };
  std::string s;
  switch (c.below(5)) {
    case 0:
      s = sample;
      break;
    case 1:
    case 2: {
      s = sample;
      const unsigned changes = 1 + c.below(3);
      for (unsigned k = 0; k < changes; ++k) {
        const std::size_t at = s.empty() ? 0 : c.below(static_cast<unsigned>(s.size()));
        switch (c.below(5)) {
          case 0:
            if (!s.empty()) s[at] = noise();
            break;
          case 1:
            if (!s.empty()) s.erase(at, 1);
            break;
          case 2:
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), noise());
            break;
          case 3:  // the other case of a letter
            if (!s.empty() && ((s[at] | 0x20) >= 'a' && (s[at] | 0x20) <= 'z')) s[at] ^= 0x20;
            break;
          default:
            if (!s.empty()) s += s.substr(at);
            break;
        }
      }
      break;
    }
    case 3: {
      for (unsigned k = c.below(8); k > 0; --k) s += noise();
      s += sample;
      for (unsigned k = c.below(8); k > 0; --k) s += noise();
      break;
    }
    default:
      for (unsigned k = c.below(48); k > 0; --k) s += noise();
      break;
  }
  if (s.size() > 256) s.resize(256);
  return s;
}

// One rule of a generated list: its prefix (i0 i1 o0 o1) and pattern.
struct RuleSpec {
  std::string prefix;
  Generated generated;
};

// A whole generated case: rules in line order and the subjects to judge.
struct Case {
  std::vector<RuleSpec> rules;
  std::vector<std::string> subjects;
  // A later rule line: the same rules but for one left out, one new and one
  // moved (empty: none).
  std::vector<RuleSpec> next_rules;
};

inline Case generate_case(Choices& c) {
  Case out;
  Generator g(c);
  const unsigned rules = 1 + c.below(6);
  static constexpr std::string_view kPrefixes[] = {"i0", "i0", "i1", "o0", "o1", "i0"};
  for (unsigned r = 0; r < rules; ++r) {
    out.rules.push_back({std::string(kPrefixes[c.below(std::size(kPrefixes))]), g.pattern()});
  }
  const unsigned subjects = 4 + c.below(12);
  for (unsigned k = 0; k < subjects; ++k) {
    const RuleSpec& from = out.rules[c.below(static_cast<unsigned>(out.rules.size()))];
    std::string s = subject_from(c, from.generated.sample);
    // Two rules' subjects in one, so that an earlier rule can win.
    if (c.chance(15)) s += subject_from(c, out.rules[c.below(rules)].generated.sample);
    out.subjects.push_back(std::move(s));
  }
  out.subjects.push_back("");
  out.next_rules = out.rules;
  std::vector<RuleSpec>& next = out.next_rules;
  if (next.size() > 1 && c.chance(50))
    next.erase(next.begin() + c.below(static_cast<unsigned>(next.size())));
  if (c.chance(60)) {
    const RuleSpec added{std::string(kPrefixes[c.below(std::size(kPrefixes))]), g.pattern()};
    next.insert(next.begin() + c.below(static_cast<unsigned>(next.size()) + 1), added);
  }
  if (next.size() > 1 && c.chance(40)) {
    std::swap(next[c.below(static_cast<unsigned>(next.size()))],
              next[c.below(static_cast<unsigned>(next.size()))]);
  }
  return out;
}

// Bare PCRE2: each rule compiled with no options, matched with no options
// and no JIT, one after the other in list order. A matching error leaves the
// answer unknown (the table's handling of errors is tested elsewhere); the
// caller then holds the table to itself only.
class Oracle {
 public:
  // The lists in table order: input whitelist, input blacklist, output
  // whitelist, output blacklist; per rule its place among all rules added.
  Oracle()
      : match_data_(pcre2_match_data_create(1, nullptr)),
        context_(pcre2_match_context_create(nullptr)) {
    // Generated patterns are short and their subjects too; a rule that takes
    // more than this has the answer left unknown rather than the run slowed.
    pcre2_set_match_limit(context_, 200000);
  }
  ~Oracle() {
    for (auto& list : lists_) {
      for (const Entry& e : list) pcre2_code_free(e.code);
    }
    pcre2_match_data_free(match_data_);
    pcre2_match_context_free(context_);
  }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // False when PCRE2 refuses the pattern (the table must refuse it too).
  bool add(std::string_view prefix, const Generated& g) {
    if (g.pattern.find('\0') != std::string::npos) return false;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(g.pattern.data()),
                                     g.pattern.size(), 0, &error_code, &error_offset, nullptr);
    if (code == nullptr) return false;
    const bool input = (prefix[0] | 0x20) == 'i';
    const bool white = prefix[1] == '1';
    std::uint32_t lookbehind = 0;
    pcre2_pattern_info(code, PCRE2_INFO_MAXLOOKBEHIND, &lookbehind);
    lists_[std::size_t{input ? 0u : 2u} + (white ? 0u : 1u)].push_back(
        {code, lookbehind, g.start_sensitive});
    return true;
  }

  // The answer of check(): the deciding rule's list and index, or a pass.
  struct Answer {
    bool known = true;
    std::size_t list = 0;
    std::size_t index = kNone;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  };

  Answer check(std::string_view s, bool input) {
    const std::size_t black = input ? 1 : 3;
    for (std::size_t i = 0; i < lists_[black].size(); ++i) {
      const int m = matches(lists_[black][i].code, s);
      if (m < 0) return {false};
      if (m == 1) return {true, black, i};
    }
    const std::size_t white = black - 1;
    for (std::size_t i = 0; i < lists_[white].size(); ++i) {
      const int m = matches(lists_[white][i].code, s);
      if (m < 0) return {false};
      if (m == 0) return {true, white, i};
    }
    return {};
  }

  // The answer of check_across(): the first blacklist rule with a match that
  // starts in [start_offset, start_limit + its longest lookbehind] and ends
  // past `history`, trying each start alone.
  Answer across(std::string_view s, std::size_t history, std::size_t start_offset,
                std::size_t start_limit, bool input) {
    const std::size_t black = input ? 1 : 3;
    for (std::size_t i = 0; i < lists_[black].size(); ++i) {
      const Entry& e = lists_[black][i];
      if (e.start_sensitive) return {false};
      const std::size_t last = std::min(s.size(), start_limit + e.lookbehind);
      for (std::size_t at = start_offset; at <= last; ++at) {
        const int rc = pcre2_match(e.code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), at,
                                   PCRE2_ANCHORED, match_data_, context_);
        if (rc == PCRE2_ERROR_NOMATCH) continue;
        if (rc < 0) return {false};
        if (pcre2_get_ovector_pointer(match_data_)[1] > history) return {true, black, i};
      }
    }
    return {};
  }

 private:
  struct Entry {
    pcre2_code* code;
    std::size_t lookbehind;
    bool start_sensitive;
  };

  // 1 match, 0 none, -1 error.
  int matches(const pcre2_code* code, std::string_view s) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0,
                               match_data_, context_);
    return rc >= 0 ? 1 : rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
  }

  std::vector<Entry> lists_[4];
  pcre2_match_data* match_data_;
  pcre2_match_context* context_;
};

// What one run compared, for a caller that checks the run was not vacuous.
struct Tally {
  std::size_t cases = 0;
  std::size_t rules = 0;
  std::size_t in_database = 0;
  std::size_t compared = 0;  // answers held to the oracle
  std::size_t unknown = 0;   // answers held to the table without its databases only
  std::size_t blocked = 0;
  std::size_t inherited = 0;  // rules of a next list found through an earlier database
};

namespace detail {

// Per subject and direction: check(), then check_across() at a seam.
struct Call {
  std::size_t subject;
  bool input;
  bool across;
  std::size_t history, start_offset, start_limit;
};

inline std::vector<Call> calls_for(const std::vector<std::string>& subjects) {
  std::vector<Call> calls;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const std::size_t n = subjects[i].size();
    for (const bool input : {true, false}) {
      calls.push_back({i, input, false, 0, 0, 0});
      if (n == 0) continue;
      // The seam somewhere in the subject; starts from the beginning or from
      // a little before the seam, up to the end or a little after it.
      const std::size_t history = (i * 7 + 3) % n;
      const std::size_t start_offset = i % 3 == 0 ? history - std::min<std::size_t>(history, 4) : 0;
      const std::size_t start_limit = i % 2 == 0 ? n : std::min(n, history + 2);
      calls.push_back({i, input, true, history, start_offset, start_limit});
    }
  }
  return calls;
}

// One rule list as a table and as the oracle's rules.
class Subject {
 public:
  // Empty when the table and PCRE2 agree on which rules compile.
  std::string load(const std::vector<RuleSpec>& rules, Tally& tally) {
    for (const RuleSpec& r : rules) {
      const bool taken = oracle_.add(r.prefix, r.generated);
      const bool added = table_.add(test_support::token(r.prefix, r.generated.pattern)).has_value();
      listing_ += " " + r.prefix + ":" + test_support::hex(r.generated.pattern);
      if (taken != added) return "table and PCRE2 disagree on compiling" + listing_;
      tally.rules += added;
    }
    return "";
  }
  rules::RuleTable& table() { return table_; }

  // Judges every call, holding each answer to the oracle (`earlier` empty)
  // or to `earlier`, the same table's answers at an earlier stage; the
  // answers go to `out`. Returns the first difference described.
  std::string judge_all(const std::vector<std::string>& subjects, const std::vector<Call>& calls,
                        const char* stage, const std::vector<Oracle::Answer>& earlier,
                        std::vector<Oracle::Answer>& out, Tally& tally) {
    out.clear();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      const std::string& s = subjects[c.subject];
      const Oracle::Answer got = judge(s, c);
      out.push_back(got);
      Oracle::Answer want;
      if (earlier.empty()) {
        want = c.across ? oracle_.across(s, c.history, c.start_offset, c.start_limit, c.input)
                        : oracle_.check(s, c.input);
      } else {
        want = earlier[i];
      }
      if (!want.known || !got.known) {
        tally.unknown += earlier.empty();
        continue;
      }
      if (earlier.empty()) {
        ++tally.compared;
        tally.blocked += want.index != Oracle::Answer::kNone;
      }
      if (want.index != got.index ||
          (want.index != Oracle::Answer::kNone && want.list != got.list)) {
        return describe(s, c, stage, want, got);
      }
    }
    return "";
  }

 private:
  // An answer a matching error decided (the table blocks on it) is known to
  // be the table's own: neither PCRE2 without limits nor a database, which
  // may rule the rule out, need agree with it.
  Oracle::Answer judge(const std::string& s, const Call& c) {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()),
                                          s.size());
    const std::uint64_t errors = rules::thread_match_errors().count;
    Oracle::Answer a =
        where(c.across ? table_.check_across(b, c.history, c.start_offset, c.start_limit, c.input)
                       : table_.check(b, c.input));
    a.known = rules::thread_match_errors().count == errors;
    return a;
  }

  Oracle::Answer where(const rules::Rule* rule) const {
    Oracle::Answer a;
    if (rule == nullptr) return a;
    for (std::size_t list = 0; list < 4; ++list) {
      const bool input = list < 2;
      const std::span<const rules::Rule> rules =
          list % 2 == 0 ? table_.whitelist(input) : table_.blacklist(input);
      if (rule >= rules.data() && rule < rules.data() + rules.size()) {
        a.list = list;
        a.index = static_cast<std::size_t>(rule - rules.data());
      }
    }
    return a;
  }

  static std::string show(const Oracle::Answer& a) {
    return a.index == Oracle::Answer::kNone
               ? std::string("pass")
               : "list " + std::to_string(a.list) + " rule " + std::to_string(a.index);
  }

  std::string describe(const std::string& s, const Call& c, const char* stage,
                       const Oracle::Answer& want, const Oracle::Answer& got) const {
    return std::string(stage) + (c.input ? " input " : " output ") +
           (c.across
                ? "check_across(history " + std::to_string(c.history) + ", starts " +
                      std::to_string(c.start_offset) + "-" + std::to_string(c.start_limit) + ")"
                : "check") +
           ": want " + show(want) + ", got " + show(got) + " on " + test_support::hex(s) + ";" +
           listing_;
  }

  rules::RuleTable table_{/*for_streams=*/true};
  Oracle oracle_;
  std::string listing_;
};

}  // namespace detail

// Judges every subject of `k` with check() and check_across() on a table of
// its rules, before and after its databases attach; then, when `k` has a
// next list, on a table of that list that first finds the rules the first
// table's databases hold through them (as a new rule line does) and then
// through its own. Returns the first difference described, or "" when there
// is none.
inline std::string run(const Case& k, Tally& tally) {
  ++tally.cases;
  const std::vector<detail::Call> calls = detail::calls_for(k.subjects);
  std::vector<Oracle::Answer> before;
  std::vector<Oracle::Answer> after;
  detail::Subject first;
  std::string d = first.load(k.rules, tally);
  if (d.empty()) d = first.judge_all(k.subjects, calls, "without the database,", {}, before, tally);
  if (!d.empty()) return d;
  first.table().start_prefilter();
  first.table().wait_prefilter();
  for (std::size_t list = 0; list < 4; ++list) {
    if (const rules::prefilter::ListDatabase* db = first.table().prefilter_database(list)) {
      tally.in_database += db->scanned_rules();
    }
  }
  d = first.judge_all(k.subjects, calls, "once the database attached,", before, after, tally);
  if (!d.empty() || k.next_rules.empty()) return d;

  detail::Subject next;
  d = next.load(k.next_rules, tally);
  if (!d.empty()) return d;
  next.table().inherit_prefilter(first.table());
  for (std::size_t list = 0; list < 4; ++list) {
    if (next.table().inherited_database(list) != nullptr) {
      tally.inherited += (list % 2 == 0 ? next.table().whitelist(list < 2).size()
                                        : next.table().blacklist(list < 2).size()) -
                         next.table().inherited_unscanned(list).size();
    }
  }
  d = next.judge_all(k.subjects, calls, "next list, through the earlier database,", {}, before,
                     tally);
  if (!d.empty()) return d;
  next.table().start_prefilter();
  next.table().wait_prefilter();
  for (std::size_t list = 0; list < 4; ++list) {
    if (const rules::prefilter::ListDatabase* db = next.table().prefilter_database(list)) {
      tally.in_database += db->scanned_rules();
    }
  }
  return next.judge_all(k.subjects, calls, "next list, once its own database attached,", before,
                        after, tally);
}

}  // namespace differential
