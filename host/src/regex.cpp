// Regular expressions on PCRE2 with 32-bit code units. Patterns and names
// are read as UTF-32: wchar_t is that already on POSIX; on Windows (UTF-16)
// a surrogate pair is taken as the one character it encodes and a lone
// surrogate as itself, so a name matches the same way on both.
//
// A pattern is read by the ECMAScript grammar (the one without the web
// browsers' extensions, not in unicode mode) and written out again as a
// PCRE2 pattern that means the same: ECMAScript's own meaning of '.', \s, \d,
// \w and \b spelled out as explicit classes, characters other than ASCII
// letters and digits as \x{..}, named groups as plain numbered ones. What
// ECMAScript refuses is refused here with its position, so PCRE2's own syntax
// ((?i), \Q..\E, a++, \h, \p{..} and the like) never reaches PCRE2.
//
// PCRE2's interpreter keeps its backtracking state on the heap, not the call
// stack, and the match context below bounds its work and memory, so neither
// a long subject nor a pathological pattern can crash or hang a caller.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <kiv/regex.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(sizeof(char32_t) == sizeof(PCRE2_UCHAR), "PCRE2 runs on 32-bit code units");

namespace KivUtils::String {

struct RegEx::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

struct RegExAccess {
  static std::shared_ptr<RegEx::Impl>& Impl(RegEx& r) { return r.impl_; }
  static const std::shared_ptr<RegEx::Impl>& Impl(const RegEx& r) { return r.impl_; }
  static KivStringT<wchar_t>& Error(RegEx& r) { return r.error_; }
};

namespace {

// Generous for names, small enough to end a catastrophic pattern quickly.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

struct MatchContext {
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  MatchContext() {
    if (ctx) {
      pcre2_set_match_limit(ctx, kMatchLimit);
      pcre2_set_depth_limit(ctx, kDepthLimit);
      pcre2_set_heap_limit(ctx, kHeapLimitKiB);
    }
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

// Names are UTF-32 in which a byte that is not UTF-8 stands as a lone
// surrogate, so the engine runs on code units (no UTF mode): every unit is a
// character that '.', [^x] and \uDCxx can match, and no name is invalid.
constexpr uint32_t kMaxUnit = 0xFFFFFFFF;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
// No character above this one has a case.
constexpr uint32_t kLastCased = 0x1FFFF;
// PCRE2's largest repeat count and nesting of parentheses.
constexpr uint32_t kMaxRepeat = 65535;
constexpr int kMaxNesting = 250;

struct Range {
  uint32_t lo, hi;
};
using Ranges = std::vector<Range>;

// ECMAScript's WhiteSpace (TAB VT FF SP U+00A0 U+FEFF and category Zs) and
// LineTerminator (LF CR U+2028 U+2029), in order.
const Ranges kSpace = {{0x09, 0x0D}, {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
                       {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};

// The complement of ordered, disjoint ranges among all code units.
Ranges Complement(const Ranges& in) {
  Ranges out;
  uint64_t next = 0;
  for (const Range& r : in) {
    if (r.lo > next) out.push_back({static_cast<uint32_t>(next), r.lo - 1});
    next = uint64_t{r.hi} + 1;
  }
  if (next <= kMaxUnit) out.push_back({static_cast<uint32_t>(next), kMaxUnit});
  return out;
}

// Unicode categories by PCRE2's own tables: ID_Start is close to L and Nl,
// ID_Continue adds Mn, Mc, Nd and Pc (plus the few Other_ID_ characters).
bool InCategory(uint32_t c, bool part) noexcept {
  struct Classes {
    pcre2_code* start = Compile(U"[\\p{L}\\p{Nl}\\x{1885}\\x{1886}\\x{2118}\\x{212E}\\x{309B}\\x{309C}]");
    pcre2_code* part = Compile(
        U"[\\p{L}\\p{Nl}\\p{Mn}\\p{Mc}\\p{Nd}\\p{Pc}\\x{1885}\\x{1886}\\x{2118}\\x{212E}\\x{309B}\\x{309C}"
        U"\\x{B7}\\x{387}\\x{1369}-\\x{1371}\\x{19DA}]");
    static pcre2_code* Compile(const char32_t* p) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                           &offset, nullptr);
    }
  };
  static const Classes classes;
  if (c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) return false;
  pcre2_code* code = part ? classes.part : classes.start;
  if (!code) return false;
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (!data) return false;
  const PCRE2_UCHAR subject[1] = {c};
  const int rc = pcre2_match(code, subject, 1, 0, PCRE2_ANCHORED, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

bool IsAsciiAlnum(uint32_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }
int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return static_cast<int>((c | 0x20) - 'a' + 10);
  return -1;
}
// UnicodeIDContinue: an identity escape must not be one.
bool IsIdContinue(uint32_t c) { return c < 0x80 ? IsAsciiAlnum(c) || c == '_' : InCategory(c, true); }
bool IsNameStart(uint32_t c) {
  return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '$' || c == '_' : InCategory(c, false);
}
bool IsNamePart(uint32_t c) { return c == '$' || c == 0x200C || c == 0x200D || IsIdContinue(c); }

struct Failure {
  const wchar_t* message;
  size_t at;
};

// One reading of the pattern. The first collects the capturing groups and
// their names; the second, which knows them all (a backreference may come
// before its group), checks references and writes the PCRE2 pattern.
class Translator {
 public:
  struct Groups {
    int count = 0;
    std::vector<std::pair<std::u32string, int>> names;
  };

  Translator(std::u32string_view pattern, bool icase, const Groups* known)
      : p_(pattern), icase_(icase), known_(known) {}

  // Throws Failure.
  void Run() {
    Disjunction();
    if (i_ < p_.size()) Fail(p_[i_] == ')' ? L"unmatched ')'" : L"unexpected character", i_);
  }
  const Groups& groups() const { return groups_; }
  const std::wstring& out() const { return out_; }
  // The pattern position that a position of the output came from.
  size_t SourceOf(size_t outAt) const { return outAt < from_.size() ? from_[outAt] : p_.size(); }

 private:
  [[noreturn]] static void Fail(const wchar_t* message, size_t at) { throw Failure{message, at}; }
  bool AtEnd() const { return i_ >= p_.size(); }
  uint32_t Peek(size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? static_cast<uint32_t>(p_[i_ + ahead]) : 0xFFFFFFFFu;
  }
  bool Next(uint32_t c, size_t ahead = 0) const { return i_ + ahead < p_.size() && Peek(ahead) == c; }

  void Emit(std::wstring_view text, size_t from) {
    out_.append(text);
    from_.insert(from_.end(), text.size(), from);
  }
  static std::wstring Hex(uint32_t c) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring h;
    do {
      h.insert(h.begin(), digits[c & 15]);
      c >>= 4;
    } while (c);
    return L"\\x{" + h + L"}";
  }
  void EmitChar(uint32_t c, size_t from) {
    if (IsAsciiAlnum(c))
      Emit(std::wstring(1, static_cast<wchar_t>(c)), from);
    else
      Emit(Hex(c), from);
  }
  static std::wstring ClassText(const Ranges& ranges, bool negate) {
    std::wstring s = negate ? L"[^" : L"[";
    for (const Range& r : ranges) {
      s += Hex(r.lo);
      if (r.hi != r.lo) s += L"-" + Hex(r.hi);
    }
    return s + L"]";
  }
  // A set of characters, or with negate all others. Those in folded match
  // either case when case is ignored; those in exact (the class escapes, whose
  // sets already hold both cases where ECMAScript folds, and characters
  // without case) are taken as they are, which also spares the engine from
  // folding ranges of billions of code units.
  std::wstring SetText(Ranges folded, Ranges exact, bool negate) const {
    if (!icase_) {
      folded.insert(folded.end(), exact.begin(), exact.end());
      if (folded.empty()) return negate ? ClassText({{0, kMaxUnit}}, false) : L"(?!)";
      return ClassText(folded, negate);
    }
    Ranges cased;
    for (const Range& r : folded) {
      if (r.lo <= kLastCased) cased.push_back({r.lo, r.hi < kLastCased ? r.hi : kLastCased});
      if (r.hi > kLastCased) exact.push_back({r.lo > kLastCased ? r.lo : kLastCased + 1, r.hi});
    }
    const auto asIs = [](const std::wstring& text) { return L"(?-i:" + text + L")"; };
    if (!negate) {
      if (cased.empty()) return exact.empty() ? L"(?!)" : asIs(ClassText(exact, false));
      if (exact.empty()) return ClassText(cased, false);
      return L"(?:" + ClassText(cased, false) + L"|" + asIs(ClassText(exact, false)) + L")";
    }
    if (cased.empty()) return asIs(exact.empty() ? ClassText({{0, kMaxUnit}}, false) : ClassText(exact, true));
    if (exact.empty()) return ClassText(cased, true);
    return L"(?!" + asIs(ClassText(exact, false)) + L")" + ClassText(cased, true);
  }

  void Disjunction() {
    Alternative();
    while (Next('|')) {
      Emit(L"|", i_++);
      Alternative();
    }
  }

  void Alternative() {
    while (!AtEnd() && !Next('|') && !Next(')')) Term();
  }

  void Term() {
    const size_t at = i_;
    const uint32_t c = Peek();
    // Assertions take no quantifier.
    if (c == '^') {
      ++i_;
      Emit(L"\\A", at);
      return;
    }
    if (c == '$') {
      ++i_;
      Emit(L"\\z", at);
      return;
    }
    if (c == '\\' && (Next('b', 1) || Next('B', 1))) {
      const bool boundary = Next('b', 1);
      i_ += 2;
      const std::wstring w = ClassText(kWord, false);
      const std::wstring text = boundary ? L"(?:(?<=" + w + L")(?!" + w + L")|(?<!" + w + L")(?=" + w + L"))"
                                         : L"(?:(?<=" + w + L")(?=" + w + L")|(?<!" + w + L")(?!" + w + L"))";
      Emit(icase_ ? L"(?-i:" + text + L")" : text, at);
      return;
    }
    if (c == '(' && Next('?', 1)) {
      const bool ahead = Next('=', 2) || Next('!', 2);
      const bool behind = Next('<', 2) && (Next('=', 3) || Next('!', 3));
      if (ahead || behind) {
        const size_t open = ahead ? 3 : 4;
        Emit(std::wstring(p_.begin() + static_cast<std::ptrdiff_t>(i_),
                          p_.begin() + static_cast<std::ptrdiff_t>(i_ + open)),
             at);  // ASCII
        i_ += open;
        Group(at);
        return;
      }
    }
    Atom();
    Quantifier();
  }

  // The rest of a group after its opening, through the ')'.
  void Group(size_t open) {
    if (++depth_ > kMaxNesting) Fail(L"parentheses are too deeply nested", open);
    Disjunction();
    if (!Next(')')) Fail(L"missing ')'", open);
    Emit(L")", i_++);
    --depth_;
  }

  void Atom() {
    const size_t at = i_;
    const uint32_t c = Peek();
    switch (c) {
      case '.':
        ++i_;
        Emit(SetText({}, {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}}, true), at);
        return;
      case '(':
        ++i_;
        if (Next('?')) {
          if (Next(':', 1)) {
            i_ += 2;
            Emit(L"(?:", at);
          } else if (Next('<', 1)) {
            i_ += 2;
            const std::u32string name = GroupName(at);
            ++groups_.count;
            if (!known_) {
              for (const auto& n : groups_.names)
                if (n.first == name) Fail(L"duplicate group name", at);
              groups_.names.emplace_back(name, groups_.count);
            }
            Emit(L"(", at);
          } else {
            Fail(L"invalid group: ECMAScript has (?: (?= (?! (?<= (?<! and (?<name> only", at);
          }
        } else {
          ++groups_.count;
          Emit(L"(", at);
        }
        Group(at);
        return;
      case '[':
        Class();
        return;
      case '\\':
        AtomEscape();
        return;
      case '*':
      case '+':
      case '?':
        Fail(L"nothing to repeat", at);
      case '{':
        Fail(L"'{' that begins no quantifier (write \\{)", at);
      case '}':
        Fail(L"lone '}' (write \\})", at);
      case ']':
        Fail(L"lone ']' (write \\])", at);
      default:
        ++i_;
        EmitChar(c, at);
    }
  }

  // A decimal number; values beyond limit read as limit + 1.
  uint32_t Number(uint32_t limit) {
    uint32_t n = 0;
    while (IsDigit(Peek())) {
      n = n > limit ? n : n * 10 + (Peek() - '0');
      ++i_;
    }
    return n > limit ? limit + 1 : n;
  }

  void Quantifier() {
    const size_t at = i_;
    const uint32_t c = Peek();
    if (c == '*' || c == '+' || c == '?') {
      ++i_;
      Emit(std::wstring(1, static_cast<wchar_t>(c)), at);
    } else if (c == '{') {
      ++i_;
      if (!IsDigit(Peek())) Fail(L"'{' that begins no quantifier (write \\{)", at);
      const uint32_t low = Number(kMaxRepeat);
      uint32_t high = low;
      bool open = false;
      if (Next(',')) {
        ++i_;
        if (IsDigit(Peek()))
          high = Number(kMaxRepeat);
        else
          open = true;
      }
      if (!Next('}')) Fail(L"'{' that begins no quantifier (write \\{)", at);
      ++i_;
      if (low > kMaxRepeat || (!open && high > kMaxRepeat)) Fail(L"number too big in {} quantifier", at);
      if (!open && high < low) Fail(L"numbers out of order in {} quantifier", at);
      std::wstring q = L"{" + std::to_wstring(low);
      if (open) q += L",";
      else if (high != low) q += L"," + std::to_wstring(high);
      Emit(q + L"}", at);
    } else {
      return;
    }
    if (Next('?')) Emit(L"?", i_++);
  }

  // \uhhhh; a lead and a trail surrogate written one after the other stand
  // for the one character they encode.
  uint32_t UnicodeEscape(size_t at) {
    uint32_t c = Hex4(at);
    if (c >= 0xD800 && c <= 0xDBFF && Next('\\') && Next('u', 1)) {
      const size_t save = i_;
      i_ += 2;
      uint32_t trail = 0;
      bool ok = true;
      for (int k = 0; k < 4 && ok; ++k) {
        const int h = HexValue(Peek(static_cast<size_t>(k)));
        ok = h >= 0;
        trail = trail * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
      }
      if (ok && trail >= 0xDC00 && trail <= 0xDFFF) {
        i_ += 4;
        return 0x10000 + ((c - 0xD800) << 10) + (trail - 0xDC00);
      }
      i_ = save;
    }
    return c;
  }
  uint32_t Hex4(size_t at) {
    uint32_t c = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(Peek());
      if (h < 0) Fail(L"\\u must be followed by four hexadecimal digits", at);
      c = c * 16 + static_cast<uint32_t>(h);
      ++i_;
    }
    return c;
  }

