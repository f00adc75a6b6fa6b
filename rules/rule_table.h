// rule_table.h
// One complete rule set (RuleTable): four rule lists, the compiled patterns
// behind them, the literal searches (literal_search.h) that answer in place of
// PCRE2, and the prefilter databases (prefilter.h) that tell which other rules
// may match. The table owns all of these and writes nothing: add() returns why
// a token is refused, check() and check_across() the rule that decides, and
// the caller logs and reports. Built (add, start_prefilter) and released
// (clear) by the main thread only; after it is handed out its rules never
// change (the databases attach once, when their background build is done), and
// any number of queue threads may call check() on it at once, each matching
// with match data of its own.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/literal_search.h"
#include "rules/prefilter.h"

namespace rules {

struct pcre2_code_deleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
using Pcre2CodePtr = std::unique_ptr<pcre2_code, pcre2_code_deleter>;

// What one rule's pattern says of a subject. `error`: PCRE2 could not tell
// (match or depth limit, or any other failure of the match); the caller
// treats that as the answer that blocks.
enum class Match : std::uint8_t { no, yes, error };

// Matches one rule's compiled pattern. Borrows the pattern from the table that
// compiled it; owns the literal search of a plain or dotted pattern, which then
// answers in place of pcre2_match with the same result.
class RegexMatcher {
 public:
  // `pattern` is the decoded text `code` was compiled from; `offset_limit`
  // when it was compiled with PCRE2_USE_OFFSET_LIMIT.
  RegexMatcher(const pcre2_code* code, std::string_view pattern, bool offset_limit);

  bool is_literal() const noexcept { return literal_ != nullptr; }
  const LiteralSearch* literal() const noexcept { return literal_.get(); }

  // Unanchored search of the whole subject under `match_context`'s limits.
  // Any failure other than no match is an error, its code kept for the
  // calling thread (thread_match_errors); PCRE2_ERROR_PARTIAL cannot arise
  // without the partial options but counts as a match.
  Match matches(const std::uint8_t* subject, std::size_t subject_bytes,
                pcre2_match_data* match_data,
                pcre2_match_context* match_context = nullptr) const noexcept {
    if (literal_) return literal_->found_in(subject, subject_bytes) ? Match::yes : Match::no;
    const int rc = pcre2_match(code_, subject, subject_bytes, 0, 0, match_data, match_context);
    if (rc >= 0 || rc == PCRE2_ERROR_PARTIAL) return Match::yes;
    return rc == PCRE2_ERROR_NOMATCH ? Match::no : failed(rc);
  }

  // Whether a match of the joined text of a flow starts in
  // [start_offset, start_limit] (further, by the pattern's longest
  // lookbehind, for a pattern that looks back) and ends after its first
  // `history_bytes` bytes. ^ and \A keep their PCRE2 meaning: with a start
  // offset of 1 they cannot match.
  // `live`, when given, carries a note between the segments of a flow: on
  // entry, no match begins before joined[*live] (an earlier search ruled those
  // starts out); on a false return, the first start that more bytes could
  // still complete, from a partial match (PCRE2_PARTIAL_SOFT). Literal rules
  // search only the seam and need no note. A matching error answers true
  // (see matches()). `match_context` carries the limits; `offset_context`,
  // the same limits, takes the offset limit when one applies.
  bool matches_across(const std::uint8_t* joined, std::size_t joined_bytes,
                      std::size_t history_bytes, std::size_t start_offset, std::size_t start_limit,
                      pcre2_match_data* match_data, pcre2_match_context* match_context,
                      pcre2_match_context* offset_context,
                      std::size_t* live = nullptr) const noexcept;

 private:
  // Keeps `rc` for the calling thread and answers Match::error.
  [[gnu::cold, gnu::noinline]] static Match failed(int rc) noexcept;

