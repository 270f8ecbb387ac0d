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
#pragma once

#include <sys/stat.h>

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
  TargetFolder(std::string path, bool create) : path_(std::move(path)), create_(create) {}
  ~TargetFolder();
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;

  // The folder that segments name below the target (no empty, "." or ".."
  // segment; none for the target itself), made with any missing folder on
  // the way when make is set. strict refuses any link on the way (Escapes),
  // even one that stays inside. The descriptor (opened O_PATH) stays owned
  // by this object and valid until the next call; -1 on failure.
  int Resolve(const std::vector<std::string_view>& segments, bool make, Result& result, bool strict = false);

  // The target folder's own descriptor (opened, and made, on first use); -1
  // when it cannot be.
  int Root();

  // Drops the folder kept from the last Resolve, so that the next one looks
  // it up again.
  void Forget();

  // True when openat2(RESOLVE_BENEATH) is used on this system.
  static bool Beneath();
  // Makes Beneath() false from now on, as on a kernel without openat2 (for
  // the tests of that way).
  static void UseStepwise();

 private:
  // Opens relative (below the root) as a folder: beneath the root when the
  // kernel can, else one O_NOFOLLOW step from parent. -1 with errno.
  int OpenBelow(int parent, std::string_view segment, const std::string& relative, bool strict) const;

  std::string path_;
  bool create_;
  int root_ = -1;
  bool rootTried_ = false;
  std::string cachedPath_;  // relative path of cached_
  bool cachedStrict_ = false;
  int cached_ = -1;         // the last folder resolved (not the root)
};

// An entry name split at '/' into its folder segments and its last one,
// leaving out empty and "." segments: "a/./b//c" gives {"a", "b"} and "c";
// "a/b/" gives {"a", "b"} and "". The views point into name.
void SplitEntryPath(std::string_view name, std::vector<std::string_view>& folders, std::string_view& leaf);

// A new file, named uniquely, in folder fd: where a replacement is written
// before it is renamed over the old one. The descriptor, or -1.
int CreateSiblingAt(int folder, std::string& name, mode_t mode = 0666);
