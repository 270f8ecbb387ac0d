// quarn zip create|add|delete|copy: the subcommands that change archives.
// cmd_zip.cpp dispatches to them.
#pragma once

#include "cli.h"

namespace quarn::cli {

int RunZipCreate(Args& args);
int RunZipAdd(Args& args);
int RunZipDelete(Args& args);
int RunZipCopy(Args& args);

}  // namespace quarn::cli
