#include "rules/rule_table.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/ascii.h"
#include "common/controller_texts.h"
#include "common/log.h"
#include "common/text.h"
#include "rules/pattern_admission.h"

namespace rules {

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* match_data) const noexcept {
    pcre2_match_data_free(match_data);
  }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// The calling thread's one match-data block. A single pair of offsets is
// enough: a match whose captures do not fit still returns 0. PCRE2 (10.41 on)
// keeps its backtracking frames in the block between matches.
thread_local MatchDataPtr t_match_data;
// The same block as a plain pointer: reading a thread_local of a trivial type
// needs no initialisation check, and check() reads it for every payload.
thread_local pcre2_match_data* t_match_data_raw = nullptr;
// The calling thread's match contexts: one with the limits every match runs
// under, and one with the same limits that takes the offset limit of stream
// mode (set before each use).
struct MatchContextDeleter {
  void operator()(pcre2_match_context* match_context) const noexcept {
    pcre2_match_context_free(match_context);
  }
};
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;
// The calling thread's stack for machine-code matching, which uses it in
// place of the interpreter's frames (and ignores the depth limit): a match
// that needs more fails with PCRE2_ERROR_JIT_STACKLIMIT, a matching error.
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* stack) const noexcept { pcre2_jit_stack_free(stack); }
};
thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> t_jit_stack;
thread_local MatchContextPtr t_match_context_owner;
thread_local MatchContextPtr t_offset_context_owner;
thread_local pcre2_match_context* t_match_context = nullptr;
thread_local pcre2_match_context* t_offset_context = nullptr;

constexpr std::size_t kJitStackStartBytes = 32 * 1024;
constexpr std::size_t kJitStackBytes = 1024 * 1024;

thread_local MatchErrors t_match_errors;
// A sanitizer slows matching many times over; its builds, made for tests,
// allow as much more time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::int64_t kBudgetScale = 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::int64_t kBudgetScale = 20;
#else
constexpr std::int64_t kBudgetScale = 1;
#endif
#else
constexpr std::int64_t kBudgetScale = 1;
#endif
std::int64_t budget_unit_ns(std::uint32_t budget_us) noexcept {
  return std::int64_t{budget_us} * 1000 * kBudgetScale;
}
// The budget per 1,460 payload bytes of the calling thread, nanoseconds.
thread_local std::int64_t t_budget_unit_ns = budget_unit_ns(kMatchLimits.budget_us);
// The code of the last error a matcher met, which the table's walk then
// keeps with the rule that met it.
thread_local int t_last_error_code = 0;

// Counts a rule that decided by a matching error.
[[gnu::cold, gnu::noinline]] void count_match_error(const Rule& rule) noexcept {
  ++t_match_errors.count;
  t_match_errors.rule = &rule;
  t_match_errors.code = t_last_error_code;
}

// On failure, the reason add() quotes after the pattern.
std::expected<Pcre2CodePtr, std::string> compile(const std::string& pattern,
                                                 std::uint32_t options) {
  const auto failed = [](std::size_t offset, std::string_view message) {
    return std::unexpected(common::controller_texts::kCompileFailedAt + std::to_string(offset) +
                           ": " + std::string(message));
  };
  // PCRE2 would take a zero byte as part of the pattern; a rule that means to
  // match one writes \x00 instead.
  if (const void* nul = std::memchr(pattern.data(), 0, pattern.size())) {
    return failed(static_cast<std::size_t>(static_cast<const char*>(nul) - pattern.data()),
                  "NUL byte in pattern");
  }
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    // A negative result still leaves a truncated, terminated message.
    pcre2_get_error_message(error_code, message, sizeof message);
    return failed(error_offset, reinterpret_cast<const char*>(message));
  }
  return Pcre2CodePtr(code);
}

