#include "cli.h"
#include "platform.h"

#include <kiv/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <charconv>
#include <iterator>

namespace quarn::cli {
namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

bool Register(const Command& command) {
  auto& r = Registry();
  r.push_back(command);
  std::stable_sort(r.begin(), r.end(), [](const Command& a, const Command& b) { return a.order < b.order; });
  return true;
}

const std::vector<Command>& Commands() { return Registry(); }

const Command* Find(std::string_view name) {
  for (const auto& c : Registry())
    if (name == c.name) return &c;
  return nullptr;
}

bool Args::Subcommand(std::string& word) {
  if (words_.empty() || words_.front().empty() || words_.front()[0] == '-') return false;
  word = words_.front();
  words_.erase(words_.begin());
  command_ += " " + word;
  return true;
}

CLI::Option* AddFlag(CLI::App& app, const std::string& names) { return app.add_flag(names); }

CLI::Option* AddFlag(CLI::App& app, const std::string& names, bool& on) { return app.add_flag(names, on); }

CLI::Option* AddOption(CLI::App& app, const std::string& names, std::string& value) {
  return app.add_option(names, value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* AddRepeatable(CLI::App& app, const std::string& names, std::vector<std::string>& values, bool greedy) {
  return app.add_option(names, values)->allow_extra_args(greedy);
}

namespace {

// The unknown option in a word CLI11 could not place: a long one whole, a
// short one by its letter ("-zk" is "-z": CLI11 stops at the first letter
// it does not know).
std::string UnknownIn(const std::string& word) {
  if (word.size() > 2 && word[1] != '-' && std::isalnum(static_cast<unsigned char>(word[1])))
    return word.substr(0, 2);
  return word;
}

}  // namespace

int LastGiven(const CLI::App& app, const std::vector<std::pair<const CLI::Option*, int>>& choices, int none) {
  int value = none;
  for (const CLI::Option* given : app.parse_order())
    for (const auto& [option, v] : choices)
      if (given == option) value = v;
  return value;
}

std::string ParseWords(CLI::App& app, const std::vector<std::string>& words, std::vector<std::string>& operands,
                       size_t min, size_t max, bool& help) {
  app.set_help_flag();  // -h and --help print our own texts
  app.allow_extras();   // unknown options are named below, our way
  app.allow_windows_style_options(false);  // "/dir/file" is a path on Windows too
  CLI::Option* const helpFlag = AddFlag(app, "-h,--help");
  app.add_option("operands", operands);  // how many is checked below, with those after "--"

  // CLI11 sees the words before the first "--" only: after it every word is
  // an operand, even "-5" (which CLI11 would take as a number).
  const auto dashes = std::find(words.begin(), words.end(), std::string("--"));
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), words.rend());  // as CLI11 wants them
  std::string error;
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    // The words ran out before the option's value: the option is the last
    // word ("--dir", "--dir=", "-d" or a group ending in it, "-kd").
    const std::string& last = *(dashes - 1);
    const std::string name =
        last.compare(0, 2, "--") == 0 ? last.substr(0, last.find('=')) : "-" + last.substr(last.size() - 1);
    error = "option " + name + " needs a value";
  } catch (const CLI::ParseError& e) {
    error = e.what();
  }
  // CLI11 lets a flag take a value ("--keep=false", "--keep="); here a flag
  // takes none.
  std::string flagWithValue;
  for (auto word = words.begin(); word != dashes && flagWithValue.empty(); ++word) {
    const size_t eq = word->find('=');
    if (word->compare(0, 2, "--") != 0 || eq == std::string::npos) continue;
    const CLI::Option* const option = app.get_option_no_throw(word->substr(0, eq));
    if (option && option->get_items_expected_max() == 0) flagWithValue = *word;
    if (option == helpFlag) return "unknown option " + *word;
  }
  help = helpFlag->count() > 0;
  if (help) return {};
  if (!flagWithValue.empty()) return "unknown option " + flagWithValue;
  if (!error.empty()) return error;
  for (const std::string& word : app.remaining()) return "unknown option " + UnknownIn(word);
  // What CLI11 took for a negative number, with no option of that name.
  for (const std::string& word : operands)
    if (word.size() > 1 && word[0] == '-') return "unknown option " + UnknownIn(word);
  if (dashes != words.end()) operands.insert(operands.end(), dashes + 1, words.end());
  if (operands.size() < min) return "missing argument";
  if (operands.size() > max) return "too many arguments";
  return {};
}

