// Helpers shared by the test programs: temporary folders, whole-file I/O,
// running peer tools, seeded test data.
//
// The same interface on Linux and Windows, except InChild (no fork on
// Windows). On Windows narrow names given to these helpers are UTF-8 (a
// std::filesystem::path made from a std::string there reads it in the ANSI
// code page, so build paths with TempDir's operator/ or U8Path), commands run
// through cmd.exe, and HaveProgram is false: the peer programs the tests
// compare against are Linux programs.
#pragma once

#include <gtest/gtest.h>
#include <kiv/string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <functional>

#if defined(_WIN32)
#include <regex>
#else
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quarn::test {

namespace fs = std::filesystem;

// A path from a UTF-8 name (on Linux the bytes as they are).
inline fs::path U8Path(const std::string& name) {
#if defined(_WIN32)
  return fs::path(KivPlatform::ToWide(name));
#else
  return fs::path(name);
#endif
}

// The wide form of a path that the library takes (std::filesystem's own
// conversion on Linux depends on the locale and refuses non-ASCII names in
// the C locale; on Windows the path is wide already).
inline std::wstring Wide(const fs::path& p) {
#if defined(_WIN32)
  return p.wstring();
#else
  return KivPlatform::ToWide(p.string());
#endif
}

// A path as UTF-8 (for messages and commands).
inline std::string Utf8(const fs::path& p) {
#if defined(_WIN32)
  return KivPlatform::ToNarrow(p.wstring());
#else
  return p.string();
#endif
}

// A path as UTF-8 with '/' between names (on Linux as it is).
inline std::string GenericUtf8(const fs::path& p) {
#if defined(_WIN32)
  return KivPlatform::ToNarrow(p.generic_wstring());
#else
  return p.string();
#endif
}

// A fresh folder under the system temporary folder, removed with its content.
class TempDir {
 public:
  TempDir() {
#if defined(_WIN32)
    std::random_device seed;
    std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "quarn-test-%012llx",
                    static_cast<unsigned long long>(rng() & 0xffffffffffffull));
      const fs::path candidate = fs::temp_directory_path() / name;
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
    std::string tmpl = (fs::temp_directory_path() / "quarn-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // name is UTF-8 and may hold '/'.
  fs::path operator/(const std::string& name) const { return path_ / U8Path(name); }
  // The wide form the library takes (see Wide).
  std::wstring wide(const std::string& name = "") const { return Wide(name.empty() ? path_ : *this / name); }

 private:
  fs::path path_;
};

inline std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& p, const void* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  ASSERT_TRUE(out.good()) << "cannot write " << p;
}
inline void WriteFile(const fs::path& p, const std::vector<uint8_t>& data) {
  WriteFile(p, data.data(), data.size());
}
inline void WriteFile(const fs::path& p, const std::string& data) {
  WriteFile(p, data.data(), data.size());
}

#if defined(_WIN32)
// Runs a command (UTF-8) through cmd.exe; returns its exit status, -1 when it
// could not be started. Its standard output is read as bytes.
inline int Run(const std::string& command, std::string* output = nullptr) {
  fflush(nullptr);
  FILE* p = _wpopen(KivPlatform::ToWide(command).c_str(), L"rb");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = _pclose(p);
  if (output) *output = out;
  return status;
}

// False: the peer programs are Linux programs, which a Windows test cannot run.
inline bool HaveProgram(const std::string&) { return false; }

// Quotes a path for cmd.exe (a Windows name cannot hold '"'), in UTF-8.
inline std::string Quote(const fs::path& p) {
  std::string quoted = "\"";
  quoted += Utf8(p);
  quoted += '"';
  return quoted;
}
#else
// Runs a shell command; returns its exit status (-1 if it did not exit).
inline int Run(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when a program is on PATH.
inline bool HaveProgram(const std::string& name) {
  return Run("command -v " + name + " >/dev/null 2>&1") == 0;
}

// Quotes a path for the shell.
inline std::string Quote(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) {
    if (c == '\'')
      s += "'\\''";
    else
      s += c;
  }
  return s + "'";
}
#endif

// Seeded data: "text" is word-like and compresses well, random does not.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline std::vector<uint8_t> TextBytes(size_t n, uint32_t seed = 1) {
  static const char* words[] = {"the ",    "quick ",   "brown ", "fox ",      "jumps ",
                                "over ",   "lazy ",    "dog ",   "compress ", "archive ",
                                "stream ", "deflate ", "\n",     "entry ",    "data, "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(n + 16);
  while (v.size() < n) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    v.insert(v.end(), w, w + std::char_traits<char>::length(w));
  }
  v.resize(n);
  return v;
}

#if !defined(_WIN32)
// Runs body in a child process, as an unprivileged user when this one is
// root (so that permissions apply); the child's exit status is the result,
// and what it prints on standard error says why. POSIX only: the tests that
// use it set limits, modes or owners that Windows does not have.
inline int InChild(const std::function<int()>& body, bool unprivileged) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
#endif

#define CHILD_CHECK(cond)                                               \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      return 1;                                                         \
    }                                                                   \
  } while (0)

// Whether all of text matches pattern, a POSIX extended regular expression.
// (std::regex draws false maybe-uninitialized warnings from GCC 12 in the
// sanitizer builds, which are Linux builds; Windows has no <regex.h>.)
inline bool FullMatch(const std::string& text, const std::string& pattern) {
#if defined(_WIN32)
  try {
    return std::regex_match(text, std::regex(pattern, std::regex::extended | std::regex::nosubs));
  } catch (const std::regex_error&) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
#else
  regex_t re;
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
  const bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return matched;
#endif
}

// Every path below root (relative, sorted, UTF-8 with '/' between names),
// links not followed; folders end in '/' and links read "name -> target".
inline std::set<std::string> PathsBelow(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = GenericUtf8(it->path().lexically_relative(root));
    if (it->is_symlink())
      out.insert(rel + " -> " + GenericUtf8(fs::read_symlink(it->path())));
    else if (it->is_directory())
      out.insert(rel + "/");
    else
      out.insert(rel);
  }
  return out;
}

}  // namespace quarn::test