  // A CharacterEscape after the '\' (which is at at); the character it stands for.
  uint32_t CharacterEscape(size_t at) {
    const uint32_t c = Peek();
    ++i_;
    switch (c) {
      case 'f': return 0x0C;
      case 'n': return 0x0A;
      case 'r': return 0x0D;
      case 't': return 0x09;
      case 'v': return 0x0B;
      case 'c': {
        const uint32_t l = Peek();
        if (!(((l | 0x20) >= 'a' && (l | 0x20) <= 'z'))) Fail(L"\\c must be followed by a letter", at);
        ++i_;
        return l % 32;
      }
      case '0':
        if (IsDigit(Peek())) Fail(L"\\0 followed by a digit (ECMAScript has no octal escapes)", at);
        return 0;
      case 'x': {
        const int h1 = HexValue(Peek()), h2 = HexValue(Peek(1));
        if (h1 < 0 || h2 < 0) Fail(L"\\x must be followed by two hexadecimal digits", at);
        i_ += 2;
        return static_cast<uint32_t>(h1 * 16 + h2);
      }
      case 'u':
        return UnicodeEscape(at);
      default:
        if (IsIdContinue(c)) Fail(L"invalid escape", at);
        return c;
    }
  }

  void AtomEscape() {
    const size_t at = i_++;
    if (AtEnd()) Fail(L"\\ at end of pattern", at);
    const uint32_t c = Peek();
    if (c >= '1' && c <= '9') {
      const uint32_t n = Number(1u << 20);
      if (known_ && n > static_cast<uint32_t>(known_->count)) Fail(L"reference to a group that does not exist", at);
      Emit(L"\\g{" + std::to_wstring(n) + L"}", at);
      return;
    }
    if (c == 'k') {
      ++i_;
      if (!Next('<')) Fail(L"\\k must be followed by <name>", at);
      ++i_;
      const std::u32string name = GroupName(at);
      int number = 0;
      if (known_)
        for (const auto& n : known_->names)
          if (n.first == name) number = n.second;
      if (known_ && !number) Fail(L"reference to a group name that does not exist", at);
      Emit(L"\\g{" + std::to_wstring(number) + L"}", at);
      return;
    }
    if (const Ranges* set = EscapeSet(c)) {
      ++i_;
      Emit(SetText({}, *set, c == 'D' || c == 'S' || c == 'W'), at);
      return;
    }
    EmitChar(CharacterEscape(at), at);
  }