  const pcre2_code* code_;
  std::unique_ptr<const LiteralSearch> literal_;
  std::size_t literal_bytes_ = 0;
  std::size_t lookbehind_ = 0;
  bool offset_limit_ = false;
};

// The rules a prefilter scan leaves to be asked (rule_table.cpp).
struct Prefiltered;

// One rule of a list.
struct Rule {
  std::string token;  // the whole token as received, prefix included
  RegexMatcher matcher;
};

// A number no earlier call returned. Any thread.
std::uint64_t next_table_serial() noexcept;

// Notes kept for a flow between its segments by rule, for a rule table
// with more rules than a dense array of notes would keep (see
// RegexMatcher::matches_across): `live(i)` gives rule i's note as an offset
// into the joined text (0: none), and each rule searched is then told to
// `keep` its new note. Called by check_across() on its thread only.
class AcrossNotes {
 public:
  virtual std::size_t live(std::size_t rule) noexcept = 0;
  virtual void keep(std::size_t rule, std::size_t live) noexcept = 0;

 protected:
  ~AcrossNotes() = default;
};

class RuleTable {
 public:
  // `for_streams`: the table serves stream mode, and its blacklist patterns
  // are compiled so that a search can be kept to the starts that matter
  // (PCRE2_USE_OFFSET_LIMIT, which changes no match).
  explicit RuleTable(bool for_streams = false) noexcept : for_streams_(for_streams) {}
  RuleTable(RuleTable&&) noexcept = default;
  RuleTable& operator=(RuleTable&&) noexcept = default;
  // Tables are handed out by address and never duplicated.
  RuleTable(const RuleTable&) = delete;
  RuleTable& operator=(const RuleTable&) = delete;
  ~RuleTable() { clear(); }

  // Adds the rule of one token (at least 2 bytes; shorter ones are ignored),
  // or adds nothing and returns why the token is unusable ("Unable to decode
  // regex '<token>': ..." or "Unable to compile regex '<pattern>': ...").
  [[nodiscard]] std::expected<void, std::string> add(std::string_view token);

  // The rule that blocks the payload under the rules of its direction: the
  // first blacklist rule in list order that matches, else the first
  // whitelist rule that does not; nullptr when the payload may pass. A rule
  // whose match fails with an error (a limit reached) decides as a blacklist
  // rule that matches or a whitelist rule that does not: the payload is
  // blocked in its name, and thread_match_errors() counts it.
  // Allocates nothing once the calling thread has its match data.
  const Rule* check(std::span<const std::uint8_t> data, bool is_input) const noexcept;

  // Stream mode: the first rule in list order of the direction's blacklist
  // that matches the joined text of a flow (see
  // RegexMatcher::matches_across), or nullptr when none does; a matching
  // error decides as in check().
  // `live` is empty, or holds one note per blacklist rule of the direction
  // (see RegexMatcher::matches_across).
  const Rule* check_across(std::span<const std::uint8_t> joined, std::size_t history_bytes,
                           std::size_t start_offset, std::size_t start_limit, bool is_input,
                           std::span<std::size_t> live = {}) const noexcept;
  // The same with the notes kept sparsely: only the rules the check searches
  // are asked for theirs and told their new one.
  const Rule* check_across(std::span<const std::uint8_t> joined, std::size_t history_bytes,
                           std::size_t start_offset, std::size_t start_limit, bool is_input,
                           AcrossNotes& notes) const noexcept;

  std::span<const Rule> blacklist(bool is_input) const noexcept {
    return lists_[list_of(is_input, false)];
  }
  std::span<const Rule> whitelist(bool is_input) const noexcept {
    return lists_[list_of(is_input, true)];
  }
  // The compiled patterns the table keeps, one per rule (besides those behind
  // the budget's callout).
  std::size_t pattern_count() const noexcept { return patterns_.size(); }
  // Unique among all tables this process builds: a table built at the
  // address of a released one is still told apart from it.
  std::uint64_t serial() const noexcept { return serial_; }

