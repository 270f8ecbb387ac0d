// A folder that extraction writes below, and nothing else.
//
// Every entry's path is resolved from an open descriptor of the target
// folder, never as a path string: a symbolic link already in the folder can
// neither lead a file outside it (link -> ../outside with an entry
// link/pwn.txt) nor be written through (readme.txt -> ../victim.txt with an
// entry readme.txt).
//
// Folders on an entry's way are resolved with openat2(RESOLVE_BENEATH), so a
// link there is followed only while it stays below the target folder; where
// the kernel has no openat2 (or a sandbox refuses it), each folder is opened
// with O_NOFOLLOW and any link on the way is refused. Files and links are
// made in the folder that holds them, without following a final link.
//
// On Windows (fs_at.h) every folder is opened one step at a time relative to
// the handle of the one before it, and a reparse point on the way (a
// symbolic link, a junction, a mount point) is refused as leading out.
#pragma once

#include "zip/fs_at.h"

#include <string>
#include <string_view>
#include <vector>

class TargetFolder {
 public:
  // How resolving a folder went.
  enum class Result {
    Ok,
    Escapes,  // a symbolic link on the way leads outside the target folder
    Failed,   // missing (and not to be made), a file in the way, or the file
              // system refused (errno tells)
  };

  // path is the caller's folder, followed as given; it is made (with its
  // parents) on first use when create is set.
  TargetFolder(std::wstring path, bool create) : path_(std::move(path)), create_(create) {}
  ~TargetFolder();
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;

  // The folder that segments name below the target (no empty, "." or ".."
  // segment; none for the target itself), made with any missing folder on
  // the way when make is set. strict refuses any link on the way (Escapes),
  // even one that stays inside. The handle (opened O_PATH on POSIX) stays
  // owned by this object and valid until the next call; zipfs::kNone on
  // failure.
  zipfs::Handle Resolve(const std::vector<std::string_view>& segments, bool make, Result& result,
                        bool strict = false);

  // The target folder's own handle (opened, and made, on first use);
  // zipfs::kNone when it cannot be.
  zipfs::Handle Root();

  // Drops the folder kept from the last Resolve, so that the next one looks
  // it up again.
  void Forget();

  // True when openat2(RESOLVE_BENEATH) is used on this system (never on
  // Windows).
  static bool Beneath();
  // Makes Beneath() false from now on, as on a kernel without openat2 (for
  // the tests of that way).
  static void UseStepwise();

 private:
  // Opens relative (below the root) as a folder: beneath the root when the
  // kernel can, else one step from parent that follows no link. kNone with
  // errno.
  zipfs::Handle OpenBelow(zipfs::Handle parent, std::string_view segment, const std::string& relative,
                          bool strict) const;

  std::wstring path_;
  bool create_;
  zipfs::Handle root_ = zipfs::kNone;
  bool rootTried_ = false;
  std::string cachedPath_;  // relative path of cached_
  bool cachedStrict_ = false;
  zipfs::Handle cached_ = zipfs::kNone;  // the last folder resolved (not the root)
};

// An entry name split at '/' into its folder segments and its last one,
// leaving out empty and "." segments: "a/./b//c" gives {"a", "b"} and "c";
// "a/b/" gives {"a", "b"} and "". The views point into name.
void SplitEntryPath(std::string_view name, std::vector<std::string_view>& folders, std::string_view& leaf);

