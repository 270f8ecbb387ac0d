// Text encodings of the host.
//
// UTF-8 with a byte-preserving escape: decoding never fails; a byte that is
// not part of a valid UTF-8 sequence (overlong forms, encoded surrogates,
// values above U+10FFFF and stray bytes included) becomes the code point
// U+DC80 + byte. Encoding turns U+DC80..U+DCFF back into that single byte, so
// any byte string survives Decode followed by Encode unchanged. Other code
// points that UTF-8 cannot carry (the remaining surrogates, values above
// U+10FFFF) are encoded as U+FFFD.
//
// Where wchar_t is UTF-16 (Windows) a surrogate pair is encoded as the one
// character it stands for, and a surrogate that is not half of a pair (nor
// U+DC80..U+DCFF) as U+FFFD, the same bytes as on POSIX.
//
// "The system's ANSI code page" is UTF-8 on POSIX: AnsiEncode is Utf8Encode
// whatever code page it is given. On Windows it is GetACP's; AnsiEncode and
// AnsiDecode take the code page given (0 for the system's) through
// WideCharToMultiByte and MultiByteToWideChar, except that CodePageUtf8 is
// Utf8Encode and Utf8Decode with their escape.
#pragma once

#include <kiv/export.h>
#include <kiv/string.h>

#include <cstdint>
#include <vector>

namespace KivUtils {
namespace DataEncoding {

constexpr uint32_t CodePageUtf8 = 65001;

KIV_API KivStringT<char> Utf8Encode(KivStringViewT<wchar_t> text);
KIV_API KivStringT<wchar_t> Utf8Decode(KivStringViewT<char> bytes);
// Utf8Encode, appended to a byte vector (which keeps its capacity between
// calls, so encoding many names costs no allocation each). Returns the number
// of bytes appended.
KIV_API size_t Utf8EncodeAppend(KivStringViewT<wchar_t> text, std::vector<uint8_t>& out);
// Narrow text in a code page; only UTF-8 exists here.
KIV_API KivStringT<char> AnsiEncode(KivStringViewT<wchar_t> text, uint32_t codePage);
KIV_API KivStringT<wchar_t> AnsiDecode(KivStringViewT<char> bytes, uint32_t codePage);
// The code page the system uses for narrow paths (GetACP on the original platform).
KIV_API uint32_t SystemCodePage() noexcept;

}  // namespace DataEncoding
}  // namespace KivUtils