// `pattern` behind a callout, "(?C)": PCRE2 calls it at each start position
// it tries and matches as without it. Nothing for a pattern that opens with
// (*...) settings, which must come first, or that does not compile so.
Pcre2CodePtr compile_budgeted(const std::string& pattern, std::uint32_t options) {
  if (pattern.starts_with("(*")) return nullptr;
  const std::string text = "(?C)" + pattern;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  return Pcre2CodePtr(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options,
                                    &error_code, &error_offset, nullptr));
}

// The payload's matching budget, watched from the callout at each start
// PCRE2 tries: armed by check() for each payload, the clock read at its
// first start, which starts it, and then at every 4th. The clock is the thread's own CPU
// time in the end: past the deadline on the steady clock (cheap to read), the
// thread's CPU time decides, so that a thread preempted in mid-match does not
// block a payload for time it did not spend on it.
constexpr std::uint32_t kBudgetReadEvery = 4;
thread_local bool t_budget_armed = false;
thread_local std::uint32_t t_budget_starts = 0;
thread_local std::int64_t t_budget_ns = 0;
thread_local std::int64_t t_budget_deadline = 0;  // 0: not started
thread_local std::int64_t t_budget_cpu_start = 0;
thread_local int t_waiting_fd = -1;
// Past the budget, how often the waiting descriptor is looked at.
constexpr std::int64_t kWaitingLookEveryNs = 20'000;

// Whether the thread's waiting descriptor has something to read.
bool others_waiting() noexcept {
  if (t_waiting_fd < 0) return false;
  pollfd p{t_waiting_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t thread_cpu_ns() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int budget_callout(pcre2_callout_block* /*block*/, void* /*data*/) noexcept {
  // A benign payload of a large regex set tries thousands of starts; the
  // clock is read at every 4th, which costs about 10 % of the match.
  if (!t_budget_armed || (++t_budget_starts % kBudgetReadEvery) != 0) return 0;
  const std::int64_t now = steady_ns();
  if (t_budget_deadline == 0) {
    t_budget_deadline = now + t_budget_ns;
    t_budget_cpu_start = thread_cpu_ns();
    return 0;
  }
  if (now <= t_budget_deadline) return 0;
  const std::int64_t spent = thread_cpu_ns() - t_budget_cpu_start;
  if (spent < t_budget_ns) {
    t_budget_deadline = now + (t_budget_ns - spent);
    return 0;
  }
  // Past the budget: stop for the packets that wait, or at the hard bound.
  if (spent >= t_budget_ns * kBudgetHardFactor || others_waiting()) return kMatchBudgetSpent;
  t_budget_deadline = now + kWaitingLookEveryNs;
  return 0;
}

// Arms the budget for a payload of `bytes` bytes: kMatchLimits.budget_us (or
// the thread's own) per 1,460 bytes begun, `scale` times over.
void arm_budget(std::size_t bytes, std::size_t scale = 1) noexcept {
  t_budget_armed = true;
  t_budget_starts = kBudgetReadEvery - 1;  // the first start reads the clock
  t_budget_deadline = 0;
  t_budget_ns = static_cast<std::int64_t>(t_budget_unit_ns) *
                static_cast<std::int64_t>(std::max<std::size_t>(1, (bytes + 1459) / 1460)) *
                static_cast<std::int64_t>(scale);
}

// The budget grows by one share for every kBudgetRulesPerShare rules that
// each payload must ask (no database holds them), beyond the first share: a
// table that asks PCRE2 about every rule (the seconds before its database
// attaches) spends that much more on a benign payload too.
constexpr std::size_t kBudgetRulesPerShare = 25;
std::size_t budget_scale(std::size_t asked_rules) noexcept {
  return 1 + asked_rules / kBudgetRulesPerShare;
}

// Whether the prefilter may stand in for PCRE2 on this pattern: every
// construct in it must be one the library reads as PCRE2 does
// (pattern_admission.h), and the compiled pattern must read as the library
// does, with no options and LF as the newline.
bool prefilter_may_take(const pcre2_code* code, std::string_view pattern) noexcept {
  if (!pattern_admission::admitted(pattern)) return false;
  std::uint32_t newline = 0;
  std::uint32_t all_options = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline) != 0 || newline != PCRE2_NEWLINE_LF ||
      pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &all_options) != 0) {
    return false;
  }
  // Leading inline settings, the stream table's offset limit, and the
  // anchoring PCRE2 reads from the pattern's own text.
  constexpr std::uint32_t kInline = PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_DOTALL |
                                    PCRE2_EXTENDED | PCRE2_USE_OFFSET_LIMIT | PCRE2_ANCHORED;
  return (all_options & ~kInline) == 0;
}

}  // namespace

