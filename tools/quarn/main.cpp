// quarn: the library's functions from a shell.
#include "cli.h"
#include "platform.h"

#include <quarn/version.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace quarn::cli;

void PrintHelp(FILE* out) {
  std::fprintf(out,
               "usage: quarn COMMAND [ARGS...]\n"
               "       quarn --help | --version\n"
               "\n"
               "Compression from the shell: stream codecs, gzip files, ZIP archives, JPEG.\n"
               "\n"
               "Commands:\n");
  for (const auto& c : Commands()) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\n"
               "'quarn COMMAND --help' tells more about a command.\n"
               "Exit status: 0 success, 1 the operation failed, 2 the command line was wrong.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // POSIX: a write past the file-size limit fails (EFBIG) like any other
  // write error, which every command handles, instead of killing the
  // process half-way through an output it would have cleaned up. Windows:
  // binary standard input and output.
  quarn::cli::platform::StartUp();
  try {
    // UTF-8, also on Windows (taken from the wide command line there).
    const std::vector<std::string> words = quarn::cli::platform::Arguments(argc, argv);
    if (words.empty()) {
      PrintHelp(stderr);
      return kUsage;
    }
    const std::string& first = words[0];
    if (first == "-h" || first == "--help" || first == "help") {
      if (first == "help" && words.size() > 1) {
        if (const Command* c = Find(words[1])) {
          Args args(c->name, {"--help"});
          return c->run(args);
        }
      }
      PrintHelp(stdout);
      return kOk;
    }
    if (first == "-V" || first == "--version") {
      std::printf("quarn %s (library %s)\n", QUARN_VERSION_STRING, QuarnVersionString());
      return kOk;
    }
    const Command* command = Find(first);
    if (!command) {
      std::fprintf(stderr, "quarn: unknown command '%s'\n", first.c_str());
      std::fprintf(stderr, "Try 'quarn --help' for the list of commands.\n");
      return kUsage;
    }
    Args args(command->name, std::vector<std::string>(words.begin() + 1, words.end()));
    return command->run(args);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "quarn: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn: %s\n", e.what());
  }
  return kFailed;
}
