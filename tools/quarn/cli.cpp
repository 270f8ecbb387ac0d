#include "cli.h"

#include <kiv/string.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cinttypes>
#include <charconv>

namespace quarn::cli {
namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

bool Matches(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// "-kf" stands for "-k -f", as with getopt: a single dash and two or more
// letters or digits.
bool IsGroup(std::string_view word) {
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return false;
  return std::all_of(word.begin() + 1, word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The letter of a one-letter option name ("-k"), or 0.
char ShortLetter(std::string_view name) { return name.size() == 2 && name[0] == '-' && name[1] != '-' ? name[1] : 0; }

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

bool Args::Flag(std::initializer_list<std::string_view> names) {
  bool found = false;
  for (auto it = args_.begin(); it != args_.end();) {
    if (*it == "--") break;
    if (Matches(*it, names)) {
      it = args_.erase(it);
      found = true;
      continue;
    }
    if (IsGroup(*it)) {
      // Letters of this flag leave the group; what is left stays for the
      // other flags to take.
      std::string& group = *it;
      for (std::string_view name : names)
        if (const char letter = ShortLetter(name)) {
          const size_t before = group.size();
          group.erase(std::remove(group.begin() + 1, group.end(), letter), group.end());
          found = found || group.size() != before;
        }
      if (group.size() == 1) {
        it = args_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return found;
}

bool Args::Option(std::initializer_list<std::string_view> names, std::string& value) {
  auto values = Options(names);
  if (values.empty()) return false;
  value = values.back();
  return true;
}

std::vector<std::string> Args::Options(std::initializer_list<std::string_view> names) {
  std::vector<std::string> values;
  for (auto it = args_.begin(); it != args_.end();) {
    if (*it == "--") break;
    const std::string& word = *it;
    const size_t eq = word.find('=');
    if (word.rfind("--", 0) == 0 && eq != std::string::npos && Matches(std::string_view(word).substr(0, eq), names)) {
      values.push_back(word.substr(eq + 1));
      it = args_.erase(it);
    } else if (IsGroup(word) && std::any_of(names.begin(), names.end(), [&](std::string_view name) {
                 return ShortLetter(name) == word.back();
               })) {
      // "-kd DIR": the option that takes a value ends the group.
      if (it + 1 == args_.end()) {
        error_ = std::string("option -") + word.back() + " needs a value";
        it->pop_back();
        ++it;
      } else {
        values.push_back(*(it + 1));
        it->pop_back();
        it = args_.erase(it + 1);
      }
    } else if (Matches(word, names)) {
      if (it + 1 == args_.end()) {
        error_ = "option " + word + " needs a value";
        it = args_.erase(it);
      } else {
        values.push_back(*(it + 1));
        it = args_.erase(it, it + 2);
      }
    } else {
      ++it;
    }
  }
  return values;
}

bool Args::HelpWanted() { return Flag({"-h", "--help"}); }

bool Args::Subcommand(std::string& word) {
  if (args_.empty() || args_.front().empty() || args_.front()[0] == '-') return false;
  word = args_.front();
  args_.erase(args_.begin());
  command_ += " " + word;
  return true;
}

bool Args::Positionals(std::vector<std::string>& out, size_t min, size_t max) {
  out.clear();
  bool literal = false;
  for (const auto& word : args_) {
    if (!literal && word == "--") {
      literal = true;
      continue;
    }
    if (!literal && word.size() > 1 && word[0] == '-') {
      if (error_.empty()) error_ = "unknown option " + word;
      return false;
    }
    out.push_back(word);
  }
  if (!error_.empty()) return false;
  if (out.size() < min) {
    error_ = "missing argument";
    return false;
  }
  if (out.size() > max) {
    error_ = "too many arguments";
    return false;
  }
  return true;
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

bool IsTerminal(FILE* f) { return ::isatty(::fileno(f)) == 1; }

namespace {
volatile std::sig_atomic_t interrupted = 0;
extern "C" void NoteInterrupt(int) { interrupted = 1; }
}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool Interrupted() { return interrupted != 0; }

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
  std::fprintf(stderr, "\r\033[K[%s] %3d%% %s / %s %s", bar.c_str(), percent, HumanSize(done_).c_str(),
               HumanSize(total_).c_str(), label.c_str());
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
