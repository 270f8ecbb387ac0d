// Host text: UTF-8 with the byte-preserving escape, the string class's case
// operations, regular expressions and DOS times.
#include <kiv/kiv.h>

#include "test_util.h"

#include <chrono>
#include <random>
#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace KivUtils;

TEST(DataEncoding, EveryByteStringSurvivesDecodeAndEncode) {
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"ascii", "plain.txt"},
      {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80" "b"},
      {"cut sequence at the end", "x\xE2\x82"},
      {"overlong slash", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"encoded escape code point", "\xED\xB2\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"latin-1 name", "caf\xE9.txt"},
      {"every high byte", [] {
         std::string s;
         for (int b = 0x80; b < 0x100; ++b) s += static_cast<char>(b);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const KivStringT<wchar_t> wide = DataEncoding::Utf8Decode(c.bytes);
    EXPECT_EQ(DataEncoding::Utf8Encode(wide).str(), c.bytes);
  }
}

TEST(DataEncoding, DecodesValidTextAndEscapesTheRest) {
  EXPECT_EQ(DataEncoding::Utf8Decode("\xC3\xA9\xF0\x9F\x98\x80").str(), std::wstring(L"\u00e9\U0001F600"));
  EXPECT_EQ(DataEncoding::Utf8Decode("caf\xE9").str(), std::wstring(L"caf") + wchar_t(0xDC80 + 0x69));
  // A lone surrogate that is not an escape cannot be written: U+FFFD.
  EXPECT_EQ(DataEncoding::Utf8Encode(std::wstring(1, wchar_t(0xD800))).str(), "\xEF\xBF\xBD");
  EXPECT_EQ(DataEncoding::AnsiEncode(L"\u00e9", DataEncoding::CodePageUtf8).str(), "\xC3\xA9");
#if !defined(_WIN32)
  EXPECT_EQ(DataEncoding::SystemCodePage(), DataEncoding::CodePageUtf8) << "UTF-8 is the narrow form here";
#endif
  // The string class converts the same way.
  const KivStringT<char> narrow("a\xFF");
  EXPECT_EQ(KivStringT<char>(KivStringT<wchar_t>(narrow)).str(), "a\xFF");
}

// Characters beyond the BMP are one wchar_t on POSIX and a surrogate pair on
// Windows; their UTF-8 is the same on both. A surrogate that is not half of a
// pair (and not an escaped byte) is written as U+FFFD, and its neighbours
// stay as they are.
TEST(DataEncoding, CharactersBeyondTheBmpAndLoneSurrogates) {
  const auto unit = [](unsigned u) { return std::wstring(1, static_cast<wchar_t>(u)); };
  const std::wstring grin = L"\U0001F600";
  EXPECT_EQ(grin.size(), sizeof(wchar_t) == 2 ? 2u : 1u);
  struct Case {
    const char* label;
    std::wstring wide;
    std::string utf8;
    bool decodesBack;  // Utf8Decode(utf8) gives wide again
  } cases[] = {
      {"beyond the BMP", L"a" + grin + L"b", "a\xF0\x9F\x98\x80" "b", true},
      {"the last code point", L"\U0010FFFF", "\xF4\x8F\xBF\xBF", true},
      {"the first one beyond the BMP", L"\U00010000", "\xF0\x90\x80\x80", true},
      {"two in a row", grin + grin, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true},
      {"an escaped byte after a pair", grin + unit(0xDCFF), "\xF0\x9F\x98\x80\xFF", true},
      {"lone lead surrogate", L"a" + unit(0xD83D) + L"b", "a\xEF\xBF\xBD" "b", false},
      {"lone trail surrogate", unit(0xDE00) + L"b", "\xEF\xBF\xBD" "b", false},
      {"lead surrogate at the end", L"a" + unit(0xD83D), "a\xEF\xBF\xBD", false},
      {"trail before lead", unit(0xDE00) + unit(0xD83D), "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"lead before a character", unit(0xD83D) + L"\u00e9", "\xEF\xBF\xBD\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DataEncoding::Utf8Encode(c.wide).str(), c.utf8);
    std::vector<uint8_t> out = {'>'};
    EXPECT_EQ(DataEncoding::Utf8EncodeAppend(c.wide, out), c.utf8.size());
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), c.utf8);
    if (c.decodesBack) {
      EXPECT_EQ(DataEncoding::Utf8Decode(c.utf8).str(), c.wide);
    }
  }
}

