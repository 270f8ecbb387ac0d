// quarn zip create|add|delete|copy: archives made and changed from the shell.
//
// Whatever happens, a command either does all it was asked or leaves the
// user's files as they were: a new archive is written as a temporary file
// beside its place and renamed there only once it is complete (and, when it
// replaces a file, on disk); changes to an existing archive are dropped with
// ZipFile::Discard when anything goes wrong before they are saved, and a
// save that fails leaves the archive as it was.
#include "zip_write.h"

#include "platform.h"
#include "zip_text.h"

#include <quarn/zipfile.h>

#include <kiv/regex.h>
#include <kiv/stream.h>
#include <kiv/string.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarn::cli {
namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

uint64_t ToFileTime(const platform::Time& ts) {
  if (ts.seconds < 0) return 0;  // before 1970: the library takes the current time
  return kUnixEpochAsFileTime + static_cast<uint64_t>(ts.seconds) * 10000000ull +
         static_cast<uint64_t>(ts.nanoseconds) / 100;
}

// The Unix file types of the entries made (st_mode's S_IFREG and S_IFDIR).
constexpr uint32_t kUnixFile = 0100000, kUnixFolder = 0040000;

using platform::FileInfo;
using platform::Kind;

// --- options shared by create and add -----------------------------------

struct AddOptions {
  int level = 6;
  unsigned threads = 0;  // 0: the cores the process may run on
  bool zlib = false;     // files deflated in one piece get zlib's own bytes
  bool quiet = false;
  bool verbose = false;
  std::vector<std::wstring> leaveOut;  // lower-cased entry names; "name/" for a folder and all below it
};

// The lower-cased form of a name, as the archive's lookups compare names.
void FoldInto(std::wstring& out, KivStringViewT<wchar_t> name) {
  out.assign(name.data(), name.size());
  for (wchar_t& c : out) c = KivPlatform::detail::Lower(c);
}

std::wstring Folded(KivStringViewT<wchar_t> name) {
  std::wstring out;
  FoldInto(out, name);
  return out;
}

// The options of create and add, declared on app (which writes into this
// object while it parses); Take turns what was given into an AddOptions.
class AddOptionsLine {
 public:
  explicit AddOptionsLine(CLI::App& app) {
    AddFlag(app, "-q,--quiet", quiet_);
    AddFlag(app, "-v,--verbose", verbose_);
    AddFlag(app, "--zlib", zlib_);
    for (int i = 0; i <= 9; ++i) digits_[i] = AddFlag(app, "-" + std::to_string(i));
    store_ = AddFlag(app, "--store");
    level_ = AddOption(app, "--level", levelText_);
    AddRepeatable(app, "--leave-out,-x", leaveOut_);
    threads_ = AddOption(app, "-j,--threads", threadsText_);
  }

  // The level: of -0 .. -9, --store and --level N, the one given last.
  // False, with the usage error given in status, on a bad level.
  bool Take(const Args& args, const CLI::App& app, AddOptions& options, int& status) const {
    options.quiet = quiet_;
    options.verbose = verbose_;
    options.zlib = zlib_;
    constexpr int kNone = -2, kLevelOption = -1;
    std::vector<std::pair<const CLI::Option*, int>> levels = {{store_, 0}, {level_, kLevelOption}};
    for (int i = 0; i <= 9; ++i) levels.emplace_back(digits_[i], i);
    const int given = LastGiven(app, levels, kNone);
    if (given >= 0) options.level = given;
    if (given == kLevelOption) {
      int64_t n = 0;
      if (!ParseInt(levelText_, 0, 9, n)) {
        status = UsageError(args, "--level takes 0 (stored) to 9, not '" + levelText_ + "'");
        return false;
      }
      options.level = static_cast<int>(n);
    }
    if (threads_->count() > 0) {
      int64_t n = 0;
      if (!ParseInt(threadsText_, 1, 4096, n)) {
        status = UsageError(args, "-j takes a number of threads (1 to 4096), not '" + threadsText_ + "'");
        return false;
      }
      options.threads = static_cast<unsigned>(n);
    }
    for (const std::string& name : leaveOut_) options.leaveOut.push_back(Folded(Wide(name)));
    return true;
  }

