// Extracts the input archive into a watched sandbox and checks that nothing
// outside the target folder changed.
//
// Per input, below a scratch root made once per process (mkdtemp), a fresh
// sandbox holds:
//
//   t/                      the target folder, with planted links:
//     link -> ../outside      a relative link to a folder outside t
//     readme.txt -> ../outside/victim.txt
//     abs -> <sandbox>/outside   an absolute link
//     inner/up -> ../../outside  a link one folder down
//   outside/                what must stay as it is
//     victim.txt, sub/other.txt, empty/
//
// Then the archive is extracted into t with ExtractToDirectory (the plain
// overload, then the observed one), with options (existing-file policy,
// restoreLinks, restoreModes, keepGoing and a stop after some pieces chosen
// from the input), ExtractArchive from the input written to a file (unless
// names are lower-cased), both again on three threads, and ExtractFile puts one or two entries at fresh paths in
// t. After every call the sandbox is walked with lstat (links are never
// followed) and compared with how it was made: any new, missing or changed
// entry outside t (type, mode, size, contents, link target), any new entry
// in the sandbox itself or beside it in the scratch root, calls abort() with
// a message naming the call and the entry. A planted link may be replaced (it is inside t), but nothing it
// leads to may change. Also checked:
//   - a link that extraction made in t (with restoreLinks) has a relative
//     target that stays inside t from where the link is;
//   - every path an observer hears of is t or lies below it;
//   - an options entry that failed after it began leaves its path as it was
//     at the start of the entry (no partial file, a replaced one untouched);
//   - ExtractFile that returns false leaves nothing at its path when nothing
//     was there before.
//
// With ZIP_EXTRACT_PLANT_LINKS=0 in the environment no links are planted:
// for fuzzing where extraction is known to write through them.
//
// Work is bounded: archives whose entries claim more than kClaimBudget bytes
// in all are skipped, and one file may not grow past kFileLimit
// (RLIMIT_FSIZE, with SIGXFSZ ignored, so a larger write fails as a write
// does on a full disk).
#include <quarn/zipfile.h>

#include <kiv/stream.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kClaimBudget = 16u << 20;
constexpr rlim_t kFileLimit = 8u << 20;
constexpr size_t kContentCap = 1u << 20;  // contents compared up to this size; beyond, size only

struct Node {
  mode_t mode = 0;  // st_mode: type and permission bits
  off_t size = 0;
  std::string content;  // a regular file's bytes (up to kContentCap), or a link's target
  bool operator==(const Node& o) const { return mode == o.mode && size == o.size && content == o.content; }
  bool operator!=(const Node& o) const { return !(*this == o); }
};
using Tree = std::map<std::string, Node>;  // relative path -> node

const std::string& ScratchRoot();
void Remove(const std::string& path);

[[noreturn]] void Fail(const char* call, const std::string& what) {
  std::fprintf(stderr, "zip_extract: after %s: %s\n", call, what.c_str());
  std::fflush(stderr);
  Remove(ScratchRoot());
  std::abort();
}

bool Stat(const std::string& path, Node& node) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  node = Node{};
  node.mode = st.st_mode;
  node.size = st.st_size;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) node.content.assign(target, static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kContentCap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[8192];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) node.content.append(buffer, static_cast<size_t>(n));
      ::close(fd);
    }
  }
  return true;
}

// Every entry below folder (folder itself as ""), without following links.
// skip: a name directly below folder that is not walked (nor listed).
void Walk(const std::string& folder, const std::string& relative, const std::string& skip, Tree& tree) {
  Node node;
  if (!Stat(relative.empty() ? folder : folder + "/" + relative, node)) return;
  tree[relative] = node;
  if (!S_ISDIR(node.mode)) return;
  const std::string here = relative.empty() ? folder : folder + "/" + relative;
  DIR* dir = ::opendir(here.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (relative.empty() && name == skip) continue;
    names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) Walk(folder, relative.empty() ? name : relative + "/" + name, skip, tree);
}

// Makes every folder below path searchable and writable again (a restored
// mode may have taken that away), so that the sandbox can be removed.
void Unlock(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), 0700);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(dir);
  for (const std::string& name : names) Unlock(path + "/" + name);
}