  static const Ranges* EscapeSet(uint32_t c) {
    switch (c) {
      case 'd': case 'D': return &kDigit;
      case 's': case 'S': return &kSpace;
      case 'w': case 'W': return &kWord;
      default: return nullptr;
    }
  }

  // A group name after its '<', through the '>'.
  std::u32string GroupName(size_t at) {
    std::u32string name;
    while (!Next('>')) {
      if (AtEnd()) Fail(L"group name without its '>'", at);
      uint32_t c = Peek();
      if (c == '\\') {
        if (!Next('u', 1)) Fail(L"invalid group name", at);
        i_ += 2;
        if (Next('{')) {
          ++i_;
          c = 0;
          bool any = false;
          for (int h; (h = HexValue(Peek())) >= 0; ++i_) {
            any = true;
            c = c > kMaxCodePoint ? c : c * 16 + static_cast<uint32_t>(h);
          }
          if (!any || !Next('}') || c > kMaxCodePoint) Fail(L"invalid group name", at);
          ++i_;
        } else {
          c = UnicodeEscape(at);
        }
      } else {
        ++i_;
      }
      if (!(name.empty() ? IsNameStart(c) : IsNamePart(c))) Fail(L"invalid group name", at);
      name += static_cast<char32_t>(c);
    }
    ++i_;
    if (name.empty()) Fail(L"invalid group name", at);
    return name;
  }