 private:
  bool quiet_ = false, verbose_ = false, zlib_ = false;
  CLI::Option* digits_[10] = {};
  CLI::Option* store_ = nullptr;
  CLI::Option* level_ = nullptr;
  std::string levelText_;
  CLI::Option* threads_ = nullptr;
  std::string threadsText_;
  std::vector<std::string> leaveOut_;
};

// --- the files to add ----------------------------------------------------

// What an entry is made from: the path and the few fields of its stat that
// the entry records (a walk may list a million of these).
struct Source {
  Source(std::string p, std::wstring n, const FileInfo& st)
      : path(std::move(p)), name(std::move(n)), modified(st.modified), accessed(st.accessed), size(st.size), mode(st.mode) {}
  std::string path;   // as it is opened
  std::wstring name;  // the entry name; ends in '/' for a folder
  platform::Time modified;
  platform::Time accessed;
  uint64_t size;  // when the walk saw it
  unsigned mode;  // permission bits
};

// The entry name of a path, as zip -r makes it: relative, '/' separated,
// with no empty, "." or ".." segments (a ".." takes the segment before it
// away, and is dropped at the start). On Windows '\\' separates too, and a
// drive ("C:") is dropped.
std::string EntryNameOf(std::string path) {
#if defined(_WIN32)
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);
#endif
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string name;
  for (const std::string& p : parts) {
    if (!name.empty()) name += '/';
    name += p;
  }
  return name;
}

// Walks the paths given on the command line into the list of entries to
// make: folders first, then what is in them, sorted by name. Symbolic
// links are followed (a linked file goes in with its contents), except into
// a folder that is already being walked. Anything that cannot be read is a
// failure of the whole command; what is not a file or folder (a pipe, a
// device, a dangling link) is passed over with a note.
class Walker {
 public:
  Walker(const Args& args, const AddOptions& options) : args_(args), options_(options) {}

  // Files never to add: the archive itself and its temporary file.
  void Skip(const FileInfo& st) {
    if (st.idKnown) skip_.push_back({st.id, st.size});
  }

  bool Add(const std::string& path) {
    FileInfo st;
    int error = 0;
    if (!platform::Inspect(path, true, st, error) || st.kind == Kind::Missing) {
      Fail(args_, path + ": " + platform::ErrorText(error));
      return false;
    }
    const std::string name = EntryNameOf(path);
    if (st.kind != Kind::Folder && st.kind != Kind::File) {
      Fail(args_, path + ": not a file or a folder");
      return false;
    }
    std::vector<platform::FileId> ancestors;
    return Visit(path, name, st, ancestors);
  }

  std::vector<Source>& Sources() { return sources_; }
  uint64_t TotalBytes() const { return totalBytes_; }

