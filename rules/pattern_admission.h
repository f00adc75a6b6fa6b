// pattern_admission.h
// Decides whether a pattern may go into a prefilter database: it reads the
// pattern as PCRE2 (8-bit, no UTF, LF newline) reads it and takes it only when
// every construct in it is one the prefilter library reads the same way.
// Pure code on the pattern's bytes: owns nothing, any thread.
#pragma once

#include <string_view>

namespace rules::pattern_admission {

// Nullptr when every construct of `pattern` is on the allow-list below, else
// why it stays on PCRE2 (a short phrase for logs and tests). `pattern` is the
// decoded text PCRE2 compiled without options; a pattern PCRE2 refuses may be
// taken or not, it never reaches a table.
//
// Taken: literal bytes, escapes of one byte (\t \n \r \f \e \a, \xHH,
// \x{H..} and \o{..} up to 0xff, \0 and up to two more octal digits, \cX for a
// letter, a backslash before printable ASCII punctuation); . ^ $ \A \z \Z \b
// \B; \d \D \w \W \s \S \h \H \v \V; classes of those, of single bytes, of
// ranges between single bytes and of POSIX names; * + ? {n} {n,} {n,m}, each
// greedy or lazy; capturing groups, named ones (?<n> (?'n' (?P<n>, (?:,
// lookahead and lookbehind; the options i m s x, as (?imsx-imsx) or
// (?imsx-imsx:...); (?x) white space (space, \t \n \v \f \r) and # comments.
// Back-references (\1 to \9, \gN, \g{N}, \g-N, \g{-N}, \g{name}, \k<name>,
// \k'name', \k{name}, (?P=name)) only to a group closed before them and not
// in a lookaround, and only when no option is set anywhere but at the very
// start of the pattern (so that the group and the reference read case alike).
//
// Refused: any byte 0x80-0xff while x is in force (this PCRE2 skips NEL,
// 0x85, as white space there; the library reads it as a byte); white space or
// a comment before a quantifier under x; (*...) of every kind; \G \K \C \X \R
// \N \p \P \Q \E; other letters after a backslash; possessive quantifiers;
// atomic groups, conditionals, recursion and subroutine calls, branch resets,
// (?#...) comments, callouts, options other than i m s x (n, U, J, xx, ^);
// quantified assertions; back-references to groups not yet closed, to groups
// in a lookaround or by a number of two digits or more; nesting deeper than
// kMaxDepth.
const char* refusal(std::string_view pattern) noexcept;

inline bool admitted(std::string_view pattern) noexcept { return refusal(pattern) == nullptr; }

// Groups nested deeper than this are refused, which bounds the parse's stack.
inline constexpr int kMaxDepth = 64;

}  // namespace rules::pattern_admission
