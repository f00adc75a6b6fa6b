#include "rules/rule_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>

#include "common/log.h"
#include "common/protocol_out.h"
#include "common/text.h"

namespace {

struct match_data_deleter {
  void operator()(pcre2_match_data* match_data) const noexcept {
    pcre2_match_data_free(match_data);
  }
};
using match_data_ptr = std::unique_ptr<pcre2_match_data, match_data_deleter>;

// The calling thread's one match-data block. A single pair of offsets is
// enough: a match whose captures do not fit still returns 0. PCRE2 (10.41 on)
// keeps its backtracking frames in the block between matches.
thread_local match_data_ptr t_match_data;
// The same block as a plain pointer: reading a thread_local of a trivial type
// needs no initialisation check, and check() reads it for every payload.
thread_local pcre2_match_data* t_match_data_raw = nullptr;
// The calling thread's match context, for the offset limit of stream mode.
struct match_context_deleter {
  void operator()(pcre2_match_context* match_context) const noexcept {
    pcre2_match_context_free(match_context);
  }
};
thread_local std::unique_ptr<pcre2_match_context, match_context_deleter> t_match_context_owner;
thread_local pcre2_match_context* t_match_context = nullptr;

// Returns an error text in the form the "[add]" log line quotes.
std::expected<pcre2_code_ptr, std::string> compile(const std::string& pattern,
                                                   std::uint32_t options) {
  const auto failed = [](std::size_t offset, std::string_view message) {
    return std::unexpected("PCRE2 compilation failed at offset " + std::to_string(offset) + ": " +
                           std::string(message));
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
  return pcre2_code_ptr(code);
}

// Whether the prefilter may stand in for PCRE2 on this pattern: the library
// reads patterns as PCRE2 does with no options and LF as the newline, so
// patterns that change that reading from inside are kept away from it: (*...)
// settings (UTF, other newlines, limits, verbs) and \G, whose meaning depends
// on the start offset. The differential tests hold the rest to PCRE2.
bool prefilter_may_take(const pcre2_code* code, std::string_view pattern) noexcept {
  if (pattern.find("(*") != std::string_view::npos) return false;
  if (pattern.find("\\G") != std::string_view::npos) return false;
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

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

regex_matcher::regex_matcher(const pcre2_code* code, std::string_view pattern) : code_(code) {
  const literal_form form = literal_form_of(pattern);
  if (form == literal_form::none) return;
  if (form == literal_form::dotted) {
    std::uint32_t newline = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline) != 0 ||
        newline != PCRE2_NEWLINE_LF) {
      return;
    }
  }
  literal_ = std::make_unique<literal_search>(pattern);
  literal_bytes_ = literal_->size();
}

regex_matcher::regex_matcher(const pcre2_code* code, std::string_view pattern, bool offset_limit)
    : regex_matcher(code, pattern) {
  offset_limit_ = offset_limit;
  std::uint32_t lookbehind = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_MAXLOOKBEHIND, &lookbehind) == 0) {
    lookbehind_ = lookbehind;
  }
}

bool regex_matcher::matches_across(const std::uint8_t* joined, std::size_t joined_bytes,
                                   std::size_t history_bytes, std::size_t start_offset,
                                   std::size_t start_limit, pcre2_match_data* match_data,
                                   pcre2_match_context* match_context,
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
  const bool limited = offset_limit_ && limit < joined_bytes && match_context != nullptr;
  if (limited) pcre2_set_offset_limit(match_context, limit);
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
                               limited ? match_context : nullptr);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data);
    if (rc == PCRE2_ERROR_PARTIAL && live != nullptr) {
      // No complete match; the first start that reached the end stays live.
      *live = ovector[0];
      return false;
    }
    if (rc < 0) return rc == PCRE2_ERROR_PARTIAL;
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

regex_filters NewRegexFilter() { return regex_filters(); }

