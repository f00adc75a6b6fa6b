// filter_table.h
// One complete rule set: four rule lists, the compiled patterns behind them,
// and the searches that answer for literal patterns in place of PCRE2.
// Built (NewRegexFilter, add) and released (clear) by the main thread only;
// after it is handed out it never changes, and any number of handler threads
// may call check() on it at once, each matching with match data of its own.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_code_deleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
using pcre2_code_ptr = std::unique_ptr<pcre2_code, pcre2_code_deleter>;

// What a pattern is to PCRE2 compiling it with no options (no UTF, so every
// byte is one character).
enum class literal_form : std::uint8_t {
  // Anything else; PCRE2 decides.
  none,
  // No byte is zero or one of \ ^ $ . [ ] | ( ) ? * + { }: no escape, anchor,
  // class, group, option setting, (*VERB) or quantifier can appear, and the
  // pattern matches exactly where its bytes occur. The empty pattern matches
  // every subject.
  plain,
  // As plain, but with at least one '.' beside at least one other byte. Each
  // dot stands for one byte other than the newline (LF by default; a matcher
  // takes this form only when the compiled pattern's newline is LF).
  dotted,
};
literal_form literal_form_of(std::string_view pattern) noexcept;

// Search for a plain or dotted pattern, prepared once when the rule is added
// and only read afterwards. The longest run of the pattern without a dot (the
// anchor) is searched for; for a dotted pattern each place found is then
// compared whole. Anchors of 2 to 256 bytes use a Horspool search keyed by
// the window's last two bytes (hashed to 8 bits): a move never passes an
// alignment whose last two bytes hash like the needle's two bytes at that
// place, so no occurrence is skipped, and a place is reported only after the
// whole anchor compared equal. Shorter anchors use memchr, longer ones memmem.
class literal_search {
 public:
  explicit literal_search(std::string_view pattern);

  bool found_in(const std::uint8_t* subject, std::size_t subject_bytes) const noexcept;

  std::span<const std::uint8_t> anchor_bytes() const noexcept { return {anchor(), anchor_bytes_}; }
  // Whether the pattern matches with its anchor at subject[p], for any p.
  bool matches_with_anchor_at(const std::uint8_t* subject, std::size_t subject_bytes,
                              std::size_t p) const noexcept;

 private:
  static constexpr std::size_t not_found = static_cast<std::size_t>(-1);

  static constexpr std::size_t hash2(std::uint8_t first, std::uint8_t second) noexcept {
    return (std::size_t{second} - (std::size_t{first} << 3)) & 0xff;
  }
  const std::uint8_t* anchor() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(pattern_.data()) + anchor_offset_;
  }
  // The first place of the anchor in [h, h + h_bytes), or not_found.
  std::size_t find_anchor(const std::uint8_t* h, std::size_t h_bytes) const noexcept;
  // The whole dotted pattern at `at` (pattern_.size() bytes are there).
  bool fits(const std::uint8_t* at) const noexcept;

  std::string pattern_;
  std::size_t anchor_offset_ = 0;
  std::size_t anchor_bytes_ = 0;
  bool dotted_ = false;
  // Per hashed gram: the highest j (1 to anchor_bytes_ - 1) whose gram
  // (anchor[j - 1], anchor[j]) hashes there; 0 for none.
  std::array<std::uint8_t, 256> gram_end_{};
  // The move after the last gram's hash matched but the anchor did not.
  std::size_t skip_after_miss_ = 1;
};

// Matches one rule's compiled pattern. Borrows the pattern from the table's
// `regexes`; owns the literal search of a plain or dotted pattern, which then
// answers in place of pcre2_match with the same result.
class regex_matcher {
 public:
  // Always asks PCRE2.
  explicit regex_matcher(const pcre2_code* code) noexcept : code_(code) {}
  // `pattern` is the decoded text `code` was compiled from.
  regex_matcher(const pcre2_code* code, std::string_view pattern);

  bool is_literal() const noexcept { return literal_ != nullptr; }
  const literal_search* literal() const noexcept { return literal_.get(); }