Match RegexMatcher::failed(int rc) noexcept {
  t_last_error_code = rc;
  return Match::error;
}

RegexMatcher::RegexMatcher(const pcre2_code* code, std::string_view pattern, bool offset_limit)
    : code_(code), offset_limit_(offset_limit) {
  std::uint32_t lookbehind = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_MAXLOOKBEHIND, &lookbehind) == 0) {
    lookbehind_ = lookbehind;
  }
  const LiteralForm form = literal_form_of(pattern);
  if (form == LiteralForm::none) return;
  if (form == LiteralForm::dotted) {
    std::uint32_t newline = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline) != 0 ||
        newline != PCRE2_NEWLINE_LF) {
      return;
    }
  }
  literal_ = std::make_unique<LiteralSearch>(pattern);
  literal_bytes_ = literal_->size();
}

bool RegexMatcher::matches_across(const std::uint8_t* joined, std::size_t joined_bytes,
                                  std::size_t history_bytes, std::size_t start_offset,
                                  std::size_t start_limit, pcre2_match_data* match_data,
                                  pcre2_match_context* match_context,
                                  pcre2_match_context* offset_context,
                                  std::size_t* live) const noexcept {
  if (literal_) {
    // A literal match is literal_bytes_ long: it ends after the history when
    // it starts at history_bytes + 1 - m or later.
    const std::size_t m = literal_bytes_;
    if (joined_bytes < m) return false;
    const std::size_t lo =
        std::max(start_offset, history_bytes + 1 > m ? history_bytes + 1 - m : 0);
    const std::size_t hi = std::min(start_limit, joined_bytes - m);
    return lo <= hi && literal_->found_in(joined + lo, hi - lo + m);
  }
  // A start past the limit that looks back into the history is one the
  // payload alone could not judge.
  const std::size_t limit = std::min(joined_bytes, start_limit + lookbehind_);
  const bool limited = offset_limit_ && limit < joined_bytes && offset_context != nullptr;
  if (limited) pcre2_set_offset_limit(offset_context, limit);
  std::size_t start = start_offset;
  std::uint32_t options = 0;
  if (live != nullptr) {
    start = std::min(joined_bytes, std::max(start, *live));
    options = PCRE2_PARTIAL_SOFT;
    // The starts about to be tried, unless a partial match keeps one live.
    *live = limited ? limit + 1 : joined_bytes;
  }
  for (;;) {
    if (start > limit) return false;
    const int rc = pcre2_match(code_, joined, joined_bytes, start, options, match_data,
                               limited ? offset_context : match_context);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data);
    if (rc == PCRE2_ERROR_PARTIAL && live != nullptr) {
      // No complete match; the first start that reached the end stays live.
      *live = ovector[0];
      return false;
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return rc == PCRE2_ERROR_PARTIAL || failed(rc) == Match::error;
    if (ovector[1] > history_bytes) return true;
    // A match within the history alone: those bytes passed under an earlier
    // table. Look on for one that reaches the new bytes, from just after
    // where this one began (with \K that is before ovector[0]).
    start = pcre2_get_startchar(match_data) + 1;
  }
}