  // One side of a class range: a character, or (set) a class escape.
  struct ClassAtom {
    uint32_t c = 0;
    const Ranges* set = nullptr;
    bool negate = false;
  };
  ClassAtom ClassAtomAt() {
    ClassAtom a;
    if (!Next('\\')) {
      a.c = Peek();
      ++i_;
      return a;
    }
    const size_t at = i_++;
    if (AtEnd()) Fail(L"\\ at end of pattern", at);
    const uint32_t c = Peek();
    if (c == 'b') {
      ++i_;
      a.c = 0x08;
    } else if (c == '-') {
      ++i_;
      a.c = '-';
    } else if ((a.set = EscapeSet(c))) {
      ++i_;
      a.negate = c == 'D' || c == 'S' || c == 'W';
    } else {
      a.c = CharacterEscape(at);
    }
    return a;
  }

  void Class() {
    const size_t at = i_++;
    const bool negate = Next('^');
    if (negate) ++i_;
    Ranges ranges, sets;
    auto add = [&](const ClassAtom& a) {
      if (!a.set) {
        ranges.push_back({a.c, a.c});
      } else {
        const Ranges part = a.negate ? Complement(*a.set) : *a.set;
        sets.insert(sets.end(), part.begin(), part.end());
      }
    };
    while (!Next(']')) {
      if (AtEnd()) Fail(L"missing ']'", at);
      const size_t from = i_;
      const ClassAtom first = ClassAtomAt();
      if (Next('-') && i_ + 1 < p_.size() && !Next(']', 1)) {
        ++i_;
        const ClassAtom last = ClassAtomAt();
        if (first.set || last.set) Fail(L"a class escape cannot bound a range", from);
        if (first.c > last.c) Fail(L"range out of order in character class", from);
        ranges.push_back({first.c, last.c});
      } else {
        add(first);
      }
    }
    ++i_;
    Emit(SetText(ranges, sets, negate), at);  // [^] is any character, [] none
  }

