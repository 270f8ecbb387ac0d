// Host text: UTF-8 with the byte-preserving escape, the string class's case
// operations, regular expressions and DOS times.
#include <kiv/kiv.h>

#include "test_util.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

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
  EXPECT_EQ(DataEncoding::AnsiEncode(L"\u00e9", DataEncoding::SystemCodePage()).str(), "\xC3\xA9");
  // The string class converts the same way.
  const KivStringT<char> narrow("a\xFF");
  EXPECT_EQ(KivStringT<char>(KivStringT<wchar_t>(narrow)).str(), "a\xFF");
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

// DOS times are local; these run in a zone with daylight-saving time.
class DosTime : public ::testing::Test {
 protected:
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
