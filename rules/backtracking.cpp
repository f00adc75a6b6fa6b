#include "rules/backtracking.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "common/ascii.h"

namespace rules {

namespace {

// One alternative of a group, as far as it has been read.
struct Branch {
  bool varies = false;          // holds an item repeated without bound (or such a group)
  std::size_t mandatory = 0;    // items that must match at least one character
};

struct Frame {
  std::size_t open = 0;  // offset of '('
  bool atomic = false;   // (?>...): gives nothing back once left
  bool lookaround = false;  // matches no text
  bool ambiguous = false;  // an alternative is only a varying item and optional ones
  Branch branch;
};

// A quantifier at `at`, if any: its bounds (max 0 for none), its length, and
// whether it is possessive.
struct Quantifier {
  std::size_t min = 1;
  std::size_t max = 1;
  bool unbounded = false;
  bool possessive = false;
  std::size_t length = 0;
};

using common::is_digit;

Quantifier quantifier_at(std::string_view p, std::size_t at) noexcept {
  Quantifier q;
  if (at >= p.size()) return q;
  const char c = p[at];
  if (c == '*' || c == '+' || c == '?') {
    q.min = c == '+' ? 1 : 0;
    q.max = c == '?' ? 1 : 2;
    q.unbounded = c != '?';
    q.length = 1;
  } else if (c == '{') {
    // {n}, {n,}, {n,m}; anything else is a literal brace.
    std::size_t i = at + 1;
    std::size_t n = 0;
    const std::size_t n_at = i;
    while (i < p.size() && is_digit(p[i])) n = n * 10 + static_cast<std::size_t>(p[i++] - '0');
    if (i == n_at || i >= p.size()) return q;
    std::size_t m = n;
    bool open_ended = false;
    if (p[i] == ',') {
      ++i;
      const std::size_t m_at = i;
      m = 0;
      while (i < p.size() && is_digit(p[i])) m = m * 10 + static_cast<std::size_t>(p[i++] - '0');
      open_ended = i == m_at;
    }
    if (i >= p.size() || p[i] != '}') return q;
    q.min = n;
    q.max = open_ended ? 2 : m;
    q.unbounded = open_ended;
    q.length = i + 1 - at;
  } else {
    return q;
  }
  if (at + q.length < p.size()) {
    const char mod = p[at + q.length];
    if (mod == '+') {
      q.possessive = true;
      ++q.length;
    } else if (mod == '?') {
      ++q.length;
    }
  }
  return q;
}

// The end of a character class that opens at `at` ('['), past its ']'.
std::size_t class_end(std::string_view p, std::size_t at) noexcept {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a member
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t close = p.find(":]", i + 2);
      i = close == std::string_view::npos ? i + 1 : close + 2;
    } else {
      ++i;
    }
  }
  return i < p.size() ? i + 1 : p.size();
}

// The end of an escape that begins at `at` ('\\'), and whether it matches
// nothing (an assertion).
std::size_t escape_end(std::string_view p, std::size_t at, bool& zero_width) noexcept {
  zero_width = false;
  std::size_t i = at + 1;
  if (i >= p.size()) return p.size();
  const char c = p[i++];
  switch (c) {
    case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G': case 'K':
      zero_width = true;
      return i;
    case 'c':
      return i < p.size() ? i + 1 : i;
    case 'x': case 'o': case 'p': case 'P': case 'g': case 'k': case 'N': {
      if (i < p.size() && (p[i] == '{' || p[i] == '<' || p[i] == '\'')) {
        const char close = p[i] == '{' ? '}' : p[i] == '<' ? '>' : '\'';
        const std::size_t end = p.find(close, i);
        return end == std::string_view::npos ? p.size() : end + 1;
      }
      if (c == 'x') {
        for (int k = 0; k < 2 && i < p.size() && std::isxdigit(static_cast<unsigned char>(p[i]));
             ++k) {
          ++i;
        }
      }
      return i;
    }
    default:
      return i;
  }
}