TEST(KivString, CaseOperations) {
  KivStringT<wchar_t> s(L"Ärger/ÖL/Straße/ΑΒΓ");
  s.MakeLower();
  EXPECT_EQ(s, L"ärger/öl/straße/αβγ");
  EXPECT_EQ(KivStringT<wchar_t>(L"README.TXT").CompareNoCase(L"readme.txt"), 0);
  EXPECT_NE(KivStringT<wchar_t>(L"a").CompareNoCase(L"b"), 0);
  EXPECT_EQ(KivStringT<wchar_t>(L"Docs/Intro").Compare(L"docs/intro", KivPlatform::CaseSensitive), -1);
  EXPECT_TRUE(KivStringT<wchar_t>(L"Docs/Intro").StartsWith(L"docs/", KivPlatform::IgnoreCase));
  EXPECT_FALSE(KivStringT<wchar_t>(L"Docs/Intro").StartsWith(L"docs/", KivPlatform::CaseSensitive));
  KivStringT<wchar_t> path(L"a\\b\\c");
  EXPECT_EQ(path.Replace(L'\\', L'/'), 2u);
  EXPECT_EQ(path, L"a/b/c");
  // Escaped bytes are left alone by case mapping.
  KivStringT<wchar_t> raw = DataEncoding::Utf8Decode("A\xC4");
  raw.MakeLower();
  EXPECT_EQ(DataEncoding::Utf8Encode(raw).str(), "a\xC4");
  KivStringT<wchar_t> null(static_cast<const wchar_t*>(nullptr));
  EXPECT_TRUE(null.IsEmpty());
}

// Lowering and comparing without case never splits a surrogate pair.
TEST(KivString, CaseOperationsKeepCharactersBeyondTheBmp) {
  KivStringT<wchar_t> s(L"A\U0001F600B\U00010400");  // U+10400 has a lower case, U+10428
  s.MakeLower();
  EXPECT_EQ(s, L"a\U0001F600b\U00010428");
  s.MakeUpper();
  EXPECT_EQ(s, L"A\U0001F600B\U00010400");
  // Escaped bytes keep their identity next to a pair.
  KivStringT<wchar_t> raw = DataEncoding::Utf8Decode("\xF0\x90\x90\x80\xC4");  // U+10400, then a stray byte
  raw.MakeLower();
  EXPECT_EQ(DataEncoding::Utf8Encode(raw).str(), "\xF0\x90\x90\xA8\xC4");
  EXPECT_EQ(KivStringT<wchar_t>(L"\U00010400.TXT").CompareNoCase(L"\U00010428.txt"), 0);
  EXPECT_EQ(KivStringT<wchar_t>(L"X\U0001F600y").CompareNoCase(L"x\U0001F600Y"), 0);
  EXPECT_NE(KivStringT<wchar_t>(L"\U0001F600").CompareNoCase(L"\U0001F601"), 0);
  EXPECT_TRUE(KivStringT<wchar_t>(L"\U0001F600/Docs").StartsWith(L"\U0001F600/docs", KivPlatform::IgnoreCase));
}

TEST(RegEx, WholeNameMatchingAndOptions) {
  struct Case {
    const wchar_t* pattern;
    uint32_t options;
    const wchar_t* name;
    bool whole;
  } cases[] = {
      {L".*\\.txt", String::ECMAScript, L"docs/a.txt", true},
      {L".*\\.txt", String::ECMAScript, L"docs/a.TXT", false},
      {L".*\\.txt", String::icase, L"docs/a.TXT", true},
      {L"a", String::ECMAScript, L"banana", false},
      {L"[^/]*", String::ECMAScript, L"top.txt", true},
      {L"[^/]*", String::ECMAScript, L"dir/top.txt", false},
      {L"\\u00e9.*", String::ECMAScript, L"\u00e9t\u00e9", true},
      {L".*\\.txt$", String::ECMAScript, L"a.txt\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern " << c.pattern << " name " << c.name);
    const auto re = String::CreateRegEx(c.pattern, c.options);
    ASSERT_TRUE(re) << re.GetError().c_str();
    EXPECT_EQ(String::MatchRegEx(c.name, re), c.whole);
  }
  EXPECT_TRUE(String::MatchRegEx(L"banana", String::CreateRegEx(L"nan", String::ECMAScript), true));
}