void regex_filters::add(std::string_view raw_regex) {
  if (raw_regex.size() < 2) return;
  const char filter_type[2] = {ascii_lower(raw_regex[0]), ascii_lower(raw_regex[1])};

  const auto decoded_regex = common::hex_decode(raw_regex.substr(2));
  if (!decoded_regex) {
    // Built by hand rather than through %s: a token may hold any byte.
    common::log_line("[add] Unable to decode regex '" + std::string(raw_regex) +
                     "': " + decoded_regex.error());
    return;
  }
  const bool white = filter_type[1] == '1';
  const std::uint32_t options = for_streams && !white ? PCRE2_USE_OFFSET_LIMIT : 0;
  auto code = compile(*decoded_regex, options);
  if (!code) {
    common::log_line("[add] Unable to compile regex '" + *decoded_regex + "': " + code.error());
    return;
  }

  regexes.push_back(std::move(*code));
  regex_pair rule{std::string(raw_regex),
                  regex_matcher(regexes.back().get(), *decoded_regex, options != 0)};
  const bool input = filter_type[0] == 'i';
  auto& list = input ? (white ? input_whitelist : input_blacklist)
                     : (white ? output_whitelist : output_blacklist);
  list.push_back(std::move(rule));
  const literal_search* literal = list.back().matcher.literal();
  // Literal rules go into the database too: its one scan over many literals
  // beats the literal index, which then serves only until it is attached.
  const std::size_t which = std::size_t{input ? 0u : 2u} + std::size_t{white ? 0u : 1u};
  const auto index = static_cast<std::uint32_t>(list.size() - 1);
  if (literal != nullptr || prefilter_may_take(regexes.back().get(), *decoded_regex)) {
    if (!prefilter_) prefilter_ = std::make_shared<prefilter::job>();
    prefilter_->patterns[which].add(index, *decoded_regex);
    if (literal != nullptr) {
      ++literal_rules_;
      prefilter_->literal[which].push_back(index);
    }
  }
  if (!white && literal != nullptr && literal_set::takes(*literal)) {
    (input ? input_blacklist_literals : output_blacklist_literals).add(list.size() - 1, *literal);
    std::size_t& longest = input ? input_blacklist_literal_bytes : output_blacklist_literal_bytes;
    longest = std::max(longest, literal->size());
  }
}

namespace {

[[gnu::cold, gnu::noinline]] bool blocked(const regex_pair& rule) noexcept {
  common::write_protocol_line({"BLOCKED ", rule.regex, "\n"});
  return false;
}

// The blacklist when some of its rules are in the literal index: the literal
// rules in one pass, then the others in list order up to the first literal
// rule that matched, so the rule reported is the one that trying each rule in
// turn would find. Returns the blocking rule or nullptr.
[[gnu::noinline]] const regex_pair* first_blacklist_match(const std::vector<regex_pair>& blacklist,
                                                          const literal_set& literals,
                                                          const std::uint8_t* subject,
                                                          std::size_t subject_bytes,
                                                          pcre2_match_data* match_data) noexcept {
  const std::size_t first_literal = literals.first_match(subject, subject_bytes);
  const std::span<const std::size_t> in_set = literals.indices();
  std::size_t next_in_set = 0;
  const std::size_t end = std::min(blacklist.size(), first_literal);
  for (std::size_t i = 0; i < end; ++i) {
    if (next_in_set < in_set.size() && in_set[next_in_set] == i) {
      ++next_in_set;
      continue;
    }
    if (blacklist[i].matcher.matches(subject, subject_bytes, match_data)) return &blacklist[i];
  }
  return first_literal != literal_set::none ? &blacklist[first_literal] : nullptr;
}

// The first index of either increasing list, taken together in increasing
// order, below `end` for which `pick(index)` holds; `end` when there is none.
template <class Pick>
std::size_t first_of_either(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                            std::size_t end, Pick&& pick) noexcept {
  std::size_t at_a = 0;
  std::size_t at_b = 0;
  for (;;) {
    const std::size_t ia = at_a < a.size() ? a[at_a] : end;
    const std::size_t ib = at_b < b.size() ? b[at_b] : end;
    const std::size_t i = std::min(ia, ib);
    if (i >= end) return end;
    if (i == ia) ++at_a;
    if (i == ib) ++at_b;
    if (pick(i)) return i;
  }
}

// The blacklist with a prefilter database: the rules it reports and the rules
// it does not hold, in list order. False when the scan could not run.
[[gnu::noinline]] bool first_prefiltered_match(const std::vector<regex_pair>& blacklist,
                                               const prefilter::list_database& db,
                                               const std::uint8_t* subject,
                                               std::size_t subject_bytes,
                                               pcre2_match_data* match_data,
                                               const regex_pair*& rule) noexcept {
  std::span<const std::uint32_t> hits;
  if (!db.scan(subject, subject_bytes, hits)) return false;
  const std::size_t i = first_of_either(db.unscanned(), hits, blacklist.size(), [&](std::size_t k) {
    return blacklist[k].matcher.matches(subject, subject_bytes, match_data);
  });
  rule = i < blacklist.size() ? &blacklist[i] : nullptr;
  return true;
}

// The whitelist with a prefilter database: a rule it holds and does not
// report cannot match. False when the scan could not run.
[[gnu::noinline]] bool first_prefiltered_miss(const std::vector<regex_pair>& whitelist,
                                              const prefilter::list_database& db,
                                              const std::uint8_t* subject,
                                              std::size_t subject_bytes,
                                              pcre2_match_data* match_data,
                                              const regex_pair*& rule) noexcept {
  std::span<const std::uint32_t> hits;
  if (!db.scan(subject, subject_bytes, hits)) return false;
  std::size_t b = 0;
  rule = nullptr;
  for (std::size_t i = 0; i < whitelist.size(); ++i) {
    if (db.scanned(i)) {
      while (b < hits.size() && hits[b] < i) ++b;
      if (b == hits.size() || hits[b] != i) {
        rule = &whitelist[i];
        return true;
      }
    }
    if (!whitelist[i].matcher.matches(subject, subject_bytes, match_data)) {
      rule = &whitelist[i];
      return true;
    }
  }
  return true;
}

// The calling thread's match data, made on first use by a thread that did
// not prepare it.
pcre2_match_data* thread_match_data() noexcept {
  if (t_match_data_raw == nullptr) [[unlikely]]
    prepare_thread_match_data();
  return t_match_data_raw;
}

}  // namespace