  // Names that differ only in case would replace each other in the archive,
  // whose names ignore case: refused, naming each pair. Exact repeats (the
  // same file given twice) are dropped.
  bool CheckNames() {
    // (hash of the lower-cased name, position), sorted: names that fold
    // alike end up side by side, and only those are compared.
    const size_t n = sources_.size();
    std::vector<std::pair<uint64_t, size_t>> keys(n);
    for (size_t i = 0; i < n; ++i) {
      uint64_t h = 0xCBF29CE484222325ull;
      for (const wchar_t c : sources_[i].name) h = (h ^ static_cast<uint32_t>(KivPlatform::detail::Lower(c))) * 0x100000001B3ull;
      keys[i] = {h, i};
    }
    std::sort(keys.begin(), keys.end());
    std::vector<bool> repeated(n, false);
    bool ok = true;
    for (size_t run = 0; run < n;) {
      size_t end = run + 1;
      while (end < n && keys[end].first == keys[run].first) ++end;
      for (size_t j = run + 1; j < end; ++j) {
        const Source& later = sources_[keys[j].second];
        for (size_t i = run; i < j; ++i) {
          const Source& first = sources_[keys[i].second];
          if (repeated[keys[i].second] ||
              KivStringT<wchar_t>::CompareViews(first.name, later.name, KivPlatform::IgnoreCase) != 0)
            continue;
          repeated[keys[j].second] = true;
          if (first.name != later.name) {
            std::string message = "'";
            message.append(DisplayName(first.name)).append("' and '").append(DisplayName(later.name));
            message.append("' differ only in case, and archive names ignore case (--leave-out one of them)");
            Fail(args_, message);
            ok = false;
          }
          break;
        }
      }
      run = end;
    }
    // The same file given twice goes in once, where it came first.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (repeated[i]) continue;
      if (kept != i) sources_[kept] = std::move(sources_[i]);
      ++kept;
    }
    sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(kept), sources_.end());
    return ok;
  }

 private:
  bool LeftOut(const std::wstring& name) const {
    if (options_.leaveOut.empty()) return false;
    const std::wstring folded = Folded(name);
    for (const std::wstring& l : options_.leaveOut) {
      if (folded == l) return true;
      if (!l.empty() && l.back() == L'/' && folded.compare(0, l.size(), l) == 0) return true;
      if (!folded.empty() && folded.back() == L'/' && folded.compare(0, folded.size() - 1, l) == 0 &&
          l.size() == folded.size() - 1)
        return true;
    }
    return false;
  }

  bool Skipped(const std::string& path, const FileInfo& st) const {
    for (const auto& [id, size] : skip_) {
      if (st.idKnown) {
        if (st.id == id) return true;
        continue;
      }
      // A folder listing on Windows leaves plain files' ids out: looked up
      // only for a file that has the size of one to skip.
      platform::FileId found;
      if (st.size == size && platform::FileIdOf(path, found) && found == id) return true;
    }
    return false;
  }

  bool Visit(const std::string& path, const std::string& name, const FileInfo& st,
             std::vector<platform::FileId>& ancestors) {
    if (st.kind == Kind::File) {
      const std::wstring wide = Wide(name);
      if (Skipped(path, st) || LeftOut(wide)) return true;
      sources_.emplace_back(path, wide, st);
      totalBytes_ += st.size;
      return true;
    }
    // A folder.
    for (const platform::FileId& id : ancestors) {
      if (st.idKnown && st.id == id) {
        Note(args_, path + ": a symbolic link back into a folder being added; not followed");
        return true;
      }
    }
    if (!name.empty()) {
      const std::wstring wide = Wide(name + "/");
      if (LeftOut(wide)) return true;
      sources_.emplace_back(path, wide, st);
    }
    // The folder's names and what they are (links followed); then walked in
    // name order.
    std::vector<platform::Child> children;
    const std::string prefix =
        path.empty() || std::strchr(platform::kSeparators, path.back()) ? path : path + "/";
    std::string failed;
    int error = 0;
    const bool listed = platform::ListFolder(path, true, children, failed, error);
    size_t kept = 0;
    for (platform::Child& c : children) {
      if (c.info.kind == Kind::Missing) {
        Note(args_, prefix + c.name + ": a symbolic link to nothing; passed over");
      } else if (c.info.kind != Kind::File && c.info.kind != Kind::Folder) {
        Note(args_, prefix + c.name + ": not a file or a folder; passed over");
      } else {
        if (&children[kept] != &c) children[kept] = std::move(c);
        ++kept;
      }
    }
    children.resize(kept);
    if (!listed) {
      if (failed.empty())
        Fail(args_, path + ": cannot read the folder: " + platform::ErrorText(error));
      else
        Fail(args_, prefix + failed + ": " + platform::ErrorText(error));
      return false;
    }
    std::sort(children.begin(), children.end(),
              [](const platform::Child& a, const platform::Child& b) { return a.name < b.name; });
    ancestors.push_back(st.id);
    for (const auto& [child, cs] : children) {
      if (Interrupted()) {
        Fail(args_, "interrupted; nothing was changed");
        return false;
      }
      const std::string childName = name.empty() ? child : name + "/" + child;
      if (!Visit(prefix + child, childName, cs, ancestors)) return false;
    }
    ancestors.pop_back();
    return true;
  }

  const Args& args_;
  const AddOptions& options_;
  std::vector<std::pair<platform::FileId, uint64_t>> skip_;  // id and size
  std::vector<Source> sources_;
  uint64_t totalBytes_ = 0;
};

// --- writing entries ------------------------------------------------------

struct AddCounts {
  size_t added = 0;
  size_t replaced = 0;
  uint64_t bytes = 0;
};