std::uint64_t next_table_serial() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::expected<void, std::string> RuleTable::add(std::string_view token) {
  if (token.size() < 2) return {};
  const char filter_type[2] = {common::ascii_lower(token[0]), common::ascii_lower(token[1])};

  const auto pattern = common::hex_decode(token.substr(2));
  if (!pattern) {
    // Built by hand rather than through %s: a token may hold any byte.
    return std::unexpected(common::controller_texts::kDecodeRefused + std::string(token) +
                           common::controller_texts::kRefusedReason + pattern.error());
  }
  const bool input = filter_type[0] == 'i';
  const bool white = filter_type[1] == '1';
  const std::uint32_t options = for_streams_ && !white ? PCRE2_USE_OFFSET_LIMIT : 0;
  auto code = compile(*pattern, options);
  if (!code) {
    return std::unexpected(common::controller_texts::kCompileRefused + *pattern +
                           common::controller_texts::kRefusedReason + code.error());
  }

  patterns_.push_back(std::move(*code));
  const pcre2_code* const compiled = patterns_.back().get();
  const std::size_t which = list_of(input, white);
  std::vector<Rule>& list = lists_[which];
  list.push_back({std::string(token), RegexMatcher(compiled, *pattern, options != 0)});
  if (!list.back().matcher.is_literal()) {
    ++regex_rules_[which];
    // PCRE2 matches the same pattern behind a callout at each start it
    // tries, where the payload's matching budget is watched (check()).
    pcre2_code* matched = patterns_.back().get();
    if (auto budgeted = compile_budgeted(*pattern, options)) {
      budgeted_.push_back(std::move(budgeted));
      matched = budgeted_.back().get();
      list.back().matcher = RegexMatcher(matched, *pattern, options != 0);
    }
    // Machine code for the pattern, an order of magnitude faster than
    // PCRE2's interpreter with the same answers; stream mode's partial
    // matches need code of their own. A pattern the compiler refuses stays
    // on the interpreter.
    (void)pcre2_jit_compile(matched, for_streams_ && !white
                                         ? PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_SOFT
                                         : PCRE2_JIT_COMPLETE);
  }
  const LiteralSearch* literal = list.back().matcher.literal();
  const std::size_t index = list.size() - 1;
  // Literal rules go into the database too, so that one scan answers for
  // them with the rest; the literal index serves until it is attached.
  if (prefilter_may_take(compiled, *pattern)) {
    if (!prefilter_) prefilter_ = std::make_shared<prefilter::Job>();
    prefilter_->patterns[which].add(static_cast<std::uint32_t>(index), *pattern);
    if (literal != nullptr) {
      ++literal_rules_;
      prefilter_->literal[which].push_back(static_cast<std::uint32_t>(index));
    }
  }
  if (!white && literal != nullptr && LiteralSet::takes(*literal)) {
    blacklist_literals_[direction_of(input)].add(index, *literal);
    std::size_t& longest = longest_literal_bytes_[direction_of(input)];
    longest = std::max(longest, literal->size());
  }
  return {};
}

namespace {

// The rule indices below `end` that a check tries, in increasing order: each
// source's next() gives the next one, or `end` when none is left.

// Every rule.
struct EveryRule {
  std::size_t end;
  std::size_t at = 0;
  std::size_t next() noexcept { return at < end ? at++ : end; }
};

// The rules outside a literal index (`members`, increasing), which answers
// for its members in one pass of its own.
struct OutsideIndex {
  std::span<const std::size_t> members;
  std::size_t end;
  std::size_t at = 0;
  std::size_t member = 0;
  std::size_t next() noexcept {
    for (; at < end; ++at) {
      if (member < members.size() && members[member] == at) {
        ++member;
        continue;
      }
      return at++;
    }
    return end;
  }
};

}  // namespace

// The rules a prefilter scan leaves: those it reported (`hits`) and those its
// database does not hold (`unscanned`), both increasing. Any other rule of
// the list cannot match.
struct Prefiltered {
  std::span<const std::uint32_t> unscanned;
  std::span<const std::uint32_t> hits;
  std::size_t end;
  std::size_t at_unscanned = 0;
  std::size_t at_hit = 0;
  std::size_t next() noexcept {
    const std::size_t u = at_unscanned < unscanned.size() ? unscanned[at_unscanned] : end;
    const std::size_t h = at_hit < hits.size() ? hits[at_hit] : end;
    const std::size_t i = std::min(u, h);
    if (i >= end) return end;
    if (i == u) ++at_unscanned;
    if (i == h) ++at_hit;
    return i;
  }
};