bool regex_filters::check(std::span<const std::uint8_t> data, bool is_input) const noexcept {
  pcre2_match_data* const match_data = thread_match_data();
  // PCRE2 takes a null subject of length 0, which an empty span may carry.
  const std::uint8_t* subject = data.data();
  const std::size_t subject_bytes = data.size();

  const std::vector<regex_pair>& blacklist = is_input ? input_blacklist : output_blacklist;
  const literal_set& literals = is_input ? input_blacklist_literals : output_blacklist_literals;
  const std::vector<regex_pair>& whitelist = is_input ? input_whitelist : output_whitelist;
  // Without a database for a list (none attached yet, none built, or a scan
  // that could not run) each of its rules is asked in turn.
  const prefilter::list_database* black_db = prefilter_database(is_input ? 1 : 3);
  const prefilter::list_database* white_db = prefilter_database(is_input ? 0 : 2);
  const regex_pair* rule = nullptr;
  if (black_db != nullptr &&
      first_prefiltered_match(blacklist, *black_db, subject, subject_bytes, match_data, rule)) {
    if (rule != nullptr) return blocked(*rule);
  } else if (literals.indices().empty()) {
    // Kept short for the common case of a table without literal rules, whose
    // fixed cost shows against a short payload and a single rule.
    for (const regex_pair& r : blacklist) {
      if (r.matcher.matches(subject, subject_bytes, match_data)) return blocked(r);
    }
  } else if ((rule = first_blacklist_match(blacklist, literals, subject, subject_bytes,
                                           match_data)) != nullptr) {
    return blocked(*rule);
  }
  if (white_db != nullptr &&
      first_prefiltered_miss(whitelist, *white_db, subject, subject_bytes, match_data, rule)) {
    return rule == nullptr || blocked(*rule);
  }
  for (const regex_pair& r : whitelist) {
    if (!r.matcher.matches(subject, subject_bytes, match_data)) return blocked(r);
  }
  return true;
}

