// Regular expressions of the host, for entry names.
//
// The grammar is ECMAScript's (as without the unicode flag, and without the
// web browsers' extensions such as a lone ']' or '{' or \a for 'a'), and so
// are the meanings: \d, \w and \b are ASCII only; \s is ECMAScript's white
// space and line terminators (TAB VT FF SP U+00A0 U+FEFF, category Zs, LF CR
// U+2028 U+2029); '.' is any character but LF, CR, U+2028 and U+2029; [] matches
// nothing and [^] any character; $ matches at the very end only; a
// backreference to a group that took no part matches the empty string.
// Groups (?: (?= (?! (?<= (?<! (?<name>, \k<name>, \1..., \uhhhh, \xhh, \cX,
// \0 and lazy quantifiers work; syntax that ECMAScript does not have (inline
// options such as (?i), (?#...), \Q...\E, possessive quantifiers, atomic
// groups, \A \z \h \p{..} \K \R \g and the like) is refused. A lookbehind must
// have a fixed length per alternative. icase ignores case by Unicode's simple
// case folding. Every code unit of a name is a character (on Windows a
// surrogate pair of UTF-16 counts as the one character it encodes, so a name
// matches as it does on POSIX), so the lone
// surrogates that stand for bytes that are not UTF-8 match '.', [^/] or
// \uDCxx like any other. Matching works on the whole text unless a search is asked
// for. The engine (PCRE2) runs under match, depth and heap limits and never
// recurses on the call stack, so names of any length (an archive entry name
// runs to 65,535 characters) cannot overflow the stack or run without bound: a
// match that hits a limit counts as no match.
#pragma once

#include <kiv/export.h>
#include <kiv/string.h>

#include <cstdint>
#include <memory>

namespace KivUtils {
namespace String {

class RegEx;
// Compiles pattern; an invalid (or null) pattern gives an empty RegEx whose
// GetError says why.
KIV_API RegEx CreateRegEx(const wchar_t* pattern, uint32_t options);
// search false: the whole text must match; true: any part may. An empty
// expression matches nothing.
KIV_API bool MatchRegEx(KivStringViewT<wchar_t> text, const RegEx& expression, bool search = false);

// Syntax options of CreateRegEx (combine with |).
enum SyntaxOption : uint32_t {
  ECMAScript = 1u << 0,  // the grammar; also the default when no grammar is named
  icase = 1u << 1,       // ignore case
};

// A compiled expression; empty (false) when the pattern was invalid.
class KIV_API RegEx {
 public:
  RegEx() noexcept = default;
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // Why compiling failed, with the position in the pattern; empty otherwise.
  const KivStringT<wchar_t>& GetError() const noexcept { return error_; }

  struct Impl;

 private:
  // CreateRegEx and MatchRegEx reach the members through it (a friend class,
  // not friend functions: those would redeclare the exported functions
  // without their dllimport on Windows).
  friend struct RegExAccess;
  std::shared_ptr<Impl> impl_;
  KivStringT<wchar_t> error_;
};

}  // namespace String
}  // namespace KivUtils