  std::u32string_view p_;
  bool icase_;
  const Groups* known_;
  size_t i_ = 0;
  int depth_ = 0;
  Groups groups_;
  std::wstring out_;
  std::vector<size_t> from_;
};

// Wide text as UTF-32. Where wchar_t is 16 bits, a surrogate pair becomes the
// character it encodes and a lone surrogate stays a code unit of its own;
// where (given) receives the wide index each character came from, plus the
// end.
void ToUnits(std::wstring_view text, std::u32string& out, std::vector<size_t>* where) {
  out.clear();
  out.reserve(text.size());
  if (where) where->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (where) where->push_back(i);
    char32_t c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        const char32_t trail = static_cast<char16_t>(text[i + 1]);
        if (trail >= 0xDC00 && trail <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (trail - 0xDC00);
          ++i;
        }
      }
    }
    out += c;
  }
  if (where) where->push_back(text.size());
}

}  // namespace

RegEx CreateRegEx(const wchar_t* pattern, uint32_t options) {
  RegEx result;
  try {
    if (!pattern) {
      RegExAccess::Error(result) = L"no pattern";
      return result;
    }
    std::u32string units;
    std::vector<size_t> where;  // offsets in the caller's pattern
    ToUnits(pattern, units, &where);
    const auto offsetOf = [&](size_t at) { return std::to_wstring(where[at < where.size() ? at : where.size() - 1]); };
    const std::u32string_view source(units);
    const bool ignoreCase = (options & icase) != 0;
    Translator first(source, ignoreCase, nullptr);
    try {
      first.Run();
    } catch (const Failure& f) {
      RegExAccess::Error(result) = std::wstring(f.message) + L" at offset " + offsetOf(f.at);
      return result;
    }
    Translator second(source, ignoreCase, &first.groups());
    try {
      second.Run();
    } catch (const Failure& f) {
      RegExAccess::Error(result) = std::wstring(f.message) + L" at offset " + offsetOf(f.at);
      return result;
    }
    // Code units, not UTF (see kMaxUnit). UCP only gives caseless matching
    // Unicode's case folding: the translation spells out every class and
    // never writes \d \w \s \b or a property, the things UCP would change.
    // An unset group's backreference matches the empty string, as in
    // ECMAScript.
    uint32_t flags = PCRE2_NEVER_UTF | PCRE2_UCP | PCRE2_MATCH_UNSET_BACKREF;
    if (ignoreCase) flags |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The translation is ASCII.
    const std::u32string translated(second.out().begin(), second.out().end());
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.c_str()), translated.size(), flags,
                                     &error, &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR message[256];
      const int n = pcre2_get_error_message(error, message, 256);
      std::wstring text;
      if (n > 0)
        for (int i = 0; i < n; ++i) text += static_cast<wchar_t>(message[i]);
      RegExAccess::Error(result) = text + L" at offset " + offsetOf(second.SourceOf(offset));
      return result;
    }
    auto impl = std::make_shared<RegEx::Impl>();
    impl->code = code;
    RegExAccess::Impl(result) = std::move(impl);
  } catch (...) {
    RegExAccess::Impl(result).reset();
    if (RegExAccess::Error(result).IsEmpty()) RegExAccess::Error(result) = L"out of memory";
  }
  return result;
}