bool regex_filters::check_across(std::span<const std::uint8_t> joined, std::size_t history_bytes,
                                 std::size_t start_offset, std::size_t start_limit, bool is_input,
                                 std::span<std::size_t> live) const noexcept {
  pcre2_match_data* const match_data = thread_match_data();
  const std::uint8_t* j = joined.data();
  const std::size_t n = joined.size();
  const std::vector<regex_pair>& blacklist = is_input ? input_blacklist : output_blacklist;
  const bool noted = live.size() == blacklist.size();
  const auto across = [&](const regex_pair& rule) noexcept {
    std::size_t* note = noted ? &live[static_cast<std::size_t>(&rule - blacklist.data())] : nullptr;
    return rule.matcher.matches_across(j, n, history_bytes, start_offset, start_limit, match_data,
                                       t_match_context, note);
  };
  // With a database, one scan of the joined text: a rule it holds and does
  // not report matches nowhere in the text, so not across the seam either
  // (its note stays as it was, which claims no more than before). The rules
  // it reports and those it does not hold are tried in list order.
  const prefilter::list_database* db = prefilter_database(is_input ? 1 : 3);
  std::span<const std::uint32_t> hits;
  if (db != nullptr && db->scan(j, n, hits)) {
    const std::size_t i = first_of_either(db->unscanned(), hits, blacklist.size(),
                                          [&](std::size_t k) { return across(blacklist[k]); });
    return i >= blacklist.size() || blocked(blacklist[i]);
  }
  const literal_set& literals = is_input ? input_blacklist_literals : output_blacklist_literals;
  const std::span<const std::size_t> in_set = literals.indices();
  std::size_t first_literal = literal_set::none;
  if (!in_set.empty()) {
    // One pass of the literal index over the seam: the bytes where a literal
    // match can begin and end as required.
    const std::size_t longest =
        is_input ? input_blacklist_literal_bytes : output_blacklist_literal_bytes;
    const std::size_t lo =
        std::max(start_offset, history_bytes + 1 > longest ? history_bytes + 1 - longest : 0);
    const std::size_t hi = std::min(n, start_limit + longest);
    if (lo < hi) first_literal = literals.first_match(j + lo, hi - lo);
    // The index finds the first member that matches anywhere in the seam; a
    // shorter one may lie wholly on one side of it. Then each member decides.
    if (first_literal != literal_set::none && !across(blacklist[first_literal])) {
      first_literal = literal_set::none;
      for (const std::size_t i : in_set) {
        if (across(blacklist[i])) {
          first_literal = i;
          break;
        }
      }
    }
  }
  const std::size_t end = std::min(blacklist.size(), first_literal);
  std::size_t next_in_set = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (next_in_set < in_set.size() && in_set[next_in_set] == i) {
      ++next_in_set;
      continue;
    }
    if (across(blacklist[i])) return blocked(blacklist[i]);
  }
  return first_literal == literal_set::none || blocked(blacklist[first_literal]);
}

void regex_filters::start_prefilter() {
  if (!prefilter_) prefilter_ = std::make_shared<prefilter::job>();
  const std::vector<regex_pair>* lists[prefilter::job::kLists] = {
      &input_whitelist, &input_blacklist, &output_whitelist, &output_blacklist};
  std::size_t total = 0;
  for (std::size_t l = 0; l < prefilter::job::kLists; ++l) {
    prefilter_->list_rules[l] = lists[l]->size();
    total += lists[l]->size();
  }
  prefilter_->literal_rules = literal_rules_;
  prefilter_->total_rules = total;
  prefilter::submit(prefilter_);
}

void regex_filters::wait_prefilter() const {
  if (prefilter_) prefilter_->wait();
}

void regex_filters::clear() noexcept {
  // The builder may still hold the job: it stops at its next step and
  // attaches nothing; the databases go with the last holder.
  if (prefilter_) prefilter_->cancel();
  prefilter_.reset();
  literal_rules_ = 0;
  // The literal index first: it points into the matchers. Matchers next: none
  // may outlive the pattern it borrows.
  input_blacklist_literals.clear();
  output_blacklist_literals.clear();
  input_blacklist_literal_bytes = output_blacklist_literal_bytes = 0;
  input_whitelist.clear();
  input_blacklist.clear();
  output_whitelist.clear();
  output_blacklist.clear();
  for (pcre2_code_ptr& code : regexes) code.reset();
  regexes.clear();
}

void prepare_thread_match_data(pcre2_general_context* gcontext) noexcept {
  if (t_match_data) return;
  match_data_ptr match_data(pcre2_match_data_create(1, gcontext));
  if (!match_data) common::fatal("[prepare_thread_match_data] Unable to allocate PCRE2 match data");
  // One match of the empty pattern makes PCRE2 allocate its starting frame
  // vector in the block now, so that the first packet does not.
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const pcre2_code_ptr empty(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(""), 0, 0, &error_code, &error_offset, nullptr));
  if (empty) {
    static constexpr std::uint8_t kSubject[1] = {0};
    pcre2_match(empty.get(), kSubject, 0, 0, 0, match_data.get(), nullptr);
  }
  t_match_data = std::move(match_data);
  t_match_data_raw = t_match_data.get();
  t_match_context_owner.reset(pcre2_match_context_create(gcontext));
  t_match_context = t_match_context_owner.get();
}