namespace {

// The one walk over a list in list order: the first rule `rules` gives for
// which `pick(index)` holds, or `end` when there is none.
template <class Rules, class Pick>
std::size_t first_picked(Rules rules, std::size_t end, Pick&& pick) noexcept {
  for (std::size_t i = rules.next(); i < end; i = rules.next()) {
    if (pick(i)) return i;
  }
  return end;
}

// The rules of a table an inherited database's reports stand for, sorted:
// room for every rule of the largest list the thread scanned this way.
thread_local std::vector<std::uint32_t> t_mapped_hits;

// The calling thread's match data, made on first use by a thread that did
// not prepare it.
pcre2_match_data* thread_match_data() noexcept {
  if (t_match_data_raw == nullptr) [[unlikely]]
    prepare_thread_match_data();
  return t_match_data_raw;
}

}  // namespace

std::optional<Prefiltered> RuleTable::scan_list(std::size_t list,
                                                std::span<const std::uint8_t> subject,
                                                std::size_t end) const noexcept {
  // No scan, or one that could not run: every rule is asked.
  std::span<const std::uint32_t> hits;
  if (const prefilter::ListDatabase* db = prefilter_database(list)) {
    if (!db->scan(subject.data(), subject.size(), hits)) return std::nullopt;
    return Prefiltered{db->unscanned(), hits, end};
  }
  const Inherited& in = inherited_[list];
  if (in.db == nullptr || !in.db->scan(subject.data(), subject.size(), hits)) return std::nullopt;
  if (t_mapped_hits.capacity() < end) [[unlikely]] {
    try {
      t_mapped_hits.reserve(end);
    } catch (...) {
      return std::nullopt;
    }
  }
  t_mapped_hits.clear();
  for (const std::uint32_t k : hits) {
    for (std::uint32_t at = in.first[k]; at < in.first[k + 1]; ++at) {
      t_mapped_hits.push_back(in.to[at]);
    }
  }
  std::sort(t_mapped_hits.begin(), t_mapped_hits.end());
  return Prefiltered{in.unscanned, t_mapped_hits, end};
}

void RuleTable::inherit_prefilter(const RuleTable& in_force) {
  if (!prefilter_) prefilter_ = std::make_shared<prefilter::Job>();
  // The databases the table in force answers with: its own once attached,
  // else those it took over. A build attaches all four lists at once.
  std::shared_ptr<const prefilter::Job> job;
  std::array<const prefilter::ListDatabase*, prefilter::Job::kLists> dbs{};
  std::array<const prefilter::PatternList*, prefilter::Job::kLists> texts{};
  bool own = false;
  for (std::size_t l = 0; l < prefilter::Job::kLists; ++l) {
    own = own || in_force.prefilter_database(l) != nullptr;
  }
  for (std::size_t l = 0; l < prefilter::Job::kLists; ++l) {
    if (own) {
      dbs[l] = in_force.prefilter_database(l);
      texts[l] = &in_force.prefilter_->patterns[l];
    } else {
      dbs[l] = in_force.inherited_[l].db;
      texts[l] = in_force.inherited_[l].patterns;
    }
  }
  job = own ? std::shared_ptr<const prefilter::Job>(in_force.prefilter_) : in_force.inherited_job_;
  if (!job) return;
  for (std::size_t l = 0; l < prefilter::Job::kLists; ++l) {
    const prefilter::ListDatabase* db = dbs[l];
    if (db == nullptr || texts[l] == nullptr) continue;
    const prefilter::PatternList& old_patterns = *texts[l];
    // The database's rules by pattern text.
    std::unordered_map<std::string_view, std::uint32_t> held;
    std::uint32_t old_rules = 0;
    for (const prefilter::PatternList::Entry& e : old_patterns.entries) {
      old_rules = std::max(old_rules, e.index + 1);
      if (db->scanned(e.index)) held.emplace(old_patterns.text(e), e.index);
    }
    // This table's rules that the database holds the pattern of.
    const std::size_t n = lists_[l].size();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (database rule, rule here)
    std::vector<std::uint8_t> covered(n, 0);
    for (const prefilter::PatternList::Entry& e : prefilter_->patterns[l].entries) {
      const auto found = held.find(prefilter_->patterns[l].text(e));
      if (found == held.end()) continue;
      edges.emplace_back(found->second, e.index);
      covered[e.index] = 1;
    }
    Inherited& in = inherited_[l];
    in.db = db;
    in.patterns = &old_patterns;
    std::sort(edges.begin(), edges.end());
    in.first.assign(std::size_t{old_rules} + 1, 0);
    for (const auto& [k, j] : edges) ++in.first[k + 1];
    for (std::size_t k = 0; k < old_rules; ++k) in.first[k + 1] += in.first[k];
    in.to.clear();
    for (const auto& [k, j] : edges) in.to.push_back(j);
    in.unscanned.clear();
    for (std::uint32_t j = 0; j < n; ++j) {
      if (covered[j] == 0) in.unscanned.push_back(j);
    }
  }
  inherited_job_ = std::move(job);
}