  // Hands the patterns of every list to the prefilter builder; check() uses
  // the databases once they are attached, PCRE2 alone until then. Call once,
  // after the last add().
  void start_prefilter();
  // For a table about to replace `in_force` (the table queue threads use
  // now), before start_prefilter(): until this table's own databases attach,
  // each list is scanned with the database `in_force` answers with (its own
  // once attached, else the one it took over in turn), whose rules are mapped
  // to this table's rules of the same pattern text, and the candidates are
  // confirmed in this table's list order. Only the rules that database does
  // not hold go to PCRE2 on every payload meanwhile. Shares the databases, so
  // `in_force` may be released first. Main thread.
  void inherit_prefilter(const RuleTable& in_force);
  // The database list `list` is scanned with until its own attaches, and the
  // rules it leaves to PCRE2 (increasing), or nullptr and nothing (tests).
  const prefilter::ListDatabase* inherited_database(std::size_t list) const noexcept {
    return inherited_[list].db;
  }
  std::span<const std::uint32_t> inherited_unscanned(std::size_t list) const noexcept {
    return inherited_[list].unscanned;
  }

  // Blocks until the build started by start_prefilter() attached its
  // databases or gave up (tests, benchmarks).
  void wait_prefilter() const;
  // The database of a list (0 input whitelist, 1 input blacklist, 2 output
  // whitelist, 3 output blacklist), or nullptr.
  const prefilter::ListDatabase* prefilter_database(std::size_t list) const noexcept {
    return prefilter_ ? prefilter_->database(list) : nullptr;
  }

  // Releases the prefilter (stopping a build in flight), the literal index,
  // the matchers list by list, then the patterns.
  void clear() noexcept;

 private:
  // Lists are numbered as the prefilter numbers them; literal indexes and
  // their lengths by direction, input first.
  static constexpr std::size_t list_of(bool is_input, bool white) noexcept {
    return std::size_t{is_input ? 0u : 2u} + std::size_t{white ? 0u : 1u};
  }
  static constexpr std::size_t direction_of(bool is_input) noexcept { return is_input ? 0u : 1u; }

  // The first rule of the direction's blacklist for which `decides(index)`
  // holds, in list order, skipping the rules a prefilter scan of `subject` or
  // the literal index rules out; `first_literal()` gives the literal index's
  // first member that decides (LiteralSet::none for none).
  // Both check_across(): `live` dense notes (or empty), else `notes`.
  const Rule* check_across_noted(std::span<const std::uint8_t> joined, std::size_t history_bytes,
                                 std::size_t start_offset, std::size_t start_limit, bool is_input,
                                 std::span<std::size_t> live, AcrossNotes* notes) const noexcept;

  template <class Decides, class FirstLiteral>
  const Rule* first_blacklisted(bool is_input, std::span<const std::uint8_t> subject,
                                Decides&& decides, FirstLiteral&& first_literal) const noexcept;

  // The scan of list `list` over `subject` (its `end` rules), by its own
  // database or the inherited one; nothing when neither can answer.
  std::optional<Prefiltered> scan_list(std::size_t list, std::span<const std::uint8_t> subject,
                                       std::size_t end) const noexcept;

  // A database of an earlier table standing in for a list's own: `first[k]`
  // to `first[k + 1]` in `to` are the rules here with the pattern of the
  // database's rule k; `unscanned`, the rules here it does not hold.
  struct Inherited {
    const prefilter::ListDatabase* db = nullptr;
    const prefilter::PatternList* patterns = nullptr;  // the database's rules' texts
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> to;
    std::vector<std::uint32_t> unscanned;
  };

