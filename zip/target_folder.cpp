// Resolving entry paths below a target folder's handle.
#include "zip/target_folder.h"

#include <cerrno>

void TargetFolder::UseStepwise() { zipfs::DisableOpenBeneath(); }

bool TargetFolder::Beneath() { return zipfs::CanOpenBeneath(); }

TargetFolder::~TargetFolder() {
  if (zipfs::Valid(cached_)) zipfs::Close(cached_);
  if (zipfs::Valid(root_)) zipfs::Close(root_);
}

// Resetting cached_ after closing matters: the destructor and the next Resolve close whatever
// handle is still held here.
void TargetFolder::Forget() {
  if (zipfs::Valid(cached_)) zipfs::Close(cached_);
  cached_ = zipfs::kNone;
  cachedPath_.clear();
}

zipfs::Handle TargetFolder::Root() {
  // The root is opened at most once. A failed attempt is remembered too, so later calls return the
  // same invalid handle without trying again.
  if (rootTried_) return root_;
  rootTried_ = true;
  root_ = zipfs::OpenRootFolder(path_.c_str(), create_);
  return root_;
}

zipfs::Handle TargetFolder::OpenBelow(zipfs::Handle parent, std::string_view segment, const std::string& relative,
                                      bool strict) const {
  // This branch ignores parent and segment and resolves the whole prefix from root_, so for a/b
  // the second step opens "a/b". The other branch opens just "b" inside parent.
  if (Beneath() && !strict) return zipfs::OpenBeneath(root_, relative.c_str(), false);
  return zipfs::OpenFolderAt(parent, std::string(segment));
}

// The returned handle stays owned by this object: callers must not close it, and a later Resolve
// of another path closes it through Forget.
zipfs::Handle TargetFolder::Resolve(const std::vector<std::string_view>& segments, bool make, Result& result,
                                    bool strict) {
  result = Result::Failed;
  if (!zipfs::Valid(Root())) return zipfs::kNone;
  if (segments.empty()) {
    result = Result::Ok;
    return root_;
  }
  std::string relative;
  for (std::string_view s : segments) {
    if (!relative.empty()) relative += '/';
    relative.append(s.data(), s.size());
  }
  // Strictness is part of the cache key because the two modes can open the same path by different
  // calls.
  if (zipfs::Valid(cached_) && relative == cachedPath_ && strict == cachedStrict_) {
    result = Result::Ok;
    return cached_;
  }
  Forget();

  // Most folders exist already (the previous entry's neighbours): one
  // lookup for the whole path first.
  zipfs::Handle fd = Beneath() && !strict ? zipfs::OpenBeneath(root_, relative.c_str(), false) : zipfs::kNone;
  if (!zipfs::Valid(fd)) {
    // Step by step, making what is missing: each folder is made inside the
    // one resolved before it, never through a path string.
    zipfs::Handle parent = root_;
    std::string prefix;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (!prefix.empty()) prefix += '/';
      prefix.append(segments[i].data(), segments[i].size());
      zipfs::Handle next = OpenBelow(parent, segments[i], prefix, strict);
      if (!zipfs::Valid(next) && errno == ENOENT && make) {
        const std::string name(segments[i]);
        // EEXIST counts as success, since something else may have made the folder after the failed
        // open.
        if (zipfs::MakeFolderAt(parent, name) || errno == EEXIST) next = OpenBelow(parent, segments[i], prefix, strict);
      }
      if (!zipfs::Valid(next)) {
        // Saved because KindAt and Close may overwrite errno, which is restored for the caller.
        const int error = errno;
        if (error == EXDEV || error == ELOOP) {
          result = Result::Escapes;
        } else if (error == ENOTDIR && (strict || !Beneath())) {
          // Without openat2 a link is never followed: one on the way is
          // refused as leading out.
          if (zipfs::KindAt(parent, std::string(segments[i])) == zipfs::Kind::Link) result = Result::Escapes;
        }
        if (parent != root_) zipfs::Close(parent);
        errno = error;
        return zipfs::kNone;
      }
      if (parent != root_) zipfs::Close(parent);
      parent = next;
    }
    // With at least one segment, parent is no longer root_ here, so cached_ and root_ are closed
    // separately.
    fd = parent;
  }
  cached_ = fd;
  cachedPath_ = std::move(relative);
  cachedStrict_ = strict;
  result = Result::Ok;
  return fd;
}

// "a//./b/c.txt" gives folders a and b and leaf c.txt; "a/" gives an empty leaf. The views point
// into name's characters, which must outlive them.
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