template <class Decides, class FirstLiteral>
const Rule* RuleTable::first_blacklisted(bool is_input, std::span<const std::uint8_t> subject,
                                         Decides&& decides,
                                         FirstLiteral&& first_literal) const noexcept {
  const std::vector<Rule>& blacklist = lists_[list_of(is_input, false)];
  const std::size_t n = blacklist.size();
  const auto blacklisted = [&](std::size_t i) { return i < n ? &blacklist[i] : nullptr; };
  if (const auto candidates = scan_list(list_of(is_input, false), subject, n)) {
    arm_budget(subject.size(), budget_scale(candidates->unscanned.size()));
    return blacklisted(first_picked(*candidates, n, decides));
  }
  arm_budget(subject.size(), budget_scale(regex_rules_[list_of(is_input, false)]));
  const std::span<const std::size_t> members =
      blacklist_literals_[direction_of(is_input)].indices();
  if (members.empty()) return blacklisted(first_picked(EveryRule{n}, n, decides));
  // The literal rules in one pass, then the others up to the first literal
  // rule that decides, so that the rule reported is the one that trying
  // each rule in turn would find.
  const std::size_t literal = first_literal();
  const std::size_t end = std::min(n, literal);
  const std::size_t i = first_picked(OutsideIndex{members, end}, end, decides);
  return blacklisted(i == end ? literal : i);
}

const Rule* RuleTable::check(std::span<const std::uint8_t> data, bool is_input) const noexcept {
  pcre2_match_data* const match_data = thread_match_data();
  t_budget_armed = false;
  // PCRE2 takes a null subject of length 0, which an empty span may carry.
  const std::uint8_t* subject = data.data();
  const std::size_t subject_bytes = data.size();

  pcre2_match_context* const match_context = t_match_context;

  const std::vector<Rule>& blacklist = lists_[list_of(is_input, false)];
  const Rule* rule = first_blacklisted(
      is_input, data,
      [&](std::size_t i) noexcept {
        const Match m =
            blacklist[i].matcher.matches(subject, subject_bytes, match_data, match_context);
        if (m == Match::error) [[unlikely]]
          count_match_error(blacklist[i]);
        return m != Match::no;
      },
      [&]() noexcept {
        return blacklist_literals_[direction_of(is_input)].first_match(subject, subject_bytes);
      });
  if (rule != nullptr) return rule;

  // Every whitelist rule must match: the one reported is the first not known
  // to, and a rule the database holds but did not report cannot.
  const std::vector<Rule>& whitelist = lists_[list_of(is_input, true)];
  const std::size_t n = whitelist.size();
  if (n == 0) return nullptr;
  std::size_t matched = 0;  // rules [0, matched) are known to match
  const auto matched_in_turn = [&](std::size_t i) noexcept {
    if (i != matched) return true;
    const Match m = whitelist[i].matcher.matches(subject, subject_bytes, match_data, match_context);
    if (m == Match::error) [[unlikely]]
      count_match_error(whitelist[i]);
    if (m != Match::yes) return true;
    ++matched;
    return false;
  };
  if (const auto candidates = scan_list(list_of(is_input, true), data, n)) {
    if (!t_budget_armed) arm_budget(data.size(), budget_scale(candidates->unscanned.size()));
    first_picked(*candidates, n, matched_in_turn);
  } else {
    if (!t_budget_armed)
      arm_budget(data.size(), budget_scale(regex_rules_[list_of(is_input, true)]));
    first_picked(EveryRule{n}, n, matched_in_turn);
  }
  return matched < n ? &whitelist[matched] : nullptr;
}

