#include "backend/nfqueue/filter_table.h"

#include <algorithm>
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

// Returns an error text in the form the "[add]" log line quotes.
std::expected<pcre2_code_ptr, std::string> compile(const std::string& pattern) {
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
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    // A negative result still leaves a truncated, terminated message.
    pcre2_get_error_message(error_code, message, sizeof message);
    return failed(error_offset, reinterpret_cast<const char*>(message));
  }
  return pcre2_code_ptr(code);
}

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

literal_form literal_form_of(std::string_view pattern) noexcept {
  // Closing ] and } are literal on their own too; they are refused here only
  // to keep the rule short enough to check by eye.
  static constexpr std::string_view kSpecial("\\^$[]|()?*+{}\0", 14);
  if (pattern.find_first_of(kSpecial) != std::string_view::npos) return literal_form::none;
  if (pattern.find('.') == std::string_view::npos) return literal_form::plain;
  return pattern.find_first_not_of('.') == std::string_view::npos ? literal_form::none
                                                                  : literal_form::dotted;
}

literal_search::literal_search(std::string_view pattern)
    : pattern_(pattern), dotted_(pattern.find('.') != std::string_view::npos) {
  for (std::size_t at = 0; at < pattern_.size();) {
    const std::size_t dot = std::min(pattern_.find('.', at), pattern_.size());
    if (dot - at > anchor_bytes_) {
      anchor_offset_ = at;
      anchor_bytes_ = dot - at;
    }
    at = dot + 1;
  }
  const std::size_t m = anchor_bytes_;
  if (m < 2 || m > 256) return;
  const std::uint8_t* a = anchor();
  // Increasing j: each entry ends with the highest j, the smallest safe move.
  for (std::size_t j = 1; j + 1 < m; ++j) {
    gram_end_[hash2(a[j - 1], a[j])] = static_cast<std::uint8_t>(j);
  }
  const std::size_t last = hash2(a[m - 2], a[m - 1]);
  // A window whose last gram hashes like no earlier gram can only move past it.
  skip_after_miss_ = gram_end_[last] == 0 ? m - 1 : m - 1 - gram_end_[last];
  gram_end_[last] = static_cast<std::uint8_t>(m - 1);
}

std::size_t literal_search::find_anchor(const std::uint8_t* h, std::size_t h_bytes) const noexcept {
  const std::size_t m = anchor_bytes_;
  if (h_bytes < m) return not_found;
  if (m == 1) {
    const void* p = std::memchr(h, anchor()[0], h_bytes);
    return p == nullptr ? not_found
                        : static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - h);
  }
  if (m > 256) {
    const void* p = ::memmem(h, h_bytes, anchor(), m);
    return p == nullptr ? not_found
                        : static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - h);
  }
  // `e` is the index of the window's last byte: the window is [e - m1, e].
  // Every alignment whose last byte lies before e has been ruled out, and
  // e <= h_bytes - 1 throughout.
  const std::size_t m1 = m - 1;
  const std::size_t last_e = h_bytes - 1;
  std::size_t e = m1;
  for (;;) {
    std::size_t j;
    // A gram that hashes like no gram of the anchor rules out the windows
    // ending at e .. e + m1 - 1: each would hold it at some j in [1, m1]. The
    // stride does not depend on the load, so the loop runs ahead.
    while ((j = gram_end_[hash2(h[e - 1], h[e])]) == 0) {
      if (last_e - e < m1) return not_found;
      e += m1;
    }
    std::size_t move;
    if (j == m1) {
      if (std::memcmp(h + e - m1, anchor(), m) == 0) return e - m1;
      move = skip_after_miss_;
    } else {
      // The nearest window that holds this gram at its highest place j.
      move = m1 - j;
    }
    if (last_e - e < move) return not_found;
    e += move;
  }
}

bool literal_search::fits(const std::uint8_t* at) const noexcept {
  for (std::size_t k = 0; k < pattern_.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(pattern_[k]);
    if (c == '.' ? at[k] == '\n' : at[k] != c) return false;
  }
  return true;
}

bool literal_search::found_in(const std::uint8_t* subject,
                              std::size_t subject_bytes) const noexcept {
  const std::size_t m = pattern_.size();
  if (m == 0) return true;
  if (subject_bytes < m) return false;
  // A match starting at q (0 <= q <= subject_bytes - m) holds the anchor at
  // q + anchor_offset_; so the anchor is searched for in `room` bytes from
  // there, and each place r found there is a start q = r.
  const std::uint8_t* base = subject + anchor_offset_;
  const std::size_t room = subject_bytes - m + anchor_bytes_;
  std::size_t from = 0;
  for (;;) {
    const std::size_t r = find_anchor(base + from, room - from);
    if (r == not_found) return false;
    const std::size_t q = from + r;
    if (!dotted_ || fits(subject + q)) return true;
    // q + anchor_bytes_ <= room and anchor_bytes_ >= 1, so from <= room.
    from = q + 1;
  }
}

bool literal_search::matches_with_anchor_at(const std::uint8_t* subject, std::size_t subject_bytes,
                                            std::size_t p) const noexcept {
  // The match would start at q = p - anchor_offset_ and need m bytes from q.
  const std::size_t m = pattern_.size();
  if (p < anchor_offset_ || subject_bytes < m || subject_bytes - m < p - anchor_offset_) {
    return false;
  }
  const std::uint8_t* at = subject + (p - anchor_offset_);
  return std::memcmp(at + anchor_offset_, anchor(), anchor_bytes_) == 0 && (!dotted_ || fits(at));
}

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
}

