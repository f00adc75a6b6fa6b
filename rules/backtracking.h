// backtracking.h
// A look at a pattern's text for nested quantifiers that can backtrack
// without bound: a repeated group whose body can split the same text between
// its iterations in many ways, as in (a+)+ or (\w+\s?)*. A heuristic for the
// operator's warning, not a proof: pure, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace rules {

// The offset of the opening parenthesis of the first group that is repeated
// (more than once, not possessively) and one of whose alternatives holds an
// item repeated without an upper bound (or a group that is such an
// alternative itself) with nothing else in that alternative that must match
// (every other item optional or of zero width). Such a group's iterations can
// share the repeated item's text in exponentially many ways, and a payload
// that almost matches makes PCRE2 try them all. Atomic groups and possessive
// repeats, which give nothing back, stop the search. nullopt when none.
std::optional<std::size_t> unbounded_backtracking(std::string_view pattern) noexcept;

}  // namespace rules
