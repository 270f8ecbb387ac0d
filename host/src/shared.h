// What the platform folders (host/posix/, host/windows/) share: the parts of
// file URLs, relative paths and file streams that are the same on every
// system. The platform code keeps what differs (separators, roots, how a
// path becomes bytes) and hands it in.
#pragma once

#include <kiv/com.h>
#include <kiv/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KivUtils::detail {

// --- file URLs (url.cpp)

// Appends bytes to url, each byte but A-Z a-z 0-9 - . _ ~ and / written as
// %XX (upper-case hex).
void AppendPercentEncoded(std::string& url, std::string_view bytes);
// Takes "file://" (in any case) off the front of url; false when url does not
// start so.
bool StripFileScheme(std::wstring& url);
// The bytes url stands for: each %XX escape one byte, every other code unit
// the bytes unitBytes gives it. False when they hold a NUL.
bool PercentDecode(const std::wstring& url, std::string (*unitBytes)(wchar_t), std::string& bytes);

// --- relative paths (path.cpp)

// The parts of s from offset from on, split at any of separators; empty parts
// and "." are left out.
std::vector<std::wstring> SplitPath(const std::wstring& s, size_t from, const wchar_t* separators);
// The path from the folder made of base to the one made of target: ".." for
// each part of base past the common ones (none allowed unless
// allowParentSteps), then the rest of target, joined by separator. Parts are
// compared exactly or, with ignoreCase, as CompareNoCase does. Empty when
// parent steps would be needed but are not allowed (and when target is base).
std::wstring RelativeParts(const std::vector<std::wstring>& base, const std::vector<std::wstring>& target,
                           bool allowParentSteps, wchar_t separator, bool ignoreCase);

// --- file streams (file_stream.cpp)

// IStreamLocation::GetLocation of a file stream: the file URL of path,
// malloc'ed into *url.
HRESULT FileLocation(const KivStringT<wchar_t>& path, wchar_t** url) noexcept;
// A stream's own position moved to base + move (IStream::Seek on a position
// kept by the stream): STG_E_INVALIDFUNCTION when that overflows or is
// negative, pos and *newPos unchanged.
HRESULT SeekFrom(int64_t base, int64_t move, uint64_t& pos, ULARGE_INTEGER* newPos) noexcept;

}  // namespace KivUtils::detail