// Where the body of a group that opens at `at` ('(') begins: past "(?:",
// "(?<name>", "(?i-s:" and the like; 0 for an option setting that applies to
// the rest of its group, "(?i)", which is no group.
std::size_t group_head_end(std::string_view p, std::size_t at) noexcept {
  std::size_t j = at + 1;
  if (j >= p.size() || p[j] != '?') return j;
  ++j;
  if (j >= p.size()) return j;
  const char c = p[j];
  if (c == ':' || c == '>' || c == '=' || c == '!' || c == '|') return j + 1;
  if (c == '<' && j + 1 < p.size() && (p[j + 1] == '=' || p[j + 1] == '!')) return j + 2;
  if (c == '<' || c == '\'' || (c == 'P' && j + 1 < p.size() && p[j + 1] == '<')) {
    const std::size_t end = p.find(c == '\'' ? '\'' : '>', j + 1);
    return end == std::string_view::npos ? p.size() : end + 1;
  }
  std::size_t k = j;
  while (k < p.size() && (std::isalpha(static_cast<unsigned char>(p[k])) || p[k] == '-' ||
                          p[k] == '^')) {
    ++k;
  }
  if (k > j && k < p.size() && p[k] == ')') return 0;
  if (k > j && k < p.size() && p[k] == ':') return k + 1;
  // A back-reference, recursion or condition: read on as if it were a
  // group's body.
  return j;
}

}  // namespace

std::optional<std::size_t> unbounded_backtracking(std::string_view p) noexcept {
  std::vector<Frame> frames(1);
  // Adds the item that ends at `at` to the open alternative, with the
  // quantifier that follows it: `group_varies` for a group of which an
  // alternative only varies, `group_ambiguous` when such a group is then
  // repeated, with its opening offset. `next`: past the quantifier.
  const auto add_item = [&](std::size_t at, bool zero_width, bool group_varies,
                            bool group_ambiguous, std::size_t group_open,
                            std::size_t& next) -> std::optional<std::size_t> {
    const Quantifier q = quantifier_at(p, at);
    next = at + q.length;
    if (group_ambiguous && q.max > 1 && !q.possessive) return group_open;
    Branch& b = frames.back().branch;
    const bool varies = (q.unbounded && !q.possessive) || group_varies;
    if (varies) {
      b.varies = true;
    } else if (!zero_width && q.min > 0) {
      ++b.mandatory;
    }
    return std::nullopt;
  };
  const auto close_branch = [](Frame& f) {
    if (f.branch.varies && f.branch.mandatory == 0) f.ambiguous = true;
    f.branch = {};
  };
  try {
    std::size_t i = 0;
    while (i < p.size()) {
      const char c = p[i];
      std::size_t next = i + 1;
      std::optional<std::size_t> found;
      if (c == '\\') {
        if (i + 1 < p.size() && p[i + 1] == 'Q') {
          const std::size_t end = p.find("\\E", i + 2);
          const std::size_t stop = end == std::string_view::npos ? p.size() : end;
          // Each quoted character is a literal; the last may be repeated.
          if (stop > i + 2) {
            frames.back().branch.mandatory += stop - (i + 2) - 1;
            std::size_t after = stop == p.size() ? stop : stop + 2;
            found = add_item(after, false, false, false, 0, next);
          } else {
            next = stop == p.size() ? stop : stop + 2;
          }
        } else {
          bool zero_width = false;
          const std::size_t end = escape_end(p, i, zero_width);
          found = add_item(end, zero_width, false, false, 0, next);
        }
      } else if (c == '[') {
        found = add_item(class_end(p, i), false, false, false, 0, next);
      } else if (c == '(') {
        if (p.substr(i, 3) == "(?#") {
          const std::size_t end = p.find(')', i);
          next = end == std::string_view::npos ? p.size() : end + 1;
        } else if (p.substr(i, 2) == "(*") {
          const std::size_t end = p.find(')', i);
          next = end == std::string_view::npos ? p.size() : end + 1;
        } else if (const std::size_t head = group_head_end(p, i); head == 0) {
          // An option setting such as (?i) is no item.
          next = p.find(')', i) + 1;
        } else {
          Frame f;
          f.open = i;
          f.atomic = p.substr(i, 3) == "(?>";
          f.lookaround = p.substr(i, 3) == "(?=" || p.substr(i, 3) == "(?!" ||
                         p.substr(i, 4) == "(?<=" || p.substr(i, 4) == "(?<!";
          frames.push_back(f);
          next = head;
        }
      } else if (c == ')') {
        if (frames.size() > 1) {
          Frame f = frames.back();
          close_branch(f);
          frames.pop_back();
          const bool varies = f.ambiguous && !f.atomic && !f.lookaround;
          found = add_item(i + 1, f.lookaround, varies, varies, f.open, next);
        }
      } else if (c == '|') {
        close_branch(frames.back());
      } else if (c == '^' || c == '$') {
        found = add_item(i + 1, true, false, false, 0, next);
      } else {
        found = add_item(i + 1, false, false, false, 0, next);
      }
      if (found) return found;
      i = next;
    }
  } catch (...) {
    // Out of memory for the frames: no warning.
  }
  return std::nullopt;
}

}  // namespace rules