const Rule* RuleTable::check_across(std::span<const std::uint8_t> joined, std::size_t history_bytes,
                                    std::size_t start_offset, std::size_t start_limit,
                                    bool is_input, std::span<std::size_t> live) const noexcept {
  return check_across_noted(joined, history_bytes, start_offset, start_limit, is_input, live,
                            nullptr);
}

const Rule* RuleTable::check_across(std::span<const std::uint8_t> joined, std::size_t history_bytes,
                                    std::size_t start_offset, std::size_t start_limit,
                                    bool is_input, AcrossNotes& notes) const noexcept {
  return check_across_noted(joined, history_bytes, start_offset, start_limit, is_input, {}, &notes);
}

const Rule* RuleTable::check_across_noted(std::span<const std::uint8_t> joined,
                                          std::size_t history_bytes, std::size_t start_offset,
                                          std::size_t start_limit, bool is_input,
                                          std::span<std::size_t> live,
                                          AcrossNotes* notes) const noexcept {
  pcre2_match_data* const match_data = thread_match_data();
  t_budget_armed = false;
  const std::uint8_t* j = joined.data();
  const std::size_t n = joined.size();
  const std::vector<Rule>& blacklist = lists_[list_of(is_input, false)];
  const bool noted = live.size() == blacklist.size();
  const auto across = [&](std::size_t i) noexcept {
    t_last_error_code = 0;
    std::size_t sparse = 0;
    std::size_t* note = noted ? &live[i] : nullptr;
    if (notes != nullptr && !blacklist[i].matcher.is_literal()) {
      sparse = notes->live(i);
      note = &sparse;
    }
    const bool decides =
        blacklist[i].matcher.matches_across(j, n, history_bytes, start_offset, start_limit,
                                            match_data, t_match_context, t_offset_context, note);
    if (note == &sparse) notes->keep(i, sparse);
    if (t_last_error_code != 0) [[unlikely]]
      count_match_error(blacklist[i]);
    return decides;
  };
  // With a database, one scan of the joined text: a rule it holds and does
  // not report matches nowhere in the text, so not across the seam either
  // (its note stays as it was, which claims no more than before).
  return first_blacklisted(is_input, joined, across, [&]() noexcept {
    const LiteralSet& literals = blacklist_literals_[direction_of(is_input)];
    // One pass of the literal index over the seam: the bytes where a literal
    // match can begin and end as required.
    const std::size_t longest = longest_literal_bytes_[direction_of(is_input)];
    const std::size_t lo =
        std::max(start_offset, history_bytes + 1 > longest ? history_bytes + 1 - longest : 0);
    const std::size_t hi = std::min(n, start_limit + longest);
    const std::size_t first = lo < hi ? literals.first_match(j + lo, hi - lo) : LiteralSet::kNone;
    // The index finds the first member that matches anywhere in the seam; a
    // shorter one may lie wholly on one side of it. Then each member decides.
    if (first == LiteralSet::kNone || across(first)) return first;
    for (const std::size_t i : literals.indices()) {
      if (across(i)) return i;
    }
    return LiteralSet::kNone;
  });
}

