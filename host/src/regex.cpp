// Regular expressions on PCRE2 (32-bit code units, matching wchar_t here).
//
// PCRE2's interpreter keeps its backtracking state on the heap, not the call
// stack, and the match context below bounds its work and memory, so neither
// a long subject nor a pathological pattern can crash or hang a caller.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <kiv/regex.h>

#include <string>

static_assert(sizeof(wchar_t) == 4, "wchar_t holds UTF-32 on this platform");

namespace KivUtils::String {

struct RegEx::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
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

}  // namespace

RegEx CreateRegEx(const wchar_t* pattern, uint32_t options) {
  RegEx result;
  try {
    if (!pattern) {
      result.error_ = L"no pattern";
      return result;
    }
    // ECMAScript semantics where PCRE2 differs: '$' only at the very end,
    // \uhhhh escapes. Names are UTF-32 that may hold escaped bytes (lone
    // surrogates), which MATCH_INVALID_UTF lets through without matching them
    // against anything but themselves.
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX;
    if (options & icase) flags |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, flags, &error,
                                     &offset, nullptr);
    if (!code) {
      PCRE2_UCHAR message[256];
      const int n = pcre2_get_error_message(error, message, 256);
      std::wstring text;
      if (n > 0)
        for (int i = 0; i < n; ++i) text += static_cast<wchar_t>(message[i]);
      result.error_ = text + L" at offset " + std::to_wstring(offset);
      return result;
    }
    auto impl = std::make_shared<RegEx::Impl>();
    impl->code = code;
    result.impl_ = std::move(impl);
  } catch (...) {
    result.impl_.reset();
  }
  return result;
}

bool MatchRegEx(KivStringViewT<wchar_t> text, const RegEx& expression, bool search) {
  if (!expression.impl_) return false;
  try {
    thread_local MatchContext context;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(expression.impl_->code, nullptr);
    if (!data) return false;
    const uint32_t flags = search ? 0 : (PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    const int rc = pcre2_match(expression.impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               flags, data, context.ctx);
    pcre2_match_data_free(data);
    return rc >= 0;
  } catch (...) {
    return false;
  }
}

}  // namespace KivUtils::String
