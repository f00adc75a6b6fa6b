#include "rules/literal_search.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"

namespace rules {

namespace {

using common::hex_value;

}  // namespace

std::optional<LiteralText> literal_text_of(std::string_view pattern) {
  LiteralText out;
  if (pattern.starts_with("(?i)")) {
    out.caseless = true;
    pattern.remove_prefix(4);
    if (pattern.empty()) return std::nullopt;
  }
  // Closing ] and } are literal on their own too; they are refused here only
  // to keep the rule short enough to check by eye.
  static constexpr std::string_view kSpecial("^$[]|()?*+{}\0", 13);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '.') {
      out.bytes.push_back('.');
      out.wild.resize(out.bytes.size(), 0);
      out.wild.back() = 1;
      continue;
    }
    if (kSpecial.find(c) != std::string_view::npos) return std::nullopt;
    if (c != '\\') {
      out.bytes.push_back(c);
      continue;
    }
    // PCRE2 without UTF: a backslash before a printable ASCII byte that is
    // no letter or digit stands for that byte; \xHH (exactly two digits
    // here) and \t \n \r \f \e \a for one byte each. Nothing else is taken.
    if (i + 1 == pattern.size()) return std::nullopt;
    const char e = pattern[++i];
    if (e >= 0x20 && e < 0x7f && !common::is_alnum(e)) {
      out.bytes.push_back(e);
      continue;
    }
    switch (e) {
      case 'x': {
        if (pattern.size() - i < 3) return std::nullopt;
        const int hi = hex_value(pattern[i + 1]);
        const int lo = hex_value(pattern[i + 2]);
        // \x{...}, or one digit (PCRE2 reads \x3g as 0x03, g), are left out.
        if (hi < 0 || lo < 0) return std::nullopt;
        out.bytes.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        break;
      }
      case 't':
        out.bytes.push_back('\t');
        break;
      case 'n':
        out.bytes.push_back('\n');
        break;
      case 'r':
        out.bytes.push_back('\r');
        break;
      case 'f':
        out.bytes.push_back('\f');
        break;
      case 'e':
        out.bytes.push_back('\x1b');
        break;
      case 'a':
        out.bytes.push_back('\a');
        break;
      default:
        return std::nullopt;
    }
  }
  if (!out.wild.empty()) {
    out.wild.resize(out.bytes.size(), 0);
    // Nothing but dots: no byte to search for.
    if (std::find(out.wild.begin(), out.wild.end(), 0) == out.wild.end()) return std::nullopt;
  }
  if (out.caseless) {
    for (char& ch : out.bytes)
      ch = static_cast<char>(LiteralSearch::fold(static_cast<std::uint8_t>(ch)));
  }
  return out;
}

LiteralForm literal_form_of(std::string_view pattern) {
  const std::optional<LiteralText> text = literal_text_of(pattern);
  if (!text) return LiteralForm::none;
  return text->wild.empty() ? LiteralForm::plain : LiteralForm::dotted;
}

LiteralSearch::LiteralSearch(std::string_view pattern)
    : LiteralSearch(
          literal_text_of(pattern).value_or(LiteralText{std::string(pattern), {}, false})) {}

LiteralSearch::LiteralSearch(LiteralText text)
    : pattern_(std::move(text.bytes)),
      wild_(std::move(text.wild)),
      dotted_(!wild_.empty()),
      caseless_(text.caseless) {
  for (std::size_t at = 0; at < pattern_.size();) {
    std::size_t end = at;
    while (end < pattern_.size() && !(dotted_ && wild_[end] != 0)) ++end;
    if (end - at > anchor_bytes_) {
      anchor_offset_ = at;
      anchor_bytes_ = end - at;
    }
    at = end + 1;
  }
  // A caseless anchor is searched for by the hashed-gram loop only, whose
  // table holds 256 places: a longer run gives its first 256 bytes, and the
  // whole pattern is compared at each place found.
  if (caseless_ && anchor_bytes_ > 256) anchor_bytes_ = 256;
  whole_anchor_ = !dotted_ && anchor_bytes_ == pattern_.size();
  const std::size_t m = anchor_bytes_;
  if (m < 2 || m > 256) return;
  const std::uint8_t* a = anchor_data();
  // The shift table of glibc's short-needle memmem (Horspool on hashed
  // two-byte grams), built once per rule instead of once per call. Increasing
  // j: each entry ends with the highest j, the smallest safe move.
  for (std::size_t j = 1; j + 1 < m; ++j) {
    gram_end_[hash2(a[j - 1], a[j])] = static_cast<std::uint8_t>(j);
  }
  const std::size_t last = hash2(a[m - 2], a[m - 1]);
  // A window whose last gram hashes like no earlier gram can only move past it.
  skip_after_miss_ = gram_end_[last] == 0 ? m - 1 : m - 1 - gram_end_[last];
  gram_end_[last] = static_cast<std::uint8_t>(m - 1);
}

