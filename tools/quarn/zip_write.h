// quarn zip create|add|delete|copy: the subcommands that change archives,
// which cmd_zip.cpp dispatches to, and the checks that they share with the
// reading subcommands there.
#pragma once

#include <quarn/zipfile.h>

#include <string>

#include "cli.h"
#include "platform.h"

namespace quarn::cli {

// True when the file at path, as Inspect found it, is one a command may open as
// an archive: not a folder, readable, and (toChange) a regular file it may
// write. Otherwise false, having said why.
bool UsableArchive(const Args& args, const std::string& path, const platform::FileInfo& st, bool toChange);
// Opens the archive at path in mode after those checks, saying why when it
// cannot.
bool OpenArchive(const Args& args, const std::string& path, ZipFile& zip, ZipFile::OpenMode mode = ZipFile::ReadOnly);
// True for an empty or valid ECMAScript pattern; else a usage error in status.
bool CheckPattern(const Args& args, const std::string& pattern, int& status);

int RunZipCreate(Args& args);
int RunZipAdd(Args& args);
int RunZipDelete(Args& args);
int RunZipCopy(Args& args);

}  // namespace quarn::cli