void RuleTable::start_prefilter() {
  if (!prefilter_) prefilter_ = std::make_shared<prefilter::Job>();
  std::size_t total = 0;
  for (std::size_t l = 0; l < prefilter::Job::kLists; ++l) {
    prefilter_->list_rules[l] = lists_[l].size();
    total += lists_[l].size();
  }
  prefilter_->literal_rules = literal_rules_;
  prefilter_->total_rules = total;
  prefilter::submit(prefilter_);
}

void RuleTable::wait_prefilter() const {
  if (prefilter_) prefilter_->wait();
}

void RuleTable::clear() noexcept {
  // The builder may still hold the job: it stops at its next step and
  // attaches nothing; the databases go with the last holder.
  if (prefilter_) prefilter_->cancel();
  prefilter_.reset();
  inherited_ = {};
  inherited_job_.reset();
  literal_rules_ = 0;
  regex_rules_ = {};
  // The literal index first: it points into the matchers. Matchers next: none
  // may outlive the pattern it borrows.
  for (LiteralSet& literals : blacklist_literals_) literals.clear();
  longest_literal_bytes_ = {};
  for (std::vector<Rule>& list : lists_) list.clear();
  for (Pcre2CodePtr& code : patterns_) code.reset();
  patterns_.clear();
  for (Pcre2CodePtr& code : budgeted_) code.reset();
  budgeted_.clear();
}

void prepare_thread_match_data(pcre2_general_context* gcontext) noexcept {
  if (t_match_data) return;
  MatchDataPtr match_data(pcre2_match_data_create(1, gcontext));
  if (!match_data) common::fatal("[prepare_thread_match_data] Unable to allocate PCRE2 match data");
  // One match of the empty pattern makes PCRE2 allocate its starting frame
  // vector in the block now, so that the first packet does not.
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const Pcre2CodePtr empty(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(""), 0, 0, &error_code, &error_offset, nullptr));
  if (empty) {
    static constexpr std::uint8_t kSubject[1] = {0};
    pcre2_match(empty.get(), kSubject, 0, 0, 0, match_data.get(), nullptr);
  }
  MatchContextPtr match_context(pcre2_match_context_create(gcontext));
  MatchContextPtr offset_context(pcre2_match_context_create(gcontext));
  if (!match_context || !offset_context) {
    common::fatal("[prepare_thread_match_data] Unable to allocate a PCRE2 match context");
  }
  // Address space reserved up front, pages taken as a match needs them. Without
  // JIT support (or memory for it) matches run on the machine stack's 32 KiB.
  t_jit_stack.reset(pcre2_jit_stack_create(kJitStackStartBytes, kJitStackBytes, gcontext));
  t_match_data = std::move(match_data);
  t_match_data_raw = t_match_data.get();
  for (pcre2_match_context* c : {match_context.get(), offset_context.get()}) {
    pcre2_set_match_limit(c, kMatchLimits.match);
    pcre2_set_depth_limit(c, kMatchLimits.depth);
    pcre2_set_callout(c, budget_callout, nullptr);
    if (t_jit_stack) pcre2_jit_stack_assign(c, nullptr, t_jit_stack.get());
  }
  t_match_context_owner = std::move(match_context);
  t_offset_context_owner = std::move(offset_context);
  t_match_context = t_match_context_owner.get();
  t_offset_context = t_offset_context_owner.get();
}

void set_thread_match_limits(MatchLimits limits) noexcept {
  thread_match_data();
  for (pcre2_match_context* c : {t_match_context, t_offset_context}) {
    pcre2_set_match_limit(c, limits.match);
    pcre2_set_depth_limit(c, limits.depth);
  }
  t_budget_unit_ns = budget_unit_ns(limits.budget_us);
}

void set_thread_waiting_fd(int fd) noexcept { t_waiting_fd = fd; }

const MatchErrors& thread_match_errors() noexcept { return t_match_errors; }

}  // namespace rules