bool LiteralSearch::anchor_at(const std::uint8_t* at) const noexcept {
  const std::uint8_t* a = anchor_data();
  if (!caseless_) return std::memcmp(at, a, anchor_bytes_) == 0;
  for (std::size_t k = 0; k < anchor_bytes_; ++k) {
    if (fold(at[k]) != a[k]) return false;
  }
  return true;
}

template <bool Fold>
std::size_t LiteralSearch::find_anchor_in(const std::uint8_t* h,
                                          std::size_t h_bytes) const noexcept {
  const std::size_t m = anchor_bytes_;
  const auto f = [](std::uint8_t c) noexcept { return Fold ? fold(c) : c; };
  // Horspool's loop over that table. `e` is the index of the window's last
  // byte: the window is [e - m1, e].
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
    while ((j = gram_end_[hash2(f(h[e - 1]), f(h[e]))]) == 0) {
      if (last_e - e < m1) return kNotFound;
      e += m1;
    }
    std::size_t move;
    if (j == m1) {
      if (anchor_at(h + e - m1)) return e - m1;
      move = skip_after_miss_;
    } else {
      // The nearest window that holds this gram at its highest place j.
      move = m1 - j;
    }
    if (last_e - e < move) return kNotFound;
    e += move;
  }
}

std::size_t LiteralSearch::find_anchor(const std::uint8_t* h, std::size_t h_bytes) const noexcept {
  const std::size_t m = anchor_bytes_;
  if (h_bytes < m) return kNotFound;
  if (m == 1) {
    const std::uint8_t c = anchor_data()[0];
    if (caseless_ && c >= 'a' && c <= 'z') {
      for (std::size_t i = 0; i < h_bytes; ++i) {
        if (fold(h[i]) == c) return i;
      }
      return kNotFound;
    }
    const void* p = std::memchr(h, c, h_bytes);
    return p == nullptr ? kNotFound
                        : static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - h);
  }
  if (m > 256) {
    const void* p = ::memmem(h, h_bytes, anchor_data(), m);
    return p == nullptr ? kNotFound
                        : static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - h);
  }
  return caseless_ ? find_anchor_in<true>(h, h_bytes) : find_anchor_in<false>(h, h_bytes);
}

bool LiteralSearch::fits(const std::uint8_t* at) const noexcept {
  for (std::size_t k = 0; k < pattern_.size(); ++k) {
    const auto c = static_cast<std::uint8_t>(pattern_[k]);
    if (dotted_ && wild_[k] != 0) {
      if (at[k] == '\n') return false;
    } else if ((caseless_ ? fold(at[k]) : at[k]) != c) {
      return false;
    }
  }
  return true;
}

bool LiteralSearch::found_in(const std::uint8_t* subject,
                             std::size_t subject_bytes) const noexcept {
  const std::size_t m = pattern_.size();
  if (m == 0) return true;
  if (subject_bytes < m) return false;
  // A match starting at q (0 <= q <= subject_bytes - m) holds the anchor at
  // q + anchor_offset_; so the anchor is searched for in `anchor_area_bytes`
  // bytes from there, and each place r found there is a start q = r.
  const std::uint8_t* base = subject + anchor_offset_;
  const std::size_t anchor_area_bytes = subject_bytes - m + anchor_bytes_;
  std::size_t from = 0;
  for (;;) {
    const std::size_t r = find_anchor(base + from, anchor_area_bytes - from);
    if (r == kNotFound) return false;
    const std::size_t q = from + r;
    if (whole_anchor_ || fits(subject + q)) return true;
    // q + anchor_bytes_ <= anchor_area_bytes and anchor_bytes_ >= 1, so
    // from <= anchor_area_bytes.
    from = q + 1;
  }
}

bool LiteralSearch::matches_with_anchor_at(const std::uint8_t* subject, std::size_t subject_bytes,
                                           std::size_t p) const noexcept {
  // The match would start at q = p - anchor_offset_ and need m bytes from q.
  const std::size_t m = pattern_.size();
  if (p < anchor_offset_ || subject_bytes < m || subject_bytes - m < p - anchor_offset_) {
    return false;
  }
  const std::uint8_t* at = subject + (p - anchor_offset_);
  return anchor_at(at + anchor_offset_) && (whole_anchor_ || fits(at));
}