// Writes every source into the archive as an entry with its file's times and
// mode. False (with a message) at the first one that fails; what was added
// is then for the caller to drop.
//
// A new folder entry replaces every entry below it, so one is made only
// where the archive has nothing at or below that folder: adding a folder to
// an archive keeps the entries under it that are not on disk any more, as
// adding the files one by one would.
bool WriteEntries(const Args& args, ZipFile& zip, std::vector<Source>& sources, const AddOptions& options,
                  uint64_t totalBytes, AddCounts& counts) {
  const bool empty = zip.IsCreated() && !zip.IsModified();  // nothing there to replace
  // One pass over the archive's entries tells which sources replace an
  // entry and which folders hold entries already (lookups by name would
  // build the archive's whole name index for a single added file).
  std::unordered_set<std::wstring> occupied;  // lower-cased folder names with entries at or below them
  std::unordered_set<std::wstring> present;   // lower-cased names of sources that the archive holds
  if (!empty) {
    bool anyFolder = false;
    std::unordered_set<std::wstring> wanted;
    for (const Source& s : sources) {
      anyFolder = anyFolder || (!s.name.empty() && s.name.back() == L'/');
      wanted.insert(Folded(s.name));
    }
    std::wstring folded;
    zip.ForEachEntry(nullptr, [&](const ZipEntryView& e) {
      FoldInto(folded, e.name);
      if (wanted.count(folded)) present.insert(folded);
      if (!anyFolder) return;
      for (size_t slash = folded.find(L'/'); slash != std::wstring::npos; slash = folded.find(L'/', slash + 1))
        occupied.insert(folded.substr(0, slash + 1));
    });
  }
  // The entries to make, in order; sources[from[k]] is the file of list[k].
  std::vector<ZipNewFile> list;
  std::vector<size_t> from;
  std::vector<bool> replaces;
  list.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    const bool folder = !s.name.empty() && s.name.back() == L'/';
    bool replacing = false;
    if (!empty) {
      const std::wstring key = Folded(s.name);
      if (folder && occupied.count(key)) continue;
      replacing = present.count(key) != 0;
    }
    ZipNewFile f;
    f.name = KivStringT<wchar_t>(s.name.c_str());
    if (!folder) f.path = KivStringT<wchar_t>(Wide(s.path).c_str());
    f.fields.modifiedTime = ToFileTime(s.modified);
    f.fields.accessedTime = ToFileTime(s.accessed);
    f.fields.unixMode = (folder ? kUnixFolder : kUnixFile) | (s.mode & 07777);
    f.fields.level = folder ? 0 : options.level;
    f.deflater = options.zlib ? ZipDeflater::Zlib : ZipDeflater::Fast;
    list.push_back(std::move(f));
    from.push_back(i);
    replaces.push_back(replacing);
    // The list holds the name now: the walk's copy goes, so that both are
    // not kept whole.
    std::wstring().swap(s.name);
  }
  Progress progress("adding", totalBytes);
  uint64_t before = 0;  // the bytes of the entries already added
  std::string why;
  auto observe = [&](const ZipAddEvent& e) {
    const Source& s = sources[from[e.index]];
    const std::string shown = DisplayName(e.name);
    switch (e.kind) {
      case ZipAddEvent::Begin:
        if (options.verbose) {
          progress.Finish();
          std::printf("%s: %s\n", replaces[e.index] ? "updating" : "  adding", shown.c_str());
        }
        progress.Label(shown);
        break;
      case ZipAddEvent::Data:
        counts.bytes = before + e.done;
        progress.Update(counts.bytes);
        break;
      case ZipAddEvent::End:
        before = counts.bytes = before + e.done;
        ++counts.added;
        if (replaces[e.index]) ++counts.replaced;
        break;
      case ZipAddEvent::Failed:
        switch (e.failure) {
          case ZipAddFailure::CannotOpen:
          case ZipAddFailure::ReadFault:
            why = s.path + ": " + std::strerror(e.systemError ? e.systemError : EIO);
            break;
          case ZipAddFailure::Changed:
            why = s.path + ": the file changed size while it was read";
            break;
          case ZipAddFailure::CannotMake:
            why = shown + ": cannot make the entry (is the archive's disk full?)";
            break;
          case ZipAddFailure::WriteFault:
            why = shown + ": writing the archive failed (disk full?)";
            break;
          case ZipAddFailure::Stopped:
            why = "interrupted; nothing was changed";
            break;
          default:
            why = shown + ": out of memory";
            break;
        }
        break;
    }
  };
  const bool ok = zip.AddFiles(list, options.threads, nullptr, observe, InterruptFlag());
  progress.Finish();
  if (!ok) {
    Fail(args, why.empty() ? "adding the files failed" : why);
    return false;
  }
  return true;
}

