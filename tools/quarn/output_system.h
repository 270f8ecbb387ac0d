// The few calls Output (output.cpp) needs that differ between POSIX systems
// (output_posix.cpp) and Windows (output_windows.cpp). Error codes are the
// system's, as platform::ErrorText takes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"

namespace quarn::cli::output_system {

// What is at path (a link itself, not what it leads to). False, with error
// saying why, when Open must stop. POSIX systems go on when lstat fails, as
// if nothing were there: the temporary file's creation then says why.
bool Look(const std::string& path, platform::FileInfo& info, std::string& error);
// Opens a pipe or a device at path for writing as it is: null with errno set.
FILE* OpenDirectly(const std::string& path);
// Whether the last name of path is too long for its folder.
bool NameTooLong(const std::string& path);

// Creates a new file ".quarn-XXXXXX" in folder (as platform::FolderOf
// gives it), open for writing, with the permission bits mode where the
// system keeps them: a descriptor (Windows: a handle) and its name, or -1
// with error.
intptr_t CreateTemporaryIn(const std::string& folder, unsigned mode, std::string& name, int& error);
// A FILE over what CreateTemporaryIn gave; null with errno set, and
// temporary closed.
FILE* FileOver(intptr_t temporary);

// Notes a temporary file for an ending signal or interrupt to take along:
// the slot, or -1 when there is none free.
int TakeSlot(const std::string& path);
void FreeSlot(int slot);

}  // namespace quarn::cli::output_system
