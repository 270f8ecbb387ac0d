// Resolving entry paths below a target folder's descriptor.
#include "zip/target_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

int OpenBeneath(int root, const char* relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced the lookup; it is only asked again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
  return -1;
}

// Makes path and its parents as folders (mode 0777 less the umask), as the
// caller named them.
void MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0777);
  ::mkdir(path.c_str(), 0777);
}

}  // namespace

namespace {
// Whether openat2(RESOLVE_BENEATH) works here. 1: it does, 0: not, -1: not
// asked yet.
std::atomic<int> beneathState{-1};
}  // namespace

void TargetFolder::UseStepwise() { beneathState.store(0); }

bool TargetFolder::Beneath() {
  std::atomic<int>& state = beneathState;
  int known = state.load(std::memory_order_relaxed);
  if (known < 0) {
    const int fd = OpenBeneath(AT_FDCWD, ".");
    known = fd >= 0 ? 1 : 0;
    if (fd >= 0) ::close(fd);
    state.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

TargetFolder::~TargetFolder() {
  if (cached_ >= 0) ::close(cached_);
  if (root_ >= 0) ::close(root_);
}

void TargetFolder::Forget() {
  if (cached_ >= 0) ::close(cached_);
  cached_ = -1;
  cachedPath_.clear();
}

int TargetFolder::Root() {
  if (rootTried_) return root_;
  rootTried_ = true;
  const std::string path = path_.empty() ? std::string(".") : path_;
  root_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_ < 0 && errno == ENOENT && create_) {
    MakeFolders(path);
    root_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return root_;
}

int TargetFolder::OpenBelow(int parent, std::string_view segment, const std::string& relative, bool strict) const {
  if (Beneath() && !strict) return OpenBeneath(root_, relative.c_str());
  const std::string name(segment);
  return ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int TargetFolder::Resolve(const std::vector<std::string_view>& segments, bool make, Result& result, bool strict) {
  result = Result::Failed;
  if (Root() < 0) return -1;
  if (segments.empty()) {
    result = Result::Ok;
    return root_;
  }
  std::string relative;
  for (std::string_view s : segments) {
    if (!relative.empty()) relative += '/';
    relative.append(s.data(), s.size());
  }
  if (cached_ >= 0 && relative == cachedPath_ && strict == cachedStrict_) {
    result = Result::Ok;
    return cached_;
  }
  if (cached_ >= 0) ::close(cached_);
  cached_ = -1;
  cachedPath_.clear();

  // Most folders exist already (the previous entry's neighbours): one
  // lookup for the whole path first.
  int fd = Beneath() && !strict ? OpenBeneath(root_, relative.c_str()) : -1;
  if (fd < 0) {
    // Step by step, making what is missing: each folder is made inside the
    // one resolved before it, never through a path string.
    int parent = root_;
    std::string prefix;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (!prefix.empty()) prefix += '/';
      prefix.append(segments[i].data(), segments[i].size());
      int next = OpenBelow(parent, segments[i], prefix, strict);
      if (next < 0 && errno == ENOENT && make) {
        const std::string name(segments[i]);
        if (::mkdirat(parent, name.c_str(), 0777) == 0 || errno == EEXIST) next = OpenBelow(parent, segments[i], prefix, strict);
      }
      if (next < 0) {
        const int error = errno;
        if (error == EXDEV || error == ELOOP) {
          result = Result::Escapes;
        } else if (error == ENOTDIR && (strict || !Beneath())) {
          // Without openat2 a link is never followed: one on the way is
          // refused as leading out.
          struct stat st {};
          const std::string name(segments[i]);
          if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            result = Result::Escapes;
        }
        if (parent != root_) ::close(parent);
        errno = error;
        return -1;
      }
      if (parent != root_) ::close(parent);
      parent = next;
    }
    fd = parent;
  }
  cached_ = fd;
  cachedPath_ = std::move(relative);
  cachedStrict_ = strict;
  result = Result::Ok;
  return fd;
}

void SplitEntryPath(std::string_view name, std::vector<std::string_view>& folders, std::string_view& leaf) {
  folders.clear();
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    if (end == std::string_view::npos) break;
    const std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") folders.push_back(segment);
    start = end + 1;
  }
  leaf = name.substr(start);
  if (leaf == ".") leaf = {};
}

int CreateSiblingAt(int folder, std::string& name, mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t seed = static_cast<uint64_t>(::getpid()) << 32 ^
                        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t n = seed + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, ".quarn-%016llx.tmp", static_cast<unsigned long long>(n));
    name = buffer;
    const int fd = ::openat(folder, buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}