  // Unanchored search of the whole subject. A matching error (match or depth
  // limit) counts as no match; PCRE2_ERROR_PARTIAL cannot arise without the
  // partial options but counts as a match.
  bool matches(const std::uint8_t* subject, std::size_t subject_bytes,
               pcre2_match_data* match_data) const noexcept {
    if (literal_) return literal_->found_in(subject, subject_bytes);
    const int rc = pcre2_match(code_, subject, subject_bytes, 0, 0, match_data, nullptr);
    return rc >= 0 || rc == PCRE2_ERROR_PARTIAL;
  }

 private:
  const pcre2_code* code_;
  std::unique_ptr<const literal_search> literal_;
};

// The literal rules of one blacklist whose anchor has two bytes or more,
// searched for together in one pass over a payload (Wu-Manber: a Horspool
// search over the shortest anchor's length, keyed by the window's last two
// bytes, for all anchors at once). It finds the first of them in list order
// that matches anywhere, so check() can report exactly the rule that trying
// each rule in turn would. Built by add() on the main thread; read-only after.
class literal_set {
 public:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // True for the literal matchers that belong in a set.
  static bool takes(const regex_matcher& matcher) noexcept;

  // `index` is the rule's place in its list, higher than any added before;
  // `search` is owned by the rule's matcher and outlives the set.
  void add(std::size_t index, const literal_search& search);

  // The lowest index of a member that matches the subject, or none.
  std::size_t first_match(const std::uint8_t* subject, std::size_t subject_bytes) const noexcept;

  // The members' indices, in increasing order.
  std::span<const std::size_t> indices() const noexcept { return indices_; }

  void clear() noexcept;

 private:
  struct key {
    std::uint16_t gram;  // the last two bytes of the member's first window_ anchor bytes
    std::uint32_t member;
    bool operator<(const key& other) const noexcept { return gram < other.gram; }
  };

  static constexpr std::size_t gram(std::uint8_t first, std::uint8_t second) noexcept {
    return std::size_t{first} << 8 | second;
  }

  std::vector<std::size_t> indices_;
  std::vector<const literal_search*> searches_;
  std::size_t window_ = 0;  // the shortest member anchor
  // Per gram: how far the window may move; 0 for a member's key gram.
  std::vector<std::uint8_t> shift_;
  std::vector<key> keys_;  // sorted by gram
};

struct regex_pair {
  std::string regex;  // the whole token as received, prefix included
  regex_matcher matcher;
};

struct regex_filters {
  std::vector<regex_pair> input_whitelist;
  std::vector<regex_pair> input_blacklist;
  std::vector<regex_pair> output_whitelist;
  std::vector<regex_pair> output_blacklist;
  std::vector<pcre2_code_ptr> regexes;  // every pattern, in the order added
  // The literal rules of each blacklist, for one pass over a payload; an
  // index into the lists above, which own the searches.
  literal_set input_blacklist_literals;
  literal_set output_blacklist_literals;

  regex_filters() = default;
  regex_filters(regex_filters&&) noexcept = default;
  regex_filters& operator=(regex_filters&&) noexcept = default;
  // Tables are handed out by address and never duplicated.
  regex_filters(const regex_filters&) = delete;
  regex_filters& operator=(const regex_filters&) = delete;
  ~regex_filters() { clear(); }

  // Adds the rule of one token (at least 2 bytes; shorter ones are ignored),
  // or logs why the token is unusable and adds nothing.
  void add(std::string_view raw_regex);

  // True when the payload may pass the rules of its direction. Before
  // returning false writes "BLOCKED <token>\n" to standard output. Allocates
  // nothing once the calling thread has its match data.
  bool check(std::span<const std::uint8_t> data, bool is_input) const noexcept;

  // Releases the literal index, the matchers list by list, then the patterns.
  void clear() noexcept;
};

regex_filters NewRegexFilter();

// Gives the calling thread its match-data block, reused by every later check()
// of that thread and freed at thread exit; a handler calls it once before its
// first packet (check() makes the block itself if it was not called). Also lets
// PCRE2 allocate its backtracking frames now rather than on the first packet.
// Tests may pass a general context to observe the block's allocations; a
// thread that already has its block keeps it. Exits fatally when out of memory.
void prepare_thread_match_data(pcre2_general_context* gcontext = nullptr) noexcept;