bool MatchRegEx(KivStringViewT<wchar_t> text, const RegEx& expression, bool search) {
  if (!RegExAccess::Impl(expression)) return false;
  try {
#if defined(_WIN32)
    // mingw-w64's thread_local objects are destroyed after their storage is
    // freed, when the thread ends: there each call has its own.
    MatchContext context;
    std::u32string units;
#else
    // Kept between calls, so matching many names costs no allocation each.
    thread_local MatchContext context;
    thread_local std::u32string units;
#endif
    PCRE2_SPTR subject;
    size_t length;
    if constexpr (sizeof(wchar_t) == sizeof(PCRE2_UCHAR)) {
      subject = reinterpret_cast<PCRE2_SPTR>(text.data());
      length = text.size();
    } else {
      ToUnits(text, units, nullptr);
      subject = reinterpret_cast<PCRE2_SPTR>(units.data());
      length = units.size();
    }
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(RegExAccess::Impl(expression)->code, nullptr);
    if (!data) return false;
    const uint32_t flags = search ? 0 : (PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    const int rc = pcre2_match(RegExAccess::Impl(expression)->code, subject, length, 0, flags, data, context.ctx);
    pcre2_match_data_free(data);
    return rc >= 0;
  } catch (...) {
    return false;
  }
}

}  // namespace KivUtils::String