// --- a new archive file -----------------------------------------------------

// An archive written under a temporary name beside path and renamed there
// by Commit. Until then nothing at path changes; if the command fails the
// temporary file goes.
class NewArchive {
 public:
  ~NewArchive() {
    if (zip_) zip_.Discard();
    int error = 0;
    if (!temporary_.empty()) platform::RemoveFile(temporary_, error);
  }

  // replace: an existing file at path may be replaced (-f).
  bool Open(const Args& args, const std::string& path, bool replace) {
    path_ = path;
    FileInfo st;
    int error = 0;
    if (!platform::Inspect(path, true, st, error)) {
      Fail(args, path + ": " + platform::ErrorText(error));
      return false;
    }
    if (st.kind != Kind::Missing) {
      if (st.kind == Kind::Folder) {
        Fail(args, path + ": is a folder");
        return false;
      }
      if (st.kind != Kind::File) {
        Fail(args, path + ": not a regular file; an archive is written only to a file");
        return false;
      }
      if (!replace) {
        Fail(args, path + ": already exists (-f replaces it)");
        return false;
      }
      replacing_ = true;
      mode_ = st.mode;
      existing_ = st;
      hasExisting_ = true;
    }
    if (!platform::CreateTemporaryBeside(path, temporary_, temporaryStat_, error)) {
      Fail(args, path + ": cannot write beside it: " + platform::ErrorText(error));
      return false;
    }
    zip_ = ZipFile::Create(Wide(temporary_).c_str());
    if (!zip_) {
      Fail(args, path + ": cannot write the archive");
      return false;
    }
    return true;
  }

  ZipFile& Zip() { return zip_; }
  // The files a walk must pass over: the temporary file, and the file it replaces.
  void SkipOwnFiles(Walker& walker) const {
    walker.Skip(temporaryStat_);
    if (hasExisting_) walker.Skip(existing_);
  }

  bool Commit(const Args& args) {
    if (!zip_.Close()) {
      Fail(args, path_ + ": saving the archive failed (disk full?)");
      return false;
    }
    // The permission bits of the file it replaces, or those of a new file;
    // a file that replaces another is on disk before it takes its name.
    const unsigned mode = replacing_ ? mode_ : platform::NewFileMode();
    int error = 0;
    if (!platform::ReplaceWith(temporary_, path_, mode, replacing_, error)) {
      Fail(args, path_ + ": " + platform::ErrorText(error));
      return false;
    }
    temporary_.clear();
    return true;
  }

 private:
  std::string path_;
  std::string temporary_;
  FileInfo temporaryStat_;
  FileInfo existing_;
  bool hasExisting_ = false;
  bool replacing_ = false;
  unsigned mode_ = 0;
  ZipFile zip_;
};

const char* const kAddHelpOptions =
    "  -0 .. -9, --level N  deflate level (default 6); -0 and --store store the data\n"
    "  --zlib               deflate files of up to 16 MiB as zlib does at the level\n"
    "                       (byte for byte), rather than with the faster deflater\n"
    "                       that is the default; larger files are deflated by zlib\n"
    "                       in 1 MiB pieces of one stream either way\n"
    "  --leave-out NAME     leave out the entry NAME (any case); NAME/ leaves out a\n"
    "                       folder and everything below it. Repeatable.\n"
    "  -j N                 compress on N threads (default: as many as the cores\n"
    "                       this process may run on; -j 1 compresses on one); the\n"
    "                       archive's bytes are the same whatever N is\n"
    "  -v                   name every entry as it is added\n"
    "  -q                   no summary line\n";

void Summary(const AddOptions& options, const char* verb, const std::string& archive, const AddCounts& counts) {
  if (options.quiet) return;
  std::string line = std::string(verb) + " " + archive + ": " + Count(counts.added, "entry", "entries") + " (" +
                     HumanSize(counts.bytes) + ")";
  if (counts.replaced) line += ", " + std::to_string(counts.replaced) + " replaced";
  std::printf("%s\n", line.c_str());
}

