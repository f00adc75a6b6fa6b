/*
 * Walks the pattern once, left to right, by recursive descent and stops at the first construct it
 * does not accept, returning a static phrase that says why; null means every construct was
 * accepted. Control runs from refusal through alternation, sequence and group, and back into
 * alternation for each nested group. All steps share one cursor, so a helper that succeeds leaves
 * it just past what it read. Groups are recorded as they open and marked closed as they end, which
 * is how a back-reference is judged on the spot. Its clash with option settings is judged only at
 * the end, since either may come first.
 */
#include "rules/pattern_admission.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ascii.h"

namespace rules::pattern_admission {

namespace {

// One bit per option letter, so a set of options fits one unsigned. The parser acts only on the x
// bit; the other three are tracked so that repeated letters are noticed.
constexpr unsigned kCaseless = 1;
constexpr unsigned kMultiline = 2;
constexpr unsigned kDotall = 4;
constexpr unsigned kExtended = 8;

using common::hex_value;
using common::is_alnum;
using common::is_alpha;
using common::is_digit;
constexpr bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }
// The cast matters where char is signed: there a byte such as 0x85 is negative and a plain
// comparison with 0x80 would never hold.
constexpr bool high(char c) noexcept { return static_cast<std::uint8_t>(c) >= 0x80; }
// What PCRE2 (no UTF) and the library both skip under x; PCRE2 also skips
// 0x85, which is refused instead.
constexpr bool extended_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The POSIX class names both read alike in a class ([:name:] and [:^name:]).
constexpr std::string_view kPosixNames[] = {"alnum", "alpha", "blank", "cntrl", "digit",
                                            "graph", "lower", "print", "punct", "space",
                                            "upper", "word",  "xdigit"};

// Serves one pattern: the cursor and the group records are not reset, so each pattern needs a new
// object. It keeps views into the pattern, whose bytes must stay in place while it runs.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  const char* run() {
    unsigned options = 0;
    if (const char* why = alternation(0, options)) return why;
    // At depth 0 alternation stops early only at a ) that no group opened, as in "a)b".
    if (i_ != p_.size()) return "unbalanced parenthesis";
    // Checked last because the setting may follow the reference, as in "(a)\1(?i)b", which is
    // refused too.
    if (references_ && options_changed_) return "back-reference with an option set inside";
    return nullptr;
  }

 private:
  // One capturing group. Its place in the vector plus one is its number, since records are added
  // in the order of the opening parentheses: in "(a(b))" the outer group is 1 and the inner 2.
  struct Group {
    std::string_view name;
    bool closed = false;
    bool in_lookaround = false;
  };

  bool more() const { return i_ < p_.size(); }
  // Gives a zero byte past the end, so lookahead needs no bounds check. A zero byte in the pattern
  // looks the same, so code that must tell them apart asks more() as well.
  char at(std::size_t k = 0) const { return i_ + k < p_.size() ? p_[i_ + k] : '\0'; }

  // White space and comments under x. `skipped` tells whether any was.
  const char* skip_extended(unsigned options, bool* skipped = nullptr) {
    if ((options & kExtended) == 0) return nullptr;
    while (more()) {
      const char c = at();
      if (high(c)) return "byte 0x80-0xff under x";
      if (extended_space(c)) {
        ++i_;
      } else if (c == '#') {
        while (more() && at() != '\n') {
          if (high(at())) return "byte 0x80-0xff under x";
          ++i_;
        }
        // Takes the newline that ends the comment; a comment may also run to the end of the
        // pattern.
        if (more()) ++i_;
      } else {
        break;
      }
      if (skipped != nullptr) *skipped = true;
    }
    return nullptr;
  }

  // A {n}, {n,} or {n,m} at i_ (PCRE2 10.42 reads {,m} as literal bytes);
  // its length, or 0.
  std::size_t brace_quantifier() const {
    std::size_t k = i_;
    if (k >= p_.size() || p_[k] != '{') return 0;
    ++k;
    const std::size_t digits_at = k;
    while (k < p_.size() && is_digit(p_[k])) ++k;
    // At least one digit must follow the brace. "{2,3}" gives 5 and "{2,}" gives 4, while "{,3}"
    // and "{a}" give 0 and are then not quantifiers.
    if (k == digits_at) return 0;
    if (k < p_.size() && p_[k] == ',') {
      ++k;
      while (k < p_.size() && is_digit(p_[k])) ++k;
    }
    if (k >= p_.size() || p_[k] != '}') return 0;
    return k + 1 - i_;
  }
  bool quantifier_here() const {
    const char c = at();
    return more() && (c == '*' || c == '+' || c == '?' || brace_quantifier() != 0);
  }

  // The options are passed by reference, so a setting such as (?i) in one branch stays in force
  // for the later branches of the same group.
  const char* alternation(int depth, unsigned& options) {
    for (;;) {
      if (const char* why = sequence(depth, options)) return why;
      if (!more() || at() != '|') return nullptr;
      at_start_ = false;
      ++i_;
    }
  }

  const char* sequence(int depth, unsigned& options) {
    for (;;) {
      if (const char* why = skip_extended(options)) return why;
      // Leaves | and ) unread: alternation consumes the first, group the second. An empty branch
      // is therefore accepted.
      if (!more() || at() == '|' || at() == ')') return nullptr;
      bool quantifiable = true;
      const char c = at();
      if (c == '(') {
        if (const char* why = group(depth, options, quantifiable)) return why;
      } else {
        at_start_ = false;
        if (c == '[') {
          if (const char* why = char_class(options)) return why;
        } else if (c == '\\') {
          if (const char* why = escape(quantifiable)) return why;
        } else if (c == '^' || c == '$') {
          ++i_;
          quantifiable = false;
        } else if (c == '*' || c == '+' || c == '?' || brace_quantifier() != 0) {
          // Quantifiers that belong to an item were consumed by the call at the end of the
          // previous round, so one met here stands at the start of a branch or group.
          return "quantifier without an item";
        } else if (c == '{' && (options & kExtended) != 0) {
          return "literal { under x";
        } else if (high(c) && (options & kExtended) != 0) {
          return "byte 0x80-0xff under x";
        } else {
          ++i_;  // a literal byte, or the dot
        }
      }
      if (const char* why = quantifier(options, quantifiable)) return why;
    }
  }

  const char* quantifier(unsigned options, bool quantifiable) {
    bool skipped = false;
    if (const char* why = skip_extended(options, &skipped)) return why;
    if (!quantifier_here()) return nullptr;
    // Must be tested before the cursor moves on: "a +" under x is refused, while "a +" without x
    // never gets here, as the space is then an item of its own.
    if (skipped) return "white space before a quantifier under x";
    if (!quantifiable) return "quantified assertion or option setting";
    const std::size_t brace = brace_quantifier();
    i_ += brace != 0 ? brace : 1;
    // Looked for directly after the quantifier, so "a++" and "a{2}+" end here. A ? in the same
    // place marks a lazy quantifier and is consumed.
    if (at() == '+') return "possessive quantifier";
    if (at() == '?') ++i_;
    skipped = false;
    if (const char* why = skip_extended(options, &skipped)) return why;
    // Catches what is left after the optional ?, such as "a**", "a+?+" or, under x, "a+ +".
    if (quantifier_here()) return "quantifier after a quantifier";
    return nullptr;
  }

  // A group name at i_ up to `close`.
  const char* name(char close, std::string_view& out) {
    const std::size_t from = i_;
    while (more() && (is_alnum(at()) || at() == '_')) ++i_;
    // A name needs at least one character, must not begin with a digit and must be followed
    // directly by the closing character, which is consumed too.
    if (i_ == from || is_digit(p_[from]) || at() != close) return "malformed group name";
    out = p_.substr(from, i_ - from);
    ++i_;
    return nullptr;
  }

  const char* group(int depth, unsigned& options, bool& quantifiable) {
    // Tested before anything of the group is read, so option settings count as well. With a limit
    // of 64, a group opened at depth 63 passes and one at depth 64 is refused.
    if (depth + 1 > kMaxDepth) return "groups nested too deep";
    ++i_;  // (
    bool capturing = false;
    bool lookaround = false;
    std::string_view group_name;
    // A copy, so what is set inside the group ends with it. Only a bare setting such as (?i)
    // writes back to the caller's options.
    unsigned inner = options;
    if (at() == '*') return "(* setting or verb";
    if (at() != '?') {
      capturing = true;
    } else {
      ++i_;
      const char c = at();
      if (c == ':') {
        ++i_;
      } else if (c == '=' || c == '!') {
        ++i_;
        lookaround = true;
      } else if (c == '<' && (at(1) == '=' || at(1) == '!')) {
        i_ += 2;
        lookaround = true;
      } else if (c == '<' || c == '\'') {
        ++i_;
        if (const char* why = name(c == '<' ? '>' : '\'', group_name)) return why;
        capturing = true;
      } else if (c == 'P' && at(1) == '<') {
        i_ += 2;
        if (const char* why = name('>', group_name)) return why;
        capturing = true;
      } else if (c == 'P' && at(1) == '=') {
        i_ += 2;
        std::string_view target;
        if (const char* why = name(')', target)) return why;
        at_start_ = false;
        return reference_by_name(target);
      } else if (c == '>') {
        return "atomic group";
      } else if (c == '|') {
        return "branch reset";
      } else if (c == '(') {
        return "conditional";
      } else if (c == '#') {
        return "(?# comment";
      } else if (c == 'C') {
        return "callout";
      } else if (c == 'R' || c == '&' || c == '+' || is_digit(c) || (c == 'P' && at(1) == '>') ||
                 (c == '-' && is_digit(at(1)))) {
        return "recursion or subroutine call";
      } else {
        // Option letters: [imsx]*(-[imsx]*)? then ) or :.
        bool negate = false;
        // Covers both sides of the minus sign, so "(?i-i)" is refused as a repeat just like
        // "(?xx)".
        unsigned seen = 0;
        for (;; ++i_) {
          const char o = at();
          unsigned bit = 0;
          if (o == 'i')
            bit = kCaseless;
          else if (o == 'm')
            bit = kMultiline;
          else if (o == 's')
            bit = kDotall;
          else if (o == 'x')
            bit = kExtended;
          else if (o == '-' && !negate) {
            negate = true;
            continue;
          } else {
            break;
          }
          if ((seen & bit) != 0) return "option letter repeated (xx)";
          seen |= bit;
          // With x in force (8), "(?i-x)" first gives 8 | 1 = 9 and then 9 & ~8 = 1, which leaves
          // only i.
          inner = negate ? inner & ~bit : inner | bit;
        }
        if (at() == ')') {
          ++i_;
          // Settings before anything else of the pattern apply to all of it.
          if (depth != 0 || !at_start_) options_changed_ = true;
          // Takes effect for the rest of the enclosing group. The early return leaves at_start_ as
          // it was, so in "(?i)(?s)a" both settings count as leading.
          options = inner;
          quantifiable = false;
          return nullptr;
        }
        if (at() != ':') return "option other than i, m, s, x";
        ++i_;
        // A scoped setting covers only its own group, so it counts as a change even at the very
        // start of the pattern.
        options_changed_ = true;
      }
    }
    at_start_ = false;
    std::size_t number = 0;
    if (capturing) {
      // Recorded before the body is parsed, so that outer groups get lower numbers than inner ones
      // and a reference from inside finds the group still open.
      groups_.push_back({group_name, false, lookarounds_ > 0});
      number = groups_.size();
    }
    if (lookaround) ++lookarounds_;
    if (const char* why = alternation(depth + 1, inner)) return why;
    if (lookaround) --lookarounds_;
    if (at() != ')') return "missing )";
    ++i_;
    // Goes by index, because groups nested in the body may have made the vector reallocate. Only
    // from here on may a reference name this group; "(a\1)" was refused earlier.
    if (capturing) groups_[number - 1].closed = true;
    if (lookaround) quantifiable = false;
    return nullptr;
  }

  const char* reference(std::size_t number) {
    references_ = true;
    // The range test comes first and guards the index. Number 0 also stands for a relative
    // reference that reaches back too far.
    if (number < 1 || number > groups_.size() || !groups_[number - 1].closed) {
      return "back-reference to a group not closed before it";
    }
    if (groups_[number - 1].in_lookaround) return "back-reference to a group in a lookaround";
    return nullptr;
  }
  const char* reference_by_name(std::string_view target) {
    std::size_t number = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      // Unnamed groups hold an empty name, which cannot match because name() refuses empty ones.
      if (groups_[g].name != target) continue;
      if (number != 0) return "back-reference to a duplicate name";
      number = g + 1;
    }
    if (number == 0) references_ = true;
    return number == 0 ? "back-reference to a group not closed before it" : reference(number);
  }

  // Digits at i_ as a number (at most 5 of them).
  bool number(std::size_t& out) {
    const std::size_t from = i_;
    out = 0;
    while (more() && is_digit(at()) && i_ - from < 5)
      out = out * 10 + static_cast<std::size_t>(at() - '0'), ++i_;
    // False when there was no digit or a sixth one follows. The limit of 99999 keeps the sum far
    // from overflow.
    return i_ != from && !(more() && is_digit(at()));
  }

  // \g forms after the g.
  const char* g_reference() {
    const bool braced = at() == '{';
    if (braced) ++i_;
    std::size_t n = 0;
    const char* why = nullptr;
    if (at() == '-' || is_digit(at())) {
      const bool relative = at() == '-';
      if (relative) ++i_;
      if (!number(n)) return "malformed \\g";
      // With three groups opened, -1 gives 3 + 1 - 1 = 3 and -3 gives 1; -4 gives 0, which
      // reference() refuses.
      if (relative) {
        // \g{-1} is the group that opened last before it.
        n = n <= groups_.size() ? groups_.size() + 1 - n : 0;
      }
      if (braced && at() != '}') return "malformed \\g";
      if (braced) ++i_;
      why = reference(n);
    } else if (braced) {
      std::string_view target;
      if (const char* bad = name('}', target)) return bad;
      why = reference_by_name(target);
    } else {
      return "subroutine call or malformed \\g";
    }
    return why;
  }

  // One byte written as an escape, at i_ just past the backslash; false when
  // it is no such escape.
  bool byte_escape(unsigned& value) {
    const char c = at();
    switch (c) {
      case 't':
        value = '\t';
        ++i_;
        return true;
      case 'n':
        value = '\n';
        ++i_;
        return true;
      case 'r':
        value = '\r';
        ++i_;
        return true;
      case 'f':
        value = '\f';
        ++i_;
        return true;
      case 'e':
        value = 0x1b;
        ++i_;
        return true;
      case 'a':
        value = 0x07;
        ++i_;
        return true;
      case 'x': {
        ++i_;
        value = 0;
        if (at() == '{') {
          ++i_;
          const std::size_t from = i_;
          while (more() && hex_value(at()) >= 0 && i_ - from < 4)
            value = value * 16 + static_cast<unsigned>(hex_value(at())), ++i_;
          // The loop stops after four digits, so a fifth fails the test for the brace. "\x{ff}"
          // gives 255, "\x{100}" gives 256 and is refused.
          if (i_ == from || at() != '}' || value > 0xff) return false;
          ++i_;
          return true;
        }
        if (hex_value(at()) < 0) return false;
        for (int k = 0; k < 2 && hex_value(at()) >= 0; ++k)
          value = value * 16 + static_cast<unsigned>(hex_value(at())), ++i_;
        return true;
      }
      case 'o': {
        ++i_;
        if (at() != '{') return false;
        ++i_;
        const std::size_t from = i_;
        value = 0;
        while (more() && is_octal(at()) && i_ - from < 4)
          value = value * 8 + static_cast<unsigned>(at() - '0'), ++i_;
        if (i_ == from || at() != '}' || value > 0xff) return false;
        ++i_;
        return true;
      }
      case '0': {
        ++i_;
        value = 0;
        for (int k = 0; k < 2 && is_octal(at()); ++k)
          value = value * 8 + static_cast<unsigned>(at() - '0'), ++i_;
        return true;
      }
      case 'c': {
        if (!is_alpha(at(1))) return false;
        // Clearing 0x20 makes the letter upper case, then 0x40 is flipped: for "\cz", 0x7a becomes
        // 0x5a and then 0x1a.
        value = static_cast<unsigned>(at(1) & ~0x20) ^ 0x40;
        i_ += 2;
        return true;
      }
      default:
        // A backslash before printable punctuation stands for that byte.
        if (c >= 0x20 && c < 0x7f && !is_alnum(c)) {
          value = static_cast<unsigned char>(c);
          ++i_;
          return true;
        }
        return false;
    }
  }

  static constexpr bool type_escape(char c) noexcept {
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'h':
      case 'H':
      case 'v':
      case 'V':
        return true;
      default:
        return false;
    }
  }

  const char* escape(bool& quantifiable) {
    ++i_;  // the backslash
    if (!more()) return "backslash at the end";
    const char c = at();
    if (type_escape(c)) {
      ++i_;
      return nullptr;
    }
    if (c == 'b' || c == 'B' || c == 'A' || c == 'z' || c == 'Z') {
      ++i_;
      quantifiable = false;
      return nullptr;
    }
    if (c >= '1' && c <= '9') {
      // "\12" is refused whatever groups exist; the braced form "\g{12}" goes through number()
      // instead.
      if (is_digit(at(1))) return "back-reference or octal of two digits or more";
      ++i_;
      return reference(static_cast<std::size_t>(c - '0'));
    }
    if (c == 'g') {
      ++i_;
      return g_reference();
    }
    if (c == 'k') {
      ++i_;
      const char open = at();
      const char close = open == '<' ? '>' : open == '\'' ? '\'' : open == '{' ? '}' : '\0';
      if (close == '\0') return "malformed \\k";
      ++i_;
      std::string_view target;
      if (const char* why = name(close, target)) return why;
      return reference_by_name(target);
    }
    unsigned value = 0;
    // On failure the cursor may already have moved, which does no harm as the whole pattern is
    // refused.
    if (byte_escape(value)) return nullptr;
    return "escape not on the allow-list";
  }

  // One member of a class at i_ that can end a range: its byte.
  const char* class_byte(unsigned options, unsigned& value, bool& single) {
    // Stays false for a type such as \d, which is a fine member but cannot begin or end a range;
    // the value is then not set.
    single = false;
    const char c = at();
    if (high(c) && (options & kExtended) != 0) return "byte 0x80-0xff under x";
    if (c != '\\') {
      value = static_cast<unsigned char>(c);
      single = true;
      ++i_;
      return nullptr;
    }
    ++i_;
    if (!more()) return "backslash at the end";
    if (type_escape(at())) {
      ++i_;
      return nullptr;
    }
    if (at() == 'b' || (is_digit(at()) && at() != '0'))
      return "escape in a class not on the allow-list";
    if (!byte_escape(value)) return "escape in a class not on the allow-list";
    single = true;
    return nullptr;
  }

  const char* char_class(unsigned options) {
    ++i_;  // [
    // White space is not skipped in here, so under x a space or # in a class is an ordinary
    // member.
    if (at() == '^') ++i_;
    bool first = true;
    for (;;) {
      if (!more()) return "missing ]";
      const char c = at();
      // A ] in first place, also after ^, is a literal: "[]a]" holds ] and a.
      if (c == ']' && !first) {
        ++i_;
        return nullptr;
      }
      first = false;
      if (c == '[' && (at(1) == ':' || at(1) == '.' || at(1) == '=')) {
        if (at(1) != ':') return "POSIX collating element";
        i_ += 2;
        if (at() == '^') ++i_;
        const std::size_t from = i_;
        while (more() && is_alpha(at())) ++i_;
        const std::string_view posix = p_.substr(from, i_ - from);
        bool known = false;
        for (const std::string_view n : kPosixNames) known = known || n == posix;
        if (!known || at() != ':' || at(1) != ']') return "POSIX class not on the allow-list";
        i_ += 2;
        if (at() == '-' && at(1) != ']') return "range from a class";
        continue;
      }
      unsigned lo = 0;
      bool single = false;
      if (const char* why = class_byte(options, lo, single)) return why;
      // A minus sign just before the closing bracket is left for the next round, which reads it as
      // a literal, as in "[a-]".
      if (at() != '-' || at(1) == ']' || !more()) continue;
      if (!single) return "range from a class";
      ++i_;  // -
      unsigned hi = 0;
      if (at() == '[') return "range to a bracket";
      if (const char* why = class_byte(options, hi, single)) return why;
      // Refuses a type as the upper end, as in "[a-\d]", and a range that runs backwards, as in
      // "[z-a]".
      if (!single || hi < lo) return "range to a class";
    }
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool at_start_ = true;          // nothing but leading option settings read yet
  bool options_changed_ = false;  // an option set anywhere else
  bool references_ = false;
  // Counts the lookarounds open at the cursor, so a capturing group at any depth inside one is
  // marked.
  int lookarounds_ = 0;
  std::vector<Group> groups_;
};

}  // namespace

const char* refusal(std::string_view pattern) noexcept {
  try {
    // The phrases are string literals, so the returned pointer outlives the parser.
    return Parser(pattern).run();
  } catch (...) {
    // Growing the group vector may throw, and an exception leaving a noexcept function would end
    // the process. The pattern is refused instead.
    return "out of memory";
  }
}

}  // namespace rules::pattern_admission