void LiteralSet::add(std::size_t index, const LiteralSearch& search) {
  indices_.push_back(index);
  searches_.push_back(&search);
  const std::size_t w = std::min(search.anchor().size(), kMaxWindow);
  const bool first_caseless = search.caseless() && !fold_;
  if (searches_.size() == 1 || w < window_ || first_caseless) {
    // The window shrinks at most kMaxWindow - 2 times, and the grams fold
    // once: only then is every member entered afresh, so that building a
    // set stays linear in its size.
    window_ = std::min(w, searches_.size() == 1 ? w : window_);
    fold_ = fold_ || search.caseless();
    shift_.assign(std::size_t{1} << 16, capped(window_ - 1));
    head_.assign(std::size_t{1} << 16, 0);
    next_.clear();
    for (std::size_t i = 0; i < searches_.size(); ++i) enter(i);
  } else {
    enter(searches_.size() - 1);
  }
}

void LiteralSet::enter(std::size_t member) {
  // With a caseless member the table is keyed by folded grams: a member that
  // minds case is entered folded too, which only makes moves smaller, and
  // decides at its key gram as always.
  std::array<std::uint8_t, kMaxWindow> a;
  const std::span<const std::uint8_t> anchor = searches_[member]->anchor();
  for (std::size_t k = 0; k < window_; ++k) {
    a[k] = fold_ ? LiteralSearch::fold(anchor[k]) : anchor[k];
  }
  const std::size_t w1 = window_ - 1;
  // A gram found in no member's first window_ bytes lets the window move by
  // w1: its last byte can then only be a member's first. The gram ending at j
  // lines up with the window's last gram after a move of w1 - j; each entry
  // keeps the smallest move of any member.
  for (std::size_t j = 1; j < w1; ++j) {
    std::uint8_t& entry = shift_[gram(a[j - 1], a[j])];
    entry = std::min(entry, capped(w1 - j));
  }
  const std::size_t g = gram(a[w1 - 1], a[w1]);
  shift_[g] = 0;
  next_.resize(member + 1);
  next_[member] = head_[g];
  head_[g] = static_cast<std::uint32_t>(member + 1);
}

std::size_t LiteralSet::first_match(const std::uint8_t* subject,
                                    std::size_t subject_bytes) const noexcept {
  if (searches_.empty() || subject_bytes < window_) return kNone;
  return fold_ ? first_match_in<true>(subject, subject_bytes)
               : first_match_in<false>(subject, subject_bytes);
}

template <bool Fold>
std::size_t LiteralSet::first_match_in(const std::uint8_t* subject,
                                       std::size_t subject_bytes) const noexcept {
  const auto g = [subject](std::size_t e) noexcept {
    return Fold ? gram(LiteralSearch::fold(subject[e - 1]), LiteralSearch::fold(subject[e]))
                : gram(subject[e - 1], subject[e]);
  };
  const std::size_t w1 = window_ - 1;
  const std::uint8_t* shift = shift_.data();
  // The move for a gram that no member holds (w1, capped as the table is).
  const std::size_t stride = std::min<std::size_t>(w1, 255);
  std::size_t best = kNone;
  // Wu-Manber's scan: shift by the window's last gram, and at a key gram
  // verify the members whose key it is. `e` is the index of the window's last
  // byte, the window [e - w1, e]; every window ending before e has been ruled
  // out, and e <= last_e throughout.
  const std::size_t last_e = subject_bytes - 1;
  std::size_t e = w1;
  for (;;) {
    std::size_t move;
    // While the full stride is taken the next address does not wait for the
    // load, so the loop runs ahead.
    while ((move = shift[g(e)]) == stride) {
      if (last_e - e < stride) return best;
      e += stride;
    }
    if (move == 0) {
      // The members whose key gram this is, in no particular order.
      for (std::uint32_t m = head_[g(e)]; m != 0; m = next_[m - 1]) {
        const std::size_t index = indices_[m - 1];
        if (index < best &&
            searches_[m - 1]->matches_with_anchor_at(subject, subject_bytes, e - w1)) {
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

void LiteralSet::clear() noexcept {
  indices_.clear();
  searches_.clear();
  shift_.clear();
  head_.clear();
  next_.clear();
  window_ = 0;
  fold_ = false;
}

}  // namespace rules