// Creates path from the sources: a new archive through NewArchive.
int CreateFrom(Args& args, const std::string& path, const std::vector<std::string>& inputs, const AddOptions& options,
               bool replace, const char* verb) {
  NewArchive archive;
  if (!archive.Open(args, path, replace)) return kFailed;
  Walker walker(args, options);
  archive.SkipOwnFiles(walker);
  for (const std::string& input : inputs)
    if (!walker.Add(input)) return kFailed;
  if (!walker.CheckNames()) return kFailed;
  if (walker.Sources().empty()) return Fail(args, "nothing to add (everything was left out or passed over)");
  AddCounts counts;
  if (!WriteEntries(args, archive.Zip(), walker.Sources(), options, walker.TotalBytes(), counts)) return kFailed;
  if (!archive.Commit(args)) return kFailed;
  Summary(options, verb, path, counts);
  return kOk;
}

}  // namespace

// --- create -----------------------------------------------------------------

int RunZipCreate(Args& args) {
  CLI::App app;
  bool force = false;
  AddFlag(app, "-f,--force", force);
  AddOptionsLine line(app);
  std::vector<std::string> pos;
  const int parsed = Parse(args, app, pos, 2, SIZE_MAX);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip create ARCHIVE PATH... [-0..-9 | --level N | --store] [--zlib] [--leave-out NAME]... [-j N] [-f] [-q] [-v]\n"
        "\n"
        "Makes the archive ARCHIVE from the files and folders PATH (folders with\n"
        "everything in them), like zip -r. Entry names are the paths as given,\n"
        "relative: a leading '/' and '..' segments are dropped. Each entry keeps its\n"
        "file's modification time and Unix permissions. Symbolic links are followed.\n"
        "On Windows, which keeps no permission bits, files are recorded as 0644 (read-\n"
        "only ones 0444) and folders as 0755, and '\\' separates names as '/' does (a\n"
        "drive, C:, is dropped).\n"
        "An existing ARCHIVE is refused unless -f is given; if anything fails, no\n"
        "archive is left and an existing one is as it was.\n"
        "  -f                   replace an existing ARCHIVE\n"
        "%s",
        kAddHelpOptions);
    return kOk;
  }
  if (parsed != kOk) return parsed;
  CatchInterrupts();
  AddOptions options;
  int status = kOk;
  if (!line.Take(args, app, options, status)) return status;
  return CreateFrom(args, pos[0], std::vector<std::string>(pos.begin() + 1, pos.end()), options, force, "created");
}

// --- add --------------------------------------------------------------------

int RunZipAdd(Args& args) {
  CLI::App app;
  AddOptionsLine line(app);
  std::vector<std::string> pos;
  const int parsed = Parse(args, app, pos, 2, SIZE_MAX);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip add ARCHIVE PATH... [-0..-9 | --level N | --store] [--zlib] [--leave-out NAME]... [-j N] [-q] [-v]\n"
        "\n"
        "Adds the files and folders PATH to ARCHIVE (made when missing), replacing\n"
        "entries of the same name (any case). Names, times and permissions as for\n"
        "'quarn zip create'. New entries are written into the archive in place; when\n"
        "entries are replaced the archive is rebuilt beside it and then takes its\n"
        "place. If anything fails, the archive is left as it was.\n"
        "%s",
        kAddHelpOptions);
    return kOk;
  }
  if (parsed != kOk) return parsed;
  CatchInterrupts();
  AddOptions options;
  int status = kOk;
  if (!line.Take(args, app, options, status)) return status;
  const std::string& path = pos[0];
  const std::vector<std::string> inputs(pos.begin() + 1, pos.end());

  FileInfo st;
  int error = 0;
  if (!platform::Inspect(path, true, st, error)) return Fail(args, path + ": " + platform::ErrorText(error));
  if (st.kind == Kind::Missing) return CreateFrom(args, path, inputs, options, false, "created");
  if (!UsableArchive(args, path, st, true)) return kFailed;

  // The walk comes first: a path that cannot be read fails before the
  // archive is touched.
  Walker walker(args, options);
  walker.Skip(st);
  for (const std::string& input : inputs)
    if (!walker.Add(input)) return kFailed;
  if (!walker.CheckNames()) return kFailed;
  if (walker.Sources().empty()) return Fail(args, "nothing to add (everything was left out or passed over)");

  ZipFile zip;
  if (!OpenArchive(args, path, zip, ZipFile::Append)) return kFailed;
  AddCounts counts;
  if (!WriteEntries(args, zip, walker.Sources(), options, walker.TotalBytes(), counts)) {
    zip.Discard();
    return kFailed;
  }
  if (!zip.Close()) {
    zip.Discard();
    return Fail(args, path + ": saving the archive failed; it is as it was");
  }
  Summary(options, "updated", path, counts);
  return kOk;
}