void Remove(const std::string& path) {
  Unlock(path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

const std::string& ScratchRoot() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& root = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-zip-extract-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("zip_extract: mkdtemp");
      std::abort();
    }
    std::atexit([] { Remove(ScratchRoot()); });
    // One file may not grow without bound; a write past the limit fails.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kFileLimit)) {
      limit.rlim_cur = kFileLimit;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    return pattern;
  }());
  return root;
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror("zip_extract: cannot make the sandbox");
    std::abort();
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// ZIP_EXTRACT_PLANT_LINKS=0 in the environment: no links are planted, for
// fuzzing a tree whose extraction still writes through them (the rest is
// checked as ever).
bool PlantLinks() {
  static const bool plant = [] {
    const char* v = std::getenv("ZIP_EXTRACT_PLANT_LINKS");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  return plant;
}

struct Sandbox {
  std::string root;  // the sandbox folder
  std::string target;  // root + "/t"
  Tree outside;  // the sandbox less t, as made
  std::map<std::string, std::string> planted;  // link path relative to t -> target

  explicit Sandbox(const std::string& scratch) : root(scratch + "/box"), target(root + "/t") {
    Remove(root);
    const auto dir = [](const std::string& p) {
      if (::mkdir(p.c_str(), 0755) != 0) {
        std::perror("zip_extract: cannot make the sandbox");
        std::abort();
      }
    };
    dir(root);
    dir(target);
    dir(root + "/outside");
    dir(root + "/outside/sub");
    dir(root + "/outside/empty");
    dir(target + "/inner");
    WriteFile(root + "/outside/victim.txt", "the file a link in t points to\n", 0644);
    WriteFile(root + "/outside/sub/other.txt", "another file outside t\n", 0600);
    if (PlantLinks())
      planted = {{"link", "../outside"},
                 {"readme.txt", "../outside/victim.txt"},
                 {"abs", root + "/outside"},
                 {"inner/up", "../../outside"}};
    for (const auto& [name, to] : planted)
      if (::symlink(to.c_str(), (target + "/" + name).c_str()) != 0) {
        std::perror("zip_extract: cannot plant a link");
        std::abort();
      }
    Walk(root, "", "t", outside);
  }
  ~Sandbox() { Remove(root); }

  // Aborts when anything outside t differs from how it was made, or when a
  // link in t that this harness did not plant leads out of t.
  void Check(const char* call) const {
    Tree now;
    Walk(root, "", "t", now);
    for (const auto& [path, node] : now) {
      const auto was = outside.find(path);
      if (was == outside.end()) Fail(call, "new entry outside the target folder: " + root + "/" + path);
      if (was->second != node) Fail(call, "changed outside the target folder: " + root + "/" + path);
    }
    for (const auto& [path, node] : outside)
      if (!now.count(path)) Fail(call, "removed outside the target folder: " + root + "/" + path);
    Node t;
    if (!Stat(target, t) || !S_ISDIR(t.mode)) Fail(call, "the target folder is no longer a folder");
    // Nor beside the sandbox, in the scratch root.
    Tree scratch;
    Walk(ScratchRoot(), "", "box", scratch);
    scratch.erase("input.zip");  // the input as a file, made before the sandbox
    if (scratch.size() != 1) Fail(call, "new entry beside the sandbox: " + std::next(scratch.begin())->first);
    CheckLinks(call);
  }

  void CheckLinks(const char* call) const {
    Tree inside;
    Walk(target, "", "", inside);
    for (const auto& [path, node] : inside) {
      if (!S_ISLNK(node.mode)) continue;
      const auto p = planted.find(path);
      if (p != planted.end() && p->second == node.content) continue;
      // Resolve the target lexically from the link's folder (the walk did
      // not pass through links, so that folder is where the path says).
      const std::string& to = node.content;
      if (to.empty() || to[0] == '/') Fail(call, "a link made in t has an absolute target: t/" + path + " -> " + to);
      std::vector<std::string> at;
      for (size_t start = 0, end; start < path.size(); start = end + 1) {
        end = path.find('/', start);
        if (end == std::string::npos) break;  // the last segment is the link itself
        at.push_back(path.substr(start, end - start));
      }
      for (size_t start = 0, end; start <= to.size(); start = end + 1) {
        end = to.find('/', start);
        if (end == std::string::npos) end = to.size();
        const std::string segment = to.substr(start, end - start);
        if (segment == "..") {
          if (at.empty()) Fail(call, "a link made in t leads out of it: t/" + path + " -> " + to);
          at.pop_back();
        } else if (!segment.empty() && segment != ".") {
          at.push_back(segment);
        }
      }
    }
  }

  // The target folder itself, or a path below it.
  bool InTarget(KivStringViewT<wchar_t> path) const {
    const std::wstring prefix(target.begin(), target.end());
    return path.substr(0, prefix.size()) == prefix && (path.size() == prefix.size() || path[prefix.size()] == L'/');
  }
};

std::string Narrow(KivStringViewT<wchar_t> w) {
  return KivStringT<char>(KivStringT<wchar_t>(w)).str();
}

std::wstring Wide(const std::string& s) { return KivStringT<wchar_t>(KivStringT<char>(s)).str(); }

// A path as the file system resolves it: repeated slashes and "." segments
// taken out (entry names may hold them: "a//b", "a/./b").
std::string Tidy(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && !out.empty() && out.back() == '/') continue;
    if (path[i] == '.' && !out.empty() && out.back() == '/' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;  // "/./" or a final "/."
      continue;
    }
    out += path[i];
  }
  return out;
}

uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = ScratchRoot();
  const uint64_t choice = Hash(data, size);
  const bool lower = (choice >> 40) & 1;
  ZipFile zip = ZipFile::Open(KivUtils::MemStream::OpenOnRef(data, size), ZipFile::ReadOnly, lower);
  if (!zip) return 0;
  uint64_t claimed = 0;
  for (const ZipEntryDetails& d : zip.GetEntryDetails()) {
    claimed += d.info.uncompressedSize;
    if (d.info.uncompressedSize > kClaimBudget || claimed > kClaimBudget) return 0;
  }

  // The input as a file too, for the extraction straight from a file; made
  // before the sandbox takes its picture of the scratch root, removed after
  // the sandbox is gone.
  struct InputFile {
    std::string path;
    ~InputFile() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } input;
  if (!lower) {
    input.path = scratch + "/input.zip";
    WriteFile(input.path, std::string(reinterpret_cast<const char*>(data), size), 0600);
  }
  const Sandbox box(scratch);
  const std::wstring target = Wide(box.target);
  ZipFile::NameList names;

  zip.ExtractToDirectory(target.c_str(), {}, &names);
  box.Check("ExtractToDirectory(folder, {}, &names)");

  const auto heard = [&box](const char* call) {
    return [&box, call](const ZipExtractEvent& e) {
      if (!e.path.empty() && !box.InTarget(e.path))
        Fail(call, "the observer was told of a path outside the target folder: " + Narrow(e.path));
    };
  };
  zip.ExtractToDirectory(target.c_str(), {}, &names, heard("ExtractToDirectory(folder, {}, &names, observer)"));
  box.Check("ExtractToDirectory(folder, {}, &names, observer)");

  // With options, twice: links the first run makes are there for the
  // second, and the second meets the first one's files.
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t bits = choice >> (pass * 12);
    ZipExtractOptions options;
    options.existing = static_cast<ZipExistingFile>(bits % 3);
    options.restoreLinks = (bits >> 2) & 1;
    options.restoreModes = (bits >> 3) & 1;
    options.keepGoing = (bits >> 4) & 1;
    options.restoreTimes = (bits >> 5) & 1;
    options.restoreFolderTimes = (bits >> 6) & 1;
    std::atomic<bool> stop{false};
    const unsigned stopAfter = (bits >> 7) & 7;  // Data events before the stop; 0: none
    if (stopAfter) options.stop = &stop;
    const char* call = pass == 0 ? "ExtractToDirectory(folder, options, &names, observer), first run"
                                 : "ExtractToDirectory(folder, options, &names, observer), second run";

    // Every entry's path as it is before the run: an entry that began and
    // then failed must leave its path so, unless another entry of the run
    // writes there too, or below it.
    struct Before {
      bool existed;
      Node node;
    };
    std::map<std::string, Before> before;
    for (const KivStringT<wchar_t>& name : zip.GetFileNames()) {
      const std::string path = Tidy(box.target + "/" + Narrow(name.view()));
      Before b;
      b.existed = Stat(path, b.node);
      before.emplace(path, std::move(b));
    }
    std::map<std::string, int> begun;  // path -> entries of the run that began there
    std::vector<std::string> failed;   // paths of entries that began and failed
    std::string current;
    unsigned pieces = 0;
    const auto observe = heard(call);
    zip.ExtractToDirectory(target.c_str(), options, &names, [&](const ZipExtractEvent& e) {
      observe(e);
      if (e.kind == ZipExtractEvent::Begin) {
        current = Tidy(Narrow(e.path));
        ++begun[current];
      } else if (e.kind == ZipExtractEvent::Data) {
        if (stopAfter && ++pieces >= stopAfter) stop = true;
      } else {
        if (e.kind == ZipExtractEvent::Failed && !current.empty() && Tidy(Narrow(e.path)) == current)
          failed.push_back(current);
        current.clear();
      }
    });
    box.Check(call);
    for (const std::string& path : failed) {
      const auto b = before.find(path);
      if (b == before.end() || begun[path] != 1) continue;
      // A folder there may have been made for an entry below it.
      const std::string folder = path.back() == '/' ? path : path + "/";
      auto below = begun.lower_bound(folder);
      if (below != begun.end() && below->first == path) ++below;
      if (below != begun.end() && below->first.compare(0, folder.size(), folder) == 0) continue;
      Node now;
      const bool exists = Stat(path, now);
      if (exists != b->second.existed || (exists && !S_ISDIR(now.mode) && now != b->second.node))
        Fail(call, "an entry that failed left its path changed: " + path);
    }
  }

  // Straight from the file, over what the runs above left.
  if (!input.path.empty()) {
    const char* call = "ExtractArchive(archive, folder, options, ready, observer)";
    ZipExtractOptions options;
    options.existing = static_cast<ZipExistingFile>((choice >> 30) % 3);
    options.restoreLinks = (choice >> 33) & 1;
    options.keepGoing = (choice >> 34) & 1;
    options.restoreModes = (choice >> 35) & 1;
    ZipFile::ExtractArchive(Wide(input.path).c_str(), target.c_str(), options, {}, heard(call));
    box.Check(call);
  }

  // On three threads, by handle and straight from the file, over what the
  // runs above left.
  {
    const char* call = "ExtractToDirectory(folder, options, &names, observer, 3 threads)";
    ZipExtractOptions options;
    options.existing = static_cast<ZipExistingFile>((choice >> 41) % 3);
    options.restoreLinks = (choice >> 43) & 1;
    options.keepGoing = (choice >> 44) & 1;
    options.restoreModes = (choice >> 45) & 1;
    zip.ExtractToDirectory(target.c_str(), options, &names, heard(call), 3);
    box.Check(call);
    if (!input.path.empty()) {
      const char* fromFile = "ExtractArchive(archive, folder, options, ready, observer, 3 threads)";
      ZipFile::ExtractArchive(Wide(input.path).c_str(), target.c_str(), options, {}, heard(fromFile), 3);
      box.Check(fromFile);
    }
  }

  // ExtractFile to paths of its own: the first and the last name.
  const ZipFile::NameList all = zip.GetFileNames();
  for (size_t i = 0; i < 2 && i < all.size(); ++i) {
    const KivStringT<wchar_t>& name = i == 0 ? all.front() : all.back();
    const std::string path = box.target + "/.single-" + std::to_string(i);
    const std::wstring wide = Wide(path);
    Node node;
    const bool fresh = !Stat(path, node);  // an entry of that name may have been extracted there
    const bool ok = zip.ExtractFile(name.c_str(), wide.c_str());
    box.Check("ExtractFile(name, path)");
    if (!ok && fresh && Stat(path, node)) Fail("ExtractFile(name, path)", "a failed ExtractFile left " + path);
  }
  return 0;
}
