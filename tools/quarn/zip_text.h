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

// "1 entry", "2 entries": a count with the noun it counts, in plain English.
std::string Count(uint64_t n, const char* one, const char* many);

}  // namespace quarn::cli