  std::array<std::vector<Rule>, 4> lists_;
  std::vector<Pcre2CodePtr> patterns_;  // every pattern, in the order added
  // The patterns PCRE2 matches, behind the budget's callout (not literal rules).
  std::vector<Pcre2CodePtr> budgeted_;
  // The literal rules of each blacklist, for one pass over a payload; an
  // index into the lists above, which own the searches.
  std::array<LiteralSet, 2> blacklist_literals_;
  // The longest pattern in each literal index.
  std::array<std::size_t, 2> longest_literal_bytes_{};
  bool for_streams_ = false;
  std::uint64_t serial_ = next_table_serial();
  // The patterns offered to the prefilter, then its build; shared with the
  // builder thread, which may still hold it after clear().
  std::shared_ptr<prefilter::Job> prefilter_;
  std::size_t literal_rules_ = 0;
  // The rules of each list PCRE2 matches (not literal).
  std::array<std::size_t, 4> regex_rules_{};
  // The job whose databases stand in until this table's attach (kept alive
  // here), and how each list reads them.
  std::shared_ptr<const prefilter::Job> inherited_job_;
  std::array<Inherited, 4> inherited_;
};

// The limits every pcre2_match of check() and check_across() runs under.
// PCRE2 counts both afresh at each start position of an unanchored search:
// `match` bounds the backtracking steps of one start, `depth` how deep they
// nest (and so the frames' memory). A rule that reaches either fails with a
// matching error, which blocks (see check()). Chosen so that no payload of the
// real rule sets' corpora comes near them (docs/performance.md).
//
// Matching runs as machine code (JIT), which ignores `depth` and stops at the
// thread's JIT stack instead (1 MiB, PCRE2_ERROR_JIT_STACKLIMIT), and counts
// its steps in a way of its own: some backtracking of a single repeated
// character or class is not counted at all.
//
// A search PCRE2 counts per start can still cost the limit at every start;
// `budget_us` bounds the CPU time one payload's matching may take, per 1,460
// payload bytes begun, one share more for every 100 rules each payload must
// ask (those no database holds; every regex rule before the databases
// attach): a callout at each start PCRE2 tries reads the clock, and past the
// budget the match fails with kMatchBudgetSpent, which blocks like any
// matching error, when other packets wait for the thread (its waiting
// descriptor, set_thread_waiting_fd, has something to read); while none
// waits, the match goes on up to kBudgetHardFactor times the budget, so that
// a slow but legitimate payload on an idle queue keeps PCRE2's answer. A start is not interrupted:
// one start's own search can overshoot the budget (up to about 1 ms for the real rule sets'
// patterns).
struct MatchLimits {
  std::uint32_t match;
  std::uint32_t depth;
  std::uint32_t budget_us;
};
inline constexpr MatchLimits kMatchLimits{50'000, 10'000, 500};
inline constexpr std::uint32_t kBudgetHardFactor = 20;
inline constexpr int kMatchBudgetSpent = PCRE2_ERROR_CALLOUT;
// Sets the limits of the calling thread's later matches (benchmarks and tests
// that compare other limits); its match data is made first if need be.
void set_thread_match_limits(MatchLimits limits) noexcept;

// The descriptor that is readable when other work waits for the calling
// thread (a queue thread: its netlink socket): past a payload's budget, its
// matching stops as soon as this has something to read, and in any case at
// kBudgetHardFactor times the budget. -1 (every thread's start): nothing is
// watched, and only the hard bound applies.
void set_thread_waiting_fd(int fd) noexcept;

// The matching errors of the calling thread's check() and check_across()
// calls: how many rules decided by an error, and the last such rule (borrowed
// from the table checked; valid while the caller holds that table) with
// PCRE2's error code.
struct MatchErrors {
  std::uint64_t count = 0;
  const Rule* rule = nullptr;
  int code = 0;
};
const MatchErrors& thread_match_errors() noexcept;

// Gives the calling thread its match-data block, reused by every later check()
// of that thread and freed at thread exit; a handler calls it once before its
// first packet (check() makes the block itself if it was not called). Also lets
// PCRE2 allocate its backtracking frames now rather than on the first packet.
// Tests may pass a general context to observe the block's allocations; a
// thread that already has its block keeps it. Exits fatally when out of memory.
void prepare_thread_match_data(pcre2_general_context* gcontext = nullptr) noexcept;

}  // namespace rules
