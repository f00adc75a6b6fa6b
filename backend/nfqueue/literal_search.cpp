#include "backend/nfqueue/literal_search.h"

#include <algorithm>
#include <cstring>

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

std::size_t literal_search::find_anchor(const std::uint8_t* h, std::size_t h_bytes) const noexcept {
  const std::size_t m = anchor_bytes_;
  if (h_bytes < m) return not_found;
  if (m == 1) {
    const void* p = std::memchr(h, anchor_data()[0], h_bytes);
    return p == nullptr ? not_found
                        : static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - h);
  }
  if (m > 256) {
    const void* p = ::memmem(h, h_bytes, anchor_data(), m);
    return p == nullptr ? not_found
                        : static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - h);
  }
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
    while ((j = gram_end_[hash2(h[e - 1], h[e])]) == 0) {
      if (last_e - e < m1) return not_found;
      e += m1;
    }
    std::size_t move;
    if (j == m1) {
      if (std::memcmp(h + e - m1, anchor_data(), m) == 0) return e - m1;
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
  // q + anchor_offset_; so the anchor is searched for in `anchor_area_bytes`
  // bytes from there, and each place r found there is a start q = r.
  const std::uint8_t* base = subject + anchor_offset_;
  const std::size_t anchor_area_bytes = subject_bytes - m + anchor_bytes_;
  std::size_t from = 0;
  for (;;) {
    const std::size_t r = find_anchor(base + from, anchor_area_bytes - from);
    if (r == not_found) return false;
    const std::size_t q = from + r;
    if (!dotted_ || fits(subject + q)) return true;
    // q + anchor_bytes_ <= anchor_area_bytes and anchor_bytes_ >= 1, so
    // from <= anchor_area_bytes.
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
  return std::memcmp(at + anchor_offset_, anchor_data(), anchor_bytes_) == 0 &&
         (!dotted_ || fits(at));
}

void literal_set::add(std::size_t index, const literal_search& search) {
  indices_.push_back(index);
  searches_.push_back(&search);
  const std::size_t w = std::min(search.anchor().size(), kMaxWindow);
  if (searches_.size() == 1 || w < window_) {
    // The window shrinks at most kMaxWindow - 2 times, and only then is
    // every member entered afresh: building a set stays linear in its size.
    window_ = w;
    shift_.assign(std::size_t{1} << 16, capped(window_ - 1));
    head_.assign(std::size_t{1} << 16, 0);
    next_.clear();
    for (std::size_t i = 0; i < searches_.size(); ++i) enter(i);
  } else {
    enter(searches_.size() - 1);
  }
}

void literal_set::enter(std::size_t member) {
  const std::span<const std::uint8_t> a = searches_[member]->anchor();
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

std::size_t literal_set::first_match(const std::uint8_t* subject,
                                     std::size_t subject_bytes) const noexcept {
  if (searches_.empty() || subject_bytes < window_) return none;
  const std::size_t w1 = window_ - 1;
  const std::uint8_t* shift = shift_.data();
  // The move for a gram that no member holds (w1, capped as the table is).
  const std::size_t stride = std::min<std::size_t>(w1, 255);
  std::size_t best = none;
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
    while ((move = shift[gram(subject[e - 1], subject[e])]) == stride) {
      if (last_e - e < stride) return best;
      e += stride;
    }
    if (move == 0) {
      // The members whose key gram this is, in no particular order.
      for (std::uint32_t m = head_[gram(subject[e - 1], subject[e])]; m != 0; m = next_[m - 1]) {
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

void literal_set::clear() noexcept {
  indices_.clear();
  searches_.clear();
  shift_.clear();
  head_.clear();
  next_.clear();
  window_ = 0;
}