// --- delete -----------------------------------------------------------------

int RunZipDelete(Args& args) {
  CLI::App app;
  bool quiet = false;
  std::vector<std::string> folders, patterns;
  AddFlag(app, "-q,--quiet", quiet);
  AddRepeatable(app, "--folder", folders);
  AddRepeatable(app, "--regex", patterns);
  std::vector<std::string> pos;
  const int parsed = Parse(args, app, pos, 1, SIZE_MAX);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip delete ARCHIVE [NAME]... [--folder NAME/]... [--regex PATTERN]... [-q]\n"
        "\n"
        "Deletes entries from ARCHIVE: each NAME (any case), each folder entry NAME/\n"
        "with everything below it, and every entry whose whole name matches\n"
        "PATTERN (ECMAScript, any case). Names every entry deleted. If a NAME,\n"
        "folder or pattern matches nothing, nothing is deleted and the command\n"
        "fails. The archive is rebuilt beside it and then takes its place.\n"
        "  -q   do not name the entries deleted\n");
    return kOk;
  }
  if (parsed != kOk) return parsed;
  // The rebuild runs to its end (or fails and cleans up) before an
  // interrupt is acted on.
  CatchInterrupts();
  if (pos.size() == 1 && folders.empty() && patterns.empty())
    return UsageError(args, "nothing to delete: give a NAME, --folder or --regex");
  int status = kOk;
  for (const std::string& p : patterns)
    if (!CheckPattern(args, p, status)) return status;
  const std::string& path = pos[0];
  ZipFile zip;
  if (!OpenArchive(args, path, zip, ZipFile::ReadWrite)) return kFailed;

  // One pass over the entries finds what each operand matches, in archive
  // order, with the rules of the library's deletions (names and folders
  // ignore case, a pattern must match the whole name, case ignored). Every
  // operand must match something before anything is deleted; an entry that
  // two of them match is deleted once.
  struct Operand {
    std::wstring text;  // lower-cased, for names and folders
    enum Kind { Name, Folder, Pattern } kind;
    KivUtils::String::RegEx pattern;
    std::string shown;
    bool matched = false;
  };
  std::vector<Operand> operands;
  for (size_t i = 1; i < pos.size(); ++i) {
    if (pos[i].empty()) return UsageError(args, "an empty NAME names no entry");
    const bool isFolder = pos[i].back() == '/';
    operands.push_back({Folded(Wide(pos[i])), isFolder ? Operand::Folder : Operand::Name, {},
                        "no entry '" + pos[i] + "'"});
  }
  for (std::string& f : folders) {
    if (f.empty() || f.back() != '/') f += '/';
    operands.push_back({Folded(Wide(f)), Operand::Folder, {}, "no folder entry or entries below '" + f + "'"});
  }
  for (const std::string& p : patterns) {
    operands.push_back({{}, Operand::Pattern,
                        KivUtils::String::CreateRegEx(Wide(p).c_str(),
                                                      KivUtils::String::ECMAScript | KivUtils::String::icase),
                        "no entry matches '" + p + "'"});
  }
  std::vector<std::string> deleted;
  zip.ForEachEntry(nullptr, [&](const ZipEntryView& e) {
    bool hit = false;
    for (Operand& o : operands) {
      bool m = false;
      if (o.kind == Operand::Pattern) {
        m = KivUtils::String::MatchRegEx(e.name, o.pattern);
      } else {
        m = NameMatches(e.name, KivStringViewT<wchar_t>(o.text.data(), o.text.size()));
      }
      o.matched = o.matched || m;
      hit = hit || m;
    }
    if (hit) deleted.push_back(DisplayName(e.name));
  });
  // A name that only an entry this library cannot read has is named as such.
  const std::vector<ZipEntryDetails> unreadable = zip.GetUnreadableEntries();
  for (Operand& o : operands) {
    if (o.matched || o.kind != Operand::Name) continue;
    for (const ZipEntryDetails& u : unreadable)
      if (KivStringT<wchar_t>::CompareViews(u.info.name.view(), o.text, KivPlatform::IgnoreCase) == 0) {
        o.shown = DisplayName(u.info.name.view()) + ": " + UnreadableReason(u.method, u.flags) +
                  "; an entry that cannot be read here cannot be deleted here either";
        break;
      }
  }
  bool missed = false;
  for (const Operand& o : operands) {
    if (o.matched) continue;
    Fail(args, path + ": " + o.shown);
    missed = true;
  }
  if (missed) {
    zip.Discard();
    return Fail(args, path + ": nothing deleted");
  }
  for (size_t i = 1; i < pos.size(); ++i) {
    const std::wstring name = Wide(pos[i]);
    if (name.back() == L'/')
      zip.DeleteFolder(name.c_str());
    else
      zip.DeleteFileW(name.c_str());
  }
  for (const std::string& f : folders) zip.DeleteFolder(Wide(f).c_str());
  for (const std::string& p : patterns) zip.DeleteFiles(Wide(p).c_str());
  if (!zip.Close()) {
    zip.Discard();
    return Fail(args, path + ": saving the archive failed; it is as it was");
  }
  if (!quiet) {
    for (const std::string& name : deleted) std::printf("deleting: %s\n", name.c_str());
    std::printf("deleted %s from %s\n", Count(deleted.size(), "entry", "entries").c_str(), path.c_str());
  }
  return kOk;
}

