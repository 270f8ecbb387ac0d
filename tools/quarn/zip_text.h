// How the zip subcommands put entries into words for people.
#pragma once

#include <kiv/string.h>

#include <cstdint>
#include <string>

namespace quarn::cli {

// An entry name for a terminal or a log: control characters (C0 as ^A, DEL
// as ^?, C1 as \u0085), line and paragraph separators, and bytes that were
// not text in the archive (\xHH) are written escaped, so that a name cannot
// move the cursor, clear the screen or pass for two lines. Everything else
// is written as UTF-8. Output for scripts (--json) keeps names exact instead.
std::string DisplayName(KivStringViewT<wchar_t> name);

// Why an entry with these record fields cannot be read here ("encrypted",
// "method 12 (bzip2) not supported"); empty when it can.
std::string UnreadableReason(uint16_t method, uint16_t flags);

// The library's leave-out rule, for the tool's own matching of NAME operands:
// NAME/ matches the folder entry and every name below it, any other NAME the
// whole name; case ignored.
bool NameMatches(KivStringViewT<wchar_t> name, KivStringViewT<wchar_t> pattern);

// a + b, or the largest value where that would wrap: for totals that only a
// progress display shows.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// "1 entry", "2 entries": a count with the noun it counts, in plain English.
std::string Count(uint64_t n, const char* one, const char* many);

}  // namespace quarn::cli
