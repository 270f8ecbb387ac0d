// Shared pieces of the quarn tool: the command registry, the command line
// (parsed by CLI11), messages and the progress display.
//
// Each subcommand lives in a cmd_*.cpp file of its own and registers itself:
//
//   static int RunFoo(quarn::cli::Args& args);
//   QUARN_COMMAND(foo, 30, "foo IN OUT", "does foo", RunFoo);
//
// The tool library links every cmd_*.cpp into the program, so nothing else
// needs to know about a new command.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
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

// The command's name, as messages give it, and the words after it.
class Args {
 public:
  Args(std::string command, std::vector<std::string> words) : command_(std::move(command)), words_(std::move(words)) {}

  const std::string& Command() const { return command_; }
  const std::vector<std::string>& Words() const { return words_; }
  // For commands with subcommands ("zip list ..."): takes the first word
  // when it is not an option, and names the command after both, so that
  // messages read "quarn zip list: ...".
  bool Subcommand(std::string& word);

 private:
  std::string command_;
  std::vector<std::string> words_;
};

// --- The command line, parsed by CLI11 --------------------------------------
//
// A command declares its flags and options on a CLI::App with the Add*
// helpers, then hands it to Parse with its words:
//
//   CLI::App app;
//   bool keep = false;
//   AddFlag(app, "-k,--keep", keep);
//   std::vector<std::string> files;
//   const int parsed = Parse(args, app, files, 0, SIZE_MAX);
//   if (parsed == kHelpWanted) return PrintHelp(), kOk;
//   if (parsed != kOk) return parsed;
//
// What every command takes: one-letter flags grouped (-kf), an option with a
// value ending a group (-kd DIR) or joined to it (-dDIR), --name VALUE and
// --name=VALUE, options and operands in any order, "--" ending the options
// and "-" as an operand; -h (also in a group, -kh) and --help anywhere
// before "--" ask for help, whatever else is wrong.

// Returned by Parse when -h or --help was given: the command prints its help.
constexpr int kHelpWanted = -1;

// A flag; given again, it is still on. A value given to it (--keep=no) is an
// unknown option. Its count says how often it was given.
CLI::Option* AddFlag(CLI::App& app, const std::string& names);
CLI::Option* AddFlag(CLI::App& app, const std::string& names, bool& on);
// An option with a value; given again, the last value counts.
CLI::Option* AddOption(CLI::App& app, const std::string& names, std::string& value);
// A repeatable option, each time with one value, the values kept in order.
// A greedy one (unzip's -x) takes every word after it up to the next option
// or "--" ("-x a b -d DIR", "-x a b -- c").
CLI::Option* AddRepeatable(CLI::App& app, const std::string& names, std::vector<std::string>& values,
                           bool greedy = false);

// The names of a table's options that were given, in the table's order:
// for commands whose subcommands each take some of them (CheckSubcommand).
template <size_t N>
std::vector<std::string> GivenOptions(const std::pair<const char*, CLI::Option*> (&options)[N]) {
  std::vector<std::string> given;
  for (const auto& [name, option] : options)
    if (option->count()) given.push_back(name);
  return given;
}

// Of options that each stand for a value (gzip's -1 .. -9, --fast and
// --best), the value of the one given last on the command line, as gzip
// takes them; none when none of them was given. Valid after parsing.
int LastGiven(const CLI::App& app, const std::vector<std::pair<const CLI::Option*, int>>& choices, int none);

// Runs app over words: the operands (between min and max of them) are what
// is not an option or an option's value, and every word after the first
// "--". Empty on success (or when help was asked for: help set), else the
// message: "unknown option -z", "option -d needs a value", "missing
// argument", "too many arguments". It adds -h, --help and the operands to
// app, so it runs once for an app.
std::string ParseWords(CLI::App& app, const std::vector<std::string>& words, std::vector<std::string>& operands,
                       size_t min, size_t max, bool& help);
// ParseWords over the command's words: kOk, kHelpWanted, or kUsage with the
// message printed as UsageError prints it.
int Parse(const Args& args, CLI::App& app, std::vector<std::string>& operands, size_t min, size_t max);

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
// (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break and closing the
// console) no longer ends the process but is noted, for the command to stop
// at its next check, undo what it did and fail.
void CatchInterrupts();
bool Interrupted();
// The flag behind Interrupted, for library calls that take a stop flag.
const std::atomic<bool>* InterruptFlag();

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
  int drawnWidth_ = 0;
};

std::string HumanSize(uint64_t bytes);

}  // namespace quarn::cli

#define QUARN_COMMAND_CAT2(a, b) a##b
#define QUARN_COMMAND_CAT(a, b) QUARN_COMMAND_CAT2(a, b)
#define QUARN_COMMAND(name, order, usage, summary, fn)                                   \
  [[maybe_unused]] static const bool QUARN_COMMAND_CAT(quarnCommand_, __LINE__) =        \
      ::quarn::cli::Register(::quarn::cli::Command{#name, order, usage, summary, fn})