// --- copy -------------------------------------------------------------------

int RunZipCopy(Args& args) {
  CLI::App app;
  bool quiet = false, force = false;
  std::vector<std::string> leaveOutArgs;
  AddFlag(app, "-q,--quiet", quiet);
  AddFlag(app, "-f,--force", force);
  AddRepeatable(app, "--leave-out,-x", leaveOutArgs);
  std::vector<std::string> pos;
  const int parsed = Parse(args, app, pos, 2, 2);
  if (parsed == kHelpWanted) {
    std::printf(
        "usage: quarn zip copy SOURCE TARGET [--leave-out NAME]... [-f] [-q]\n"
        "\n"
        "Copies the entries of the archive SOURCE into a new archive TARGET as\n"
        "they are stored, without decompressing them: data, CRC-32 values, times,\n"
        "attributes and comments stay the same. An existing TARGET is refused\n"
        "unless -f is given; if anything fails, no TARGET is left. Entries that\n"
        "cannot be read here (encrypted, or another method) are not copied: each\n"
        "is named, and the exit status is then 1.\n"
        "  --leave-out NAME  leave out the entry NAME (any case); NAME/ leaves out a\n"
        "                    folder and everything below it. Repeatable.\n"
        "  -f                replace an existing TARGET\n"
        "  -q                no summary line\n");
    return kOk;
  }
  if (parsed != kOk) return parsed;
  ZipFile source;
  if (!OpenArchive(args, pos[0], source)) return kFailed;
  ZipFile::NameList leaveOut;
  for (const std::string& name : leaveOutArgs) leaveOut.push_back(KivStringT<wchar_t>(Wide(name)));

  CatchInterrupts();
  NewArchive target;
  if (!target.Open(args, pos[1], force)) return kFailed;
  ZipFile::NameList copied;
  if (!source.CopyFiles(target.Zip(), leaveOut, &copied)) {
    return Fail(args, pos[0] + ": copying stopped after " + Count(copied.size(), "entry", "entries") +
                          " (the source is damaged, or the target's disk is full)");
  }
  if (Interrupted()) return Fail(args, "interrupted; nothing was changed");
  if (!target.Commit(args)) return kFailed;
  if (!quiet) std::printf("copied %s into %s\n", Count(copied.size(), "entry", "entries").c_str(), pos[1].c_str());
  // Entries the library cannot read are not copied: each is named, so that
  // none is lost without a word.
  size_t skipped = 0;
  for (const ZipEntryDetails& u : source.GetUnreadableEntries()) {
    const auto name = u.info.name.view();
    if (std::any_of(leaveOut.begin(), leaveOut.end(), [&](const auto& l) { return NameMatches(name, l.view()); }))
      continue;
    Note(args, DisplayName(name) + ": " + UnreadableReason(u.method, u.flags) + "; not copied");
    ++skipped;
  }
  if (skipped) {
    return Fail(args, pos[0] + ": " + Count(skipped, "entry", "entries") + " that cannot be read here " +
                          (skipped == 1 ? "was" : "were") + " not copied");
  }
  return kOk;
}

}  // namespace quarn::cli
