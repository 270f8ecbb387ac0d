// Shared pieces of the quarn tool: the command registry, argument helpers,
// messages and the progress display.
//
// Each subcommand lives in a cmd_*.cpp file of its own and registers itself:
//
//   static int RunFoo(quarn::cli::Args& args);
//   QUARN_COMMAND(foo, 30, "foo IN OUT", "does foo", RunFoo);
//
// The tool library links every cmd_*.cpp into the program, so nothing else
// needs to know about a new command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::cli {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // the operation failed (bad data, I/O, ...)
constexpr int kUsage = 2;   // the command line was wrong

// The arguments after the command name, consumed as they are parsed.
class Args {
 public:
  Args(std::string command, std::vector<std::string> args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& Command() const { return command_; }
  // Removes a flag (e.g. "-k", "--keep") wherever it stands; true if present.
  // One-letter flags may be grouped: "-kf" holds both "-k" and "-f".
  bool Flag(std::initializer_list<std::string_view> names);
  // Removes an option with a value ("--level 6", "--level=6", "-6" is not
  // handled here); false if absent. Sets error() when the value is missing.
  // A one-letter option may end a group of flags ("-kd DIR").
  bool Option(std::initializer_list<std::string_view> names, std::string& value);
  // All values of a repeatable option, in order.
  std::vector<std::string> Options(std::initializer_list<std::string_view> names);
  // What is left once options are taken: positional arguments. A leftover
  // word starting with '-' (other than "-" itself) is reported as unknown.
  bool Positionals(std::vector<std::string>& out, size_t min, size_t max);
  bool HelpWanted();
  // For commands with subcommands ("zip list ..."): takes the first argument
  // when it is a word, not an option, and names the command after both, so
  // that messages read "quarn zip list: ...".
  bool Subcommand(std::string& word);

  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  std::string command_;
  std::vector<std::string> args_;
  std::string error_;
};

using Runner = int (*)(Args& args);

struct Command {
  const char* name;
  int order;  // position in the help listing
  const char* usage;
  const char* summary;
  Runner run;
};

// Called by QUARN_COMMAND at start-up.
bool Register(const Command& command);
const std::vector<Command>& Commands();
const Command* Find(std::string_view name);

// "quarn CMD: message" on standard error; returns kFailed (or the given status).
int Fail(const Args& args, const std::string& message, int status = kFailed);
// The usage line of the command and the error on standard error; returns kUsage.
int UsageError(const Args& args, const std::string& message);
void Note(const Args& args, const std::string& message);
// For commands whose subcommands each take some of the options: a usage
// error (kUsage) when an option of given is not in allowed, or when the
// arguments after the subcommand's name are not operands many; else kOk.
int CheckSubcommand(const Args& args, const std::string& sub, const std::vector<std::string>& given,
                    const std::vector<std::string>& allowed, size_t operands, size_t arguments);

// Parses a whole decimal number in [min, max].
bool ParseInt(std::string_view text, int64_t min, int64_t max, int64_t& out);

std::wstring Wide(const std::string& narrow);
std::string Narrow(const std::wstring& wide);

bool IsTerminal(FILE* f);

// For commands that can undo their work: from the call on, an interrupt
// (SIGINT, SIGTERM, SIGHUP) no longer ends the process but is noted, for the
// command to stop at its next check, undo what it did and fail.
void CatchInterrupts();
bool Interrupted();

// A progress display on standard error, shown only when standard error is a
// terminal and the work is big enough to be worth watching.
class Progress {
 public:
  Progress(std::string label, uint64_t total, uint64_t threshold = 8u << 20);
  ~Progress();
  void Update(uint64_t done);
  void Label(std::string label);
  void Finish();

 private:
  void Draw(bool force);
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool enabled_;
  bool drawn_ = false;
  uint64_t lastDrawMs_ = 0;
};

std::string HumanSize(uint64_t bytes);

}  // namespace quarn::cli

#define QUARN_COMMAND_CAT2(a, b) a##b
#define QUARN_COMMAND_CAT(a, b) QUARN_COMMAND_CAT2(a, b)
#define QUARN_COMMAND(name, order, usage, summary, fn)                                   \
  [[maybe_unused]] static const bool QUARN_COMMAND_CAT(quarnCommand_, __LINE__) =        \
      ::quarn::cli::Register(::quarn::cli::Command{#name, order, usage, summary, fn})