bool literal_set::takes(const regex_matcher& matcher) noexcept {
  return matcher.literal() != nullptr && matcher.literal()->anchor_bytes().size() >= 2;
}

void literal_set::add(std::size_t index, const literal_search& search) {
  indices_.push_back(index);
  searches_.push_back(&search);
  // Rebuilt whole: the shortest anchor, and with it every shift, may change.
  window_ = search.anchor_bytes().size();
  for (const literal_search* s : searches_) window_ = std::min(window_, s->anchor_bytes().size());
  const std::size_t w1 = window_ - 1;
  const auto capped = [](std::size_t move) noexcept {
    return static_cast<std::uint8_t>(move < 255 ? move : 255);
  };
  // A gram found in no member's first window_ bytes lets the window move by
  // w1: its last byte can then only be a member's first.
  shift_.assign(std::size_t{1} << 16, capped(w1));
  keys_.clear();
  for (std::size_t i = 0; i < searches_.size(); ++i) {
    const std::span<const std::uint8_t> a = searches_[i]->anchor_bytes();
    // The gram ending at j lines up with the window's last gram after a move
    // of w1 - j; each entry keeps the smallest move of any member.
    for (std::size_t j = 1; j < w1; ++j) {
      std::uint8_t& entry = shift_[gram(a[j - 1], a[j])];
      entry = std::min(entry, capped(w1 - j));
    }
    const std::size_t g = gram(a[w1 - 1], a[w1]);
    shift_[g] = 0;
    keys_.push_back({static_cast<std::uint16_t>(g), static_cast<std::uint32_t>(i)});
  }
  std::stable_sort(keys_.begin(), keys_.end());
}

std::size_t literal_set::first_match(const std::uint8_t* subject,
                                     std::size_t subject_bytes) const noexcept {
  if (searches_.empty() || subject_bytes < window_) return none;
  const std::size_t w1 = window_ - 1;
  const std::uint8_t* shift = shift_.data();
  // The move for a gram that no member holds (w1, capped as the table is).
  const std::size_t stride = std::min<std::size_t>(w1, 255);
  std::size_t best = none;
  // `e` is the index of the window's last byte, the window [e - w1, e]; every
  // window ending before e has been ruled out, and e <= last_e throughout.
  const std::size_t last_e = subject_bytes - 1;
  std::size_t e = w1;
  for (;;) {
    std::size_t move;
    // While the full stride is taken the next address does not wait for the
    // load, so the loop runs ahead.
    while ((move = shift[gram(subject[e - 1], subject[e])]) == stride) {
      if (last_e - e < stride) return best;
      e += stride;
    }
    if (move == 0) {
      const std::uint16_t g = static_cast<std::uint16_t>(gram(subject[e - 1], subject[e]));
      const auto [lo, hi] = std::equal_range(keys_.begin(), keys_.end(), key{g, 0});
      for (auto k = lo; k != hi; ++k) {
        const std::size_t index = indices_[k->member];
        if (index < best &&
            searches_[k->member]->matches_with_anchor_at(subject, subject_bytes, e - w1)) {
          best = index;
        }
      }
      // No member comes before the first.
      if (best == indices_.front()) return best;
      move = 1;
    }
    if (last_e - e < move) return best;
    e += move;
  }
}

void literal_set::clear() noexcept {
  indices_.clear();
  searches_.clear();
  shift_.clear();
  keys_.clear();
  window_ = 0;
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
  auto code = compile(*decoded_regex);
  if (!code) {
    common::log_line("[add] Unable to compile regex '" + *decoded_regex + "': " + code.error());
    return;
  }

  regexes.push_back(std::move(*code));
  regex_pair rule{std::string(raw_regex), regex_matcher(regexes.back().get(), *decoded_regex)};
  const bool input = filter_type[0] == 'i';
  const bool white = filter_type[1] == '1';
  auto& list = input ? (white ? input_whitelist : input_blacklist)
                     : (white ? output_whitelist : output_blacklist);
  list.push_back(std::move(rule));
  if (!white && literal_set::takes(list.back().matcher)) {
    (input ? input_blacklist_literals : output_blacklist_literals)
        .add(list.size() - 1, *list.back().matcher.literal());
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

}  // namespace

bool regex_filters::check(std::span<const std::uint8_t> data, bool is_input) const noexcept {
  pcre2_match_data* match_data = t_match_data_raw;
  if (match_data == nullptr) [[unlikely]] {
    prepare_thread_match_data();
    match_data = t_match_data_raw;
  }
  // PCRE2 takes a null subject of length 0, which an empty span may carry.
  const std::uint8_t* subject = data.data();
  const std::size_t subject_bytes = data.size();

  // Kept short for the common case of a table without literal rules, whose
  // fixed cost shows against a short payload and a single rule.
  const std::vector<regex_pair>& blacklist = is_input ? input_blacklist : output_blacklist;
  const literal_set& literals = is_input ? input_blacklist_literals : output_blacklist_literals;
  if (literals.indices().empty()) {
    for (const regex_pair& rule : blacklist) {
      if (rule.matcher.matches(subject, subject_bytes, match_data)) return blocked(rule);
    }
  } else if (const regex_pair* rule =
                 first_blacklist_match(blacklist, literals, subject, subject_bytes, match_data)) {
    return blocked(*rule);
  }
  for (const regex_pair& rule : is_input ? input_whitelist : output_whitelist) {
    if (!rule.matcher.matches(subject, subject_bytes, match_data)) return blocked(rule);
  }
  return true;
}

void regex_filters::clear() noexcept {
  // The literal index first: it points into the matchers. Matchers next: none
  // may outlive the pattern it borrows.
  input_blacklist_literals.clear();
  output_blacklist_literals.clear();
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
}
