// literal_oracle.h
// Random literal patterns and subjects built around them, and the two oracles
// a literal search is held to: bare pcre2_match and a naive matcher. Test
// code only; one thread per oracle.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace literal_test {

// A small alphabet makes near-misses common: repeated grams, needles that
// almost occur, occurrences that overlap the end of the subject.
inline std::string random_bytes(std::mt19937& rng, std::size_t n, std::string_view alphabet) {
  std::string out(n, '\0');
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (char& ch : out) ch = alphabet[pick(rng)];
  return out;
}

// Some bytes of `s` turned into dots, keeping at least one other byte.
inline std::string with_dots(std::mt19937& rng, std::string s) {
  if (s.size() < 2) return s;
  const int dots = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int i = 0; i < dots; ++i) {
    s[std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng)] = '.';
  }
  if (s.find_first_not_of('.') == std::string::npos) s[0] = 'a';
  return s;
}

// The dot as PCRE2 takes it with the default newline (LF).
inline bool naive_match(std::string_view pattern, std::string_view subject) {
  if (pattern.size() > subject.size()) return false;
  for (std::size_t q = 0; q + pattern.size() <= subject.size(); ++q) {
    std::size_t k = 0;
    while (k < pattern.size() &&
           (pattern[k] == '.' ? subject[q + k] != '\n' : subject[q + k] == pattern[k])) {
      ++k;
    }
    if (k == pattern.size()) return true;
  }
  return false;
}

// A pattern compiled with no options, as the rule table compiles it, and
// matched with match data of its own.
class Pcre2Oracle {
 public:
  explicit Pcre2Oracle(const std::string& pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                              &error_code, &error_offset, nullptr));
    if (code_) match_data_.reset(pcre2_match_data_create(1, nullptr));
  }

  bool compiled() const { return code_ && match_data_; }

  // The table's reading of pcre2_match: a partial match counts, an error not.
  bool matches(std::string_view subject) const {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), 0, 0, match_data_.get(), nullptr);
    return rc >= 0 || rc == PCRE2_ERROR_PARTIAL;
  }

 private:
  struct CodeFree {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
  };
  struct MatchDataFree {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
  };
  std::unique_ptr<pcre2_code, CodeFree> code_;
  std::unique_ptr<pcre2_match_data, MatchDataFree> match_data_;
};

// A subject built around `pattern`: holding it (at the start, the end or
// anywhere; its dots as random bytes, a newline among them now and then),
// holding it with one byte changed or cut short by the end, or just random.
inline std::string subject_for(std::mt19937& rng, const std::string& pattern,
                               std::string_view alphabet) {
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 600)(rng);
  std::string s = random_bytes(rng, n, alphabet);
  if (pattern.empty() || pattern.size() > s.size()) return s;
  const std::size_t last_start = s.size() - pattern.size();
  std::size_t at = std::uniform_int_distribution<std::size_t>(0, last_start)(rng);
  std::string planted = pattern;
  for (char& ch : planted) {
    if (ch == '.') ch = random_bytes(rng, 1, alphabet)[0];
  }
  switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
      at = 0;
      break;
    case 1:
      at = last_start;
      break;
    case 2: {  // one byte changed
      const std::size_t i = std::uniform_int_distribution<std::size_t>(0, planted.size() - 1)(rng);
      planted[i] = static_cast<char>(planted[i] ^ 1);
      break;
    }
    case 3:  // the pattern runs past the end: only its first bytes are there
      s.resize(s.size() - 1);
      at = last_start;
      planted.pop_back();
      break;
    case 4:
      return s;
    default:
      break;
  }
  s.replace(at, planted.size(), planted);
  return s;
}

}  // namespace literal_test
