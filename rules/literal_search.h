// literal_search.h
// Searches that answer for patterns PCRE2 would match byte for byte: one
// pattern alone (LiteralSearch, which owns a copy of its bytes) and all
// literal rules of a blacklist in one pass (LiteralSet, which borrows its
// members' searches from the rule table). Built on the main thread when a
// rule is added and only read afterwards, by any number of queue threads at
// once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"

namespace rules {

// What a pattern is to PCRE2 compiling it with no options (no UTF, so every
// byte is one character).
enum class LiteralForm : std::uint8_t {
  // Anything else; PCRE2 decides.
  none,
  // A fixed string (literal_text_of below): bytes other than zero and
  // ^ $ . [ ] | ( ) ? * + { }, and escapes that stand for one byte each,
  // perhaps after a leading (?i). No anchor, class, group, alternation,
  // (*VERB) or quantifier can appear, and the pattern matches exactly where
  // its bytes occur (ASCII letters in either case under (?i)). The empty
  // pattern matches every subject.
  plain,
  // As plain, but with at least one '.' beside at least one other byte. Each
  // dot stands for one byte other than the newline (LF by default; a matcher
  // takes this form only when the compiled pattern's newline is LF).
  dotted,
};
LiteralForm literal_form_of(std::string_view pattern);

// The bytes a literal pattern stands for, as PCRE2 reads it with no options:
// plain bytes, escapes of single bytes (\. \/ \x3a \t ...), dots (a 1 in
// `wild` where `bytes` holds '.'; `wild` is empty without any), and a leading
// (?i), which makes ASCII letters match either case as PCRE2's default
// tables do (`bytes` then holds them in lower case). None for anything else.
struct LiteralText {
  std::string bytes;
  std::string wild;
  bool caseless = false;
};
std::optional<LiteralText> literal_text_of(std::string_view pattern);

// Search for a plain or dotted pattern. The longest run of the pattern without
// a dot (the anchor) is searched for; for a dotted pattern each place found is
// then compared whole. Anchors of 2 to 256 bytes use the Horspool variant that
// glibc's memmem uses for short needles: the shift is keyed by the window's
// last two bytes hashed to 8 bits, and the table is built once here rather
// than on every call. Shorter anchors use memchr, longer ones memmem (Two-Way).
class LiteralSearch {
 public:
  // `pattern` is a pattern of a literal form (literal_form_of); its bytes
  // are taken as they are otherwise.
  explicit LiteralSearch(std::string_view pattern);
  explicit LiteralSearch(LiteralText text);

  // ASCII letters to lower case, the only folding of PCRE2's default tables.
  static constexpr std::uint8_t fold(std::uint8_t c) noexcept { return common::ascii_lower(c); }
  // The number of bytes a match covers.
  std::size_t size() const noexcept { return pattern_.size(); }
  bool caseless() const noexcept { return caseless_; }

  bool found_in(const std::uint8_t* subject, std::size_t subject_bytes) const noexcept;

  // The longest run of the pattern without a dot (at most 256 bytes when
  // caseless, and then in lower case): what is searched for.
  std::span<const std::uint8_t> anchor() const noexcept { return {anchor_data(), anchor_bytes_}; }
  // Whether the pattern matches with its anchor at subject[p], for any p.
  bool matches_with_anchor_at(const std::uint8_t* subject, std::size_t subject_bytes,
                              std::size_t p) const noexcept;

 private:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  // glibc's hash2: (second - (first << 3)) mod 256.
  static constexpr std::size_t hash2(std::uint8_t first, std::uint8_t second) noexcept {
    return (std::size_t{second} - (std::size_t{first} << 3)) & 0xff;
  }
  const std::uint8_t* anchor_data() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(pattern_.data()) + anchor_offset_;
  }
  // The first place of the anchor in [h, h + h_bytes), or kNotFound.
  std::size_t find_anchor(const std::uint8_t* h, std::size_t h_bytes) const noexcept;
  template <bool Fold>
  std::size_t find_anchor_in(const std::uint8_t* h, std::size_t h_bytes) const noexcept;
  // The anchor at `at` (anchor_bytes_ bytes are there).
  bool anchor_at(const std::uint8_t* at) const noexcept;
  // The whole pattern at `at` (pattern_.size() bytes are there).
  bool fits(const std::uint8_t* at) const noexcept;

  std::string pattern_;  // the bytes, in lower case when caseless
  std::string wild_;     // per byte of pattern_, 1 for a dot; empty for none
  std::size_t anchor_offset_ = 0;
  std::size_t anchor_bytes_ = 0;
  bool dotted_ = false;
  bool caseless_ = false;
  bool whole_anchor_ = true;  // the anchor is the whole pattern
  // Per hashed gram: the highest j (1 to anchor_bytes_ - 1) whose gram
  // (anchor[j - 1], anchor[j]) hashes there; 0 for none.
  std::array<std::uint8_t, 256> gram_end_{};
  // The move after the last gram's hash matched but the anchor did not.
  std::size_t skip_after_miss_ = 1;
};

// The literal rules of one blacklist whose anchor has two bytes or more,
// searched for together in one pass over a payload (Wu-Manber: a Horspool
// search over the shortest anchor's length (at most 32 bytes), keyed by the
// window's last two bytes unhashed, for all anchors at once). It finds the
// first of them in list order that matches anywhere, so that a caller trying
// rules in list order reports the same rule. Built by add() on the main
// thread; read-only after.
class LiteralSet {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // True for the searches that belong in a set.
  static bool takes(const LiteralSearch& search) noexcept { return search.anchor().size() >= 2; }

  // `index` is the rule's place in its list, higher than any added before;
  // `search` is owned by the caller and outlives the set.
  void add(std::size_t index, const LiteralSearch& search);

  // The lowest index of a member that matches the subject, or none.
  std::size_t first_match(const std::uint8_t* subject, std::size_t subject_bytes) const noexcept;

  // The members' indices, in increasing order.
  std::span<const std::size_t> indices() const noexcept { return indices_; }

  void clear() noexcept;

 private:
  // The window is never longer than this: the shift is capped below it
  // anyway, and a short cap bounds how often a shrinking window rebuilds the
  // tables.
  static constexpr std::size_t kMaxWindow = 32;

  static constexpr std::size_t gram(std::uint8_t first, std::uint8_t second) noexcept {
    return std::size_t{first} << 8 | second;
  }
  static constexpr std::uint8_t capped(std::size_t move) noexcept {
    return static_cast<std::uint8_t>(move < 255 ? move : 255);
  }
  // Enters one member's grams into the tables of the current window.
  void enter(std::size_t member);
  template <bool Fold>
  std::size_t first_match_in(const std::uint8_t* subject, std::size_t subject_bytes) const noexcept;

  std::vector<std::size_t> indices_;
  std::vector<const LiteralSearch*> searches_;
  std::size_t window_ = 0;  // the shortest member anchor, at most kMaxWindow
  bool fold_ = false;       // some member is caseless: grams are folded
  // Per gram: how far the window may move; 0 for a member's key gram (the
  // last two bytes of its first window_ anchor bytes).
  std::vector<std::uint8_t> shift_;
  // Per key gram, the first of its members (index + 1, 0 for none), and per
  // member the next with the same key gram.
  std::vector<std::uint32_t> head_;
  std::vector<std::uint32_t> next_;
};

}  // namespace rules