// A character beyond the BMP is one character on every platform (a pair of
// UTF-16 units is read as the one it encodes), a lone surrogate is one too,
// and error offsets count the caller's wchar_t units.
TEST(RegEx, CharactersBeyondTheBmpAreOneCharacter) {
  const auto unit = [](unsigned u) { return std::wstring(1, static_cast<wchar_t>(u)); };
  const std::wstring grin = L"\U0001F600";
  struct Case {
    std::wstring pattern;
    uint32_t options;
    std::wstring name;
    bool whole;
  } cases[] = {
      {L".", String::ECMAScript, grin, true},
      {L"..", String::ECMAScript, grin, false},
      {L"a.b", String::ECMAScript, L"a" + grin + L"b", true},
      {grin + L"+", String::ECMAScript, grin + grin, true},
      {L"\\uD83D\\uDE00", String::ECMAScript, grin, true},
      {L"\\uD83D", String::ECMAScript, grin, false},
      {L"[\U0001F600-\U0001F64F]", String::ECMAScript, L"\U0001F610", true},
      {L"[^\U0001F600]", String::ECMAScript, L"\U0001F601", true},
      {L"[^/]*", String::ECMAScript, grin + unit(0xD83D) + L"x", true},
      {L".", String::ECMAScript, unit(0xDE00), true},
      {L"\\uD83D", String::ECMAScript, unit(0xD83D), true},
      {L"\U00010400", String::icase, L"\U00010428", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern " << DataEncoding::Utf8Encode(c.pattern).c_str());
    const auto re = String::CreateRegEx(c.pattern.c_str(), c.options);
    ASSERT_TRUE(re) << re.GetError().c_str();
    EXPECT_EQ(String::MatchRegEx(c.name, re), c.whole);
  }
  const std::wstring bad = grin + grin + L")";
  const auto re = String::CreateRegEx(bad.c_str(), String::ECMAScript);
  ASSERT_FALSE(re);
  EXPECT_NE(re.GetError().str().find(L" at offset " + std::to_wstring(bad.find(L')'))), std::wstring::npos)
      << re.GetError().c_str();
}

TEST(RegEx, InvalidPatternsFailAndMatchNothing) {
  for (const wchar_t* bad : {L"(", L"[a-", L"*x", L"a{2,1}"}) {
    SCOPED_TRACE(::testing::Message() << bad);
    const auto re = String::CreateRegEx(bad, String::ECMAScript);
    EXPECT_FALSE(re);
    EXPECT_FALSE(re.GetError().IsEmpty());
    EXPECT_FALSE(String::MatchRegEx(L"(", re));
  }
  EXPECT_FALSE(String::CreateRegEx(nullptr, 0));
}

TEST(RegEx, LongNamesCannotCrashOrHang) {
  const std::wstring longName(65535, L'a');
  EXPECT_TRUE(String::MatchRegEx(longName, String::CreateRegEx(L"(a|b)*", String::ECMAScript)))
      << "a pattern that recursive engines evaluate once per character";
  EXPECT_TRUE(String::MatchRegEx(longName + L".txt", String::CreateRegEx(L".*\\.txt", String::ECMAScript)));
  // Catastrophic backtracking ends at the match limit as "no match".
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(String::MatchRegEx(std::wstring(5000, L'a') + L"!", String::CreateRegEx(L"(a+)+b", String::ECMAScript)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "bounded, not endless";
}

// The ECMAScript grammar and meanings, where PCRE2's own differ: ASCII-only
// \d \w \b, ECMAScript's white space for \s, '.' short of the four line
// terminators, [] and [^], unset backreferences matching the empty string,
// and PCRE2's own syntax refused.
TEST(RegEx, FollowsECMAScriptWherePcreDiffers) {
  enum Expect { No, Yes, Refused };
  const std::wstring kLatin1Name = DataEncoding::Utf8Decode("caf\xE9.txt").str();
  struct Case {
    const wchar_t* pattern;
    std::wstring name;
    Expect expect;
    uint32_t options = String::ECMAScript;
  } cases[] = {
      // Digits, word characters and boundaries are ASCII ones.
      {L"\\d", L"7", Yes},
      {L"\\d", L"\u0663", No},
      {L"\\D", L"\u0663", Yes},
      {L"[^\\d]", L"\u0663", Yes},
      {L"\\w+", L"a_Z9", Yes},
      {L"\\w", L"\u00e9", No},
      {L"\\W", L"\u00e9", Yes},
      {L"[\\W]", L"\u00e9", Yes},
      {L"a\\b.", L"a\u00e9", Yes},
      {L"a\\B.", L"a\u00e9", No},
      {L"a\\Bb", L"ab", Yes},
      {L"\\w", L"\u212a", No, String::icase},  // the Kelvin sign is not k
      {L"\\W", L"\u212a", Yes, String::icase},
      // White space is ECMAScript's WhiteSpace and LineTerminator.
      {L"\\s+", L" \t\v\f\r\n\u00a0\ufeff\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", Yes},
      {L"\\s", L"\u0085", No},
      {L"\\s", L"\u200b", No},
      {L"\\S", L"\ufeff", No},
      {L"\\S", L"\u0085", Yes},
      {L"[^\\S]", L"\u3000", Yes},
      {L"[\\S]", L"\u3000", No},
      // '.' stops at LF, CR, U+2028 and U+2029 only.
      {L".", L"\r", No},
      {L".", L"\n", No},
      {L".", L"\u2028", No},
      {L".", L"\u2029", No},
      {L".", L"\u0085", Yes},
      {L".", L"\t", Yes},
      // [] matches nothing, [^] anything.
      {L"a[^]b", L"a\rb", Yes},
      {L"[^]", L"\n", Yes},
      {L"a[]", L"a", No},
      {L"a[]?", L"a", Yes},
      // \v is ECMAScript's vertical tab, not PCRE2's class of vertical space.
      {L"\\v", L"\v", Yes},
      {L"\\v", L"\n", No},
      // Backreferences to groups that did not take part match the empty string.
      {L"\\1(a)", L"a", Yes},
      {L"(a)|b\\1", L"b", Yes},
      {L"\\k<x>(?<x>a)", L"a", Yes},
      // A byte that is not UTF-8 stands in a name as a lone surrogate: it is a
      // character like any other, and a whole match covers it too.
      {L"caf.\\.txt", kLatin1Name, Yes},
      {L".*\\.txt", kLatin1Name, Yes},
      {L"caf", kLatin1Name, No},
      {L"caf\\uDCE9\\.txt", kLatin1Name, Yes},
      {L"caf[\\uDC80-\\uDCFF]\\.txt", kLatin1Name, Yes},
      {L"[^/]+", kLatin1Name, Yes},
      {L"\\w+\\.txt", kLatin1Name, No},
      {L"CAF.\\.TXT", kLatin1Name, Yes, String::icase},
      {L".", std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)), Yes, String::icase},
      // '$' only at the very end.
      {L"a$\n", L"a\n", No},
      {L"a$", L"a\n", No},
      // What ECMAScript has keeps working.
      {L"(?:ab)+", L"abab", Yes},
      {L"(?=a).", L"a", Yes},
      {L"(?!b).", L"b", No},
      {L"a(?<=a)b", L"ab", Yes},
      {L".(?<!a)b", L"cb", Yes},
      {L".(?<!a)b", L"ab", No},
      {L"(?<name>a.)\\k<name>", L"axax", Yes},
      {L"(?<name>a.)\\k<name>", L"axay", No},
      {L"(?<\u00e9$>a)\\k<\u00e9$>", L"aa", Yes},
      {L"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", L"abcdefghijj", Yes},
      {L"(a)\\1", L"aA", Yes, String::icase},
      {L"\\u00e9\\x41\\cJ\\t", L"\u00e9A\n\t", Yes},
      {L"\\0", std::wstring(1, L'\0'), Yes},
      {L"\\ud83d\\ude00", L"\U0001F600", Yes},
      {L"[\\b][\\-][a-][\\]]\\/\\.\\$\\(\\[\\{\\}", L"\b--]/.$([{}", Yes},
      {L"[^/]+/[^/]+", L"dir/a.txt", Yes},
      {L"a*?b", L"aab", Yes},
      {L"a{2,3}", L"aaa", Yes},
      {L"a{2,3}", L"aaaa", No},
      {L"a{2,}?", L"aaaaa", Yes},
      {L"a{2}", L"aa", Yes},
      {L"cat|dog", L"dog", Yes},
      {L"^a$", L"a", Yes},
      {L".*\\.TXT", L"a.txt", Yes, String::icase},
      {L"\u00c9T\u00c9", L"\u00e9t\u00e9", Yes, String::icase},
      {L"[[:alpha:]]", L"a", Refused},  // a class of [ : a l p h, then a lone ]
      {L"[[:alpha:]", L"a", Yes},
      // PCRE2's own syntax.
      {L"(?i)a", L"A", Refused},
      {L"(?i:a)", L"A", Refused},
      {L"(?#note)a", L"a", Refused},
      {L"\\Qa\\E", L"a", Refused},
      {L"a++", L"aa", Refused},
      {L"a?+", L"a", Refused},
      {L"a{2}+", L"aa", Refused},
      {L"(?>a)", L"a", Refused},
      {L"(?|(a)|(b))", L"a", Refused},
      {L"(a|b(?R))", L"a", Refused},
      {L"(a)(?1)", L"aa", Refused},
      {L"(?P<n>a)", L"a", Refused},
      {L"(?(1)a|b)", L"b", Refused},
      {L"(?C1)a", L"a", Refused},
      {L"(*UCP)\\w", L"\u00e9", Refused},
      {L"(a)\\g1", L"aa", Refused},
      {L"(a)\\g{1}", L"aa", Refused},
      {L"\\Aa", L"a", Refused},
      {L"a\\z", L"a", Refused},
      {L"a\\Z", L"a", Refused},
      {L"\\Ga", L"a", Refused},
      {L"\\h", L" ", Refused},
      {L"\\H", L"a", Refused},
      {L"\\V", L"a", Refused},
      {L"\\R", L"\n", Refused},
      {L"a\\Kb", L"ab", Refused},
      {L"\\X", L"a", Refused},
      {L"\\p{L}", L"a", Refused},
      {L"\\P{L}", L"1", Refused},
      {L"\\e", L"\x1b", Refused},
      {L"\\N", L"a", Refused},
      {L"\\_", L"_", Refused},
      // And what ECMAScript refuses.
      {L"\\1", L"", Refused},
      {L"(a)\\2", L"a", Refused},
      {L"\\01", L"", Refused},
      {L"[\\1]", L"", Refused},
      {L"\\k<x>", L"", Refused},
      {L"(?<a>x)(?<a>y)", L"xy", Refused},
      {L"(?<1a>x)", L"x", Refused},
      {L"[\\d-z]", L"-", Refused},
      {L"[z-a]", L"a", Refused},
      {L"(?=a)*a", L"a", Refused},
      {L"\\b+", L"", Refused},
      {L"a{", L"a{", Refused},
      {L"a{,3}", L"a", Refused},
      {L"a{1", L"a", Refused},
      {L"]", L"]", Refused},
      {L"}", L"}", Refused},
      {L"\\x4", L"", Refused},
      {L"\\u{41}", L"A", Refused},
      {L"\\c1", L"", Refused},
      {L"a\\", L"a", Refused},
      {L"a)", L"a", Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern " << c.pattern);
    const auto re = String::CreateRegEx(c.pattern, c.options);
    if (c.expect == Refused) {
      EXPECT_FALSE(re);
      EXPECT_NE(re.GetError().str().find(L" at offset "), std::wstring::npos) << re.GetError().c_str();
      continue;
    }
    if (!re) {
      ADD_FAILURE() << "refused: " << re.GetError().c_str();
      continue;
    }
    EXPECT_EQ(String::MatchRegEx(c.name, re), c.expect == Yes);
  }
}

TEST(RegEx, ErrorsNameThePlaceInThePattern) {
  struct Case {
    const wchar_t* pattern;
    size_t offset;
  } cases[] = {
      {L"ab(?i)", 2},
      {L"abc\\h", 3},
      {L"a(b", 1},
      {L"a[b", 1},
      {L"a{3,2}", 1},
      {L"(a)\\2", 3},
      {L"x(?<=a+)", 1},  // PCRE2's own limit: a lookbehind of fixed length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern " << c.pattern);
    const auto re = String::CreateRegEx(c.pattern, String::ECMAScript);
    ASSERT_FALSE(re);
    const std::wstring error = re.GetError().str();
    EXPECT_NE(error.find(L" at offset " + std::to_wstring(c.offset)), std::wstring::npos) << error;
  }
}

// Patterns of any shape compile or fail with a reason and a place inside the
// pattern; none crashes, hangs or overflows the stack (also under the
// sanitizers).
TEST(RegEx, ArbitraryPatternsCompileOrFailCleanly) {
  const std::wstring deep = std::wstring(100000, L'(') + L"a" + std::wstring(100000, L')');
  const auto nested = String::CreateRegEx(deep.c_str(), String::ECMAScript);
  EXPECT_FALSE(nested) << "nesting is bounded before it can exhaust the stack";
  EXPECT_FALSE(nested.GetError().IsEmpty());

  static const wchar_t alphabet[] = L"()[]{}?*+|^$\\.-,:=!<>kbBdDsSwWuxcvf0129aAz_\u00e9\u2028 ";
  std::mt19937 rng(7);
  const std::wstring subjects[] = {L"", L"a", L"aA9_-", L"\u00e9\u2028 z", L"((a]]"};
  int valid = 0;
  for (int n = 0; n < 20000; ++n) {
    std::wstring pattern;
    const size_t length = 1 + rng() % 16;
    for (size_t k = 0; k < length; ++k) pattern += alphabet[rng() % (sizeof alphabet / sizeof *alphabet - 1)];
    const auto re = String::CreateRegEx(pattern.c_str(), n % 2 ? String::icase : String::ECMAScript);
    if (re) {
      ++valid;
      for (const auto& s : subjects) {
        String::MatchRegEx(s, re);
        String::MatchRegEx(s, re, true);
      }
      continue;
    }
    const std::wstring error = re.GetError().str();
    const size_t at = error.rfind(L" at offset ");
    ASSERT_NE(at, std::wstring::npos) << "pattern " << pattern << ": " << error;
    EXPECT_LE(std::stoul(error.substr(at + 11)), pattern.size()) << "pattern " << pattern << ": " << error;
  }
  EXPECT_GT(valid, 1000) << "the mix holds valid patterns too";
}

// Ignoring case, the engine folds each character of a class; classes of
// every code unit (negations, [^], escapes inside classes, ranges up to the
// largest unit) must not have it fold billions of them.
TEST(RegEx, WideClassesCompileQuicklyWhenCaseIsIgnored) {
  const std::wstring patterns[] = {
      L"[^]", L"[\\S]", L"[^\\S]", L"[\\Da-z]", L"[^\\Wa-z]", L".", L"\\W",
      std::wstring(L"[\\0-") + static_cast<wchar_t>(0xFFFFFFFF) + L"]",
      std::wstring(L"[^\\0-") + static_cast<wchar_t>(0xFFFFFFFF) + L"]",
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : patterns) {
    SCOPED_TRACE(::testing::Message() << "pattern " << p);
    const auto re = String::CreateRegEx(p.c_str(), String::icase);
    EXPECT_TRUE(re) << re.GetError().c_str();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // And they keep their meaning.
  EXPECT_TRUE(String::MatchRegEx(L"\u00c9", String::CreateRegEx(L"[\\d\u00e9]", String::icase)));
  EXPECT_FALSE(String::MatchRegEx(L"\u00c9", String::CreateRegEx(L"[^\\d\u00e9]", String::icase)));
  EXPECT_TRUE(String::MatchRegEx(L"5", String::CreateRegEx(L"[\\d\u00e9]", String::icase)));
  EXPECT_FALSE(String::MatchRegEx(L"5", String::CreateRegEx(L"[^\\d\u00e9]", String::icase)));
  EXPECT_TRUE(String::MatchRegEx(L"x", String::CreateRegEx(L"[^\\d\u00e9]", String::icase)));
}

// DOS times are local; these run in a zone with daylight-saving time.
class DosTime : public ::testing::Test {
 protected:
#if defined(_WIN32)
  // The system's time zone is the process's own from its start (under Wine
  // taken from TZ): tests/host/CMakeLists.txt runs these once more with
  // TZ=Europe/Berlin, and elsewhere they are skipped.
  void SetUp() override {
    TIME_ZONE_INFORMATION zone{};
    GetTimeZoneInformation(&zone);
    if (zone.Bias != -60 || zone.DaylightBias != -60) GTEST_SKIP() << "the system's time zone is not Berlin's";
  }
  void TearDown() override {}
  static time_t timegm(struct tm* t) { return _mkgmtime(t); }
#else
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
#endif
  static uint64_t UtcTicks(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return Time::FromUnixTime(timegm(&t)).ToFileTime(KivUtils::Utc);
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(DosTime, RoundTripAtTwoSecondsAroundDaylightSavingChanges) {
  // Berlin: summer time from 2024-03-31 01:00 UTC to 2024-10-27 01:00 UTC.
  struct Case {
    const char* label;
    uint64_t utc;
    uint16_t date, time;  // expected local DOS fields
  } cases[] = {
      {"winter, before the spring change", UtcTicks(2024, 3, 31, 0, 59, 59), (44 << 9) | (3 << 5) | 31, (1 << 11) | (59 << 5) | 29},
      {"summer, after the spring change", UtcTicks(2024, 3, 31, 1, 0, 1), (44 << 9) | (3 << 5) | 31, (3 << 11) | (0 << 5) | 0},
      {"summer, well before the autumn change", UtcTicks(2024, 10, 26, 23, 30, 10), (44 << 9) | (10 << 5) | 27, (1 << 11) | (30 << 5) | 5},
      {"winter, after the autumn change", UtcTicks(2024, 10, 27, 2, 0, 0), (44 << 9) | (10 << 5) | 27, (3 << 11) | (0 << 5) | 0},
      {"mid-summer", UtcTicks(2023, 7, 14, 12, 34, 57), (43 << 9) | (7 << 5) | 14, (14 << 11) | (34 << 5) | 28},
  };
  constexpr uint64_t kTwoSeconds = 20'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint16_t date = 0, time = 0;
    Time::FromFileTime(c.utc, KivUtils::Utc).ToLocalDosDate(date, time);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(Time::FromLocalDosDate(date, time).ToFileTime(KivUtils::Utc), c.utc - c.utc % kTwoSeconds);
  }
}

TEST_F(DosTime, OutOfRangeDatesAreClamped) {
  uint16_t date = 1, time = 1;
  Time::FromFileTime(UtcTicks(1975, 1, 1, 0, 0, 0)).ToLocalDosDate(date, time);
  EXPECT_EQ(date, (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(time, 0);
  Time::FromFileTime(UtcTicks(2200, 1, 1, 0, 0, 0)).ToLocalDosDate(date, time);
  EXPECT_EQ(date >> 9, 127);
  // A zero DOS date is the DOS epoch, not a failure.
  EXPECT_EQ(Time::FromLocalDosDate(0, 0).ToFileTime(), Time::FromLocalDosDate((0 << 9) | (1 << 5) | 1, 0).ToFileTime());
}

TEST(TimeValue, FileTimeAndUnixTimeAgree) {
  const Time t = Time::FromUnixTime(0);
  EXPECT_EQ(t.ToFileTime(KivUtils::Utc), 116444736000000000ull);
  const auto now = Time::Now().ToFileTime();
  EXPECT_GT(now, Time::FromUnixTime(1700000000).ToFileTime());
  int64_t s;
  uint32_t ns;
  Time::FromFileTime(116444736000000000ull + 15).ToUnixTime(s, ns);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(ns, 1500u);
}