int Parse(const Args& args, CLI::App& app, std::vector<std::string>& operands, size_t min, size_t max) {
  bool help = false;
  const std::string error = ParseWords(app, args.Words(), operands, min, max, help);
  if (help) return kHelpWanted;
  return error.empty() ? kOk : UsageError(args, error);
}

int Fail(const Args& args, const std::string& message, int status) {
  std::fprintf(stderr, "quarn %s: %s\n", args.Command().c_str(), message.c_str());
  return status;
}

int UsageError(const Args& args, const std::string& message) {
  std::fprintf(stderr, "quarn %s: %s\n", args.Command().c_str(), message.c_str());
  if (const Command* c = Find(args.Command())) std::fprintf(stderr, "usage: quarn %s\n", c->usage);
  std::fprintf(stderr, "Try 'quarn %s --help' for more.\n", args.Command().c_str());
  return kUsage;
}

void Note(const Args& args, const std::string& message) {
  std::fprintf(stderr, "quarn %s: %s\n", args.Command().c_str(), message.c_str());
}

int CheckSubcommand(const Args& args, const std::string& sub, const std::vector<std::string>& given,
                    const std::vector<std::string>& allowed, size_t operands, size_t arguments) {
  for (const std::string& g : given)
    if (std::find(allowed.begin(), allowed.end(), g) == allowed.end())
      return UsageError(args, "option " + g + " does not apply to " + sub);
  if (arguments != operands)
    return UsageError(args, arguments < operands ? "missing argument" : "too many arguments");
  return kOk;
}

bool ParseInt(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

std::wstring Wide(const std::string& narrow) { return KivPlatform::ToWide(narrow); }
std::string Narrow(const std::wstring& wide) { return KivPlatform::ToNarrow(wide); }

bool IsTerminal(FILE* f) { return platform::IsTerminal(f); }

namespace {
// Lock-free, so that a signal handler may set it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

void CatchInterrupts() { platform::CatchInterrupts(interrupted); }

bool Interrupted() { return interrupted.load(std::memory_order_relaxed); }

const std::atomic<bool>* InterruptFlag() { return &interrupted; }

std::string HumanSize(uint64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

Progress::Progress(std::string label, uint64_t total, uint64_t threshold)
    : label_(std::move(label)), total_(total), enabled_(total >= threshold && IsTerminal(stderr)) {}

Progress::~Progress() { Finish(); }

void Progress::Label(std::string label) {
  label_ = std::move(label);
  Draw(false);
}

void Progress::Update(uint64_t done) {
  done_ = done;
  Draw(false);
}

void Progress::Draw(bool force) {
  if (!enabled_) return;
  const uint64_t now = NowMs();
  if (!force && drawn_ && now - lastDrawMs_ < 100) return;
  lastDrawMs_ = now;
  drawn_ = true;
  // In floating point: done_ * 100 wraps for the sizes a damaged archive may declare.
  const int percent =
      total_ ? static_cast<int>(std::min(100.0, static_cast<double>(done_) * 100.0 / static_cast<double>(total_))) : 0;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  std::string label = label_;
  if (label.size() > 40) label = "..." + label.substr(label.size() - 37);
  // Without the "erase line" escape (an old Windows console) the line is
  // padded to the longest one drawn.
  static const bool escapes = platform::TerminalEscapes();
  char line[160];
  const int n = std::snprintf(line, sizeof line, "[%s] %3d%% %s / %s %s", bar.c_str(), percent,
                              HumanSize(done_).c_str(), HumanSize(total_).c_str(), label.c_str());
  if (escapes) {
    std::fprintf(stderr, "\r\033[K%s", line);
  } else {
    const int width = std::max(n, drawnWidth_);
    drawnWidth_ = width;
    std::fprintf(stderr, "\r%-*s", width, line);
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (!enabled_ || !drawn_) return;
  done_ = total_;
  Draw(true);
  std::fputc('\n', stderr);
  drawn_ = false;
  enabled_ = false;
}

}  // namespace quarn::cli
