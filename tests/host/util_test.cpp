// Host utilities: Any, Delegate, basic_safe_function, reference counting and
// run-time library loading.
#include <kiv/kiv.h>

#include "test_util.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <sstream>

using namespace KivUtils;

namespace {
// Params and LookAlike share one layout, so a Get that compared size or layout instead of the type
// itself would hand out a pointer for both.
struct Params {
  int level;
};
struct LookAlike {
  int level;
};
}  // namespace

TEST(Any, TypeIdentityNotConvertibility) {
  Any empty;
  EXPECT_FALSE(empty.HasValue());
  // An empty Any still answers Is, with the null holder as its type, so HasValue is the way to ask
  // whether there is a value.
  EXPECT_TRUE(empty.Is<Any::null_holder_type>());

  Any p = Params{7};
  ASSERT_NE(p.Get<Params>(), nullptr);
  EXPECT_EQ(p.Get<Params>()->level, 7);
  EXPECT_EQ(p.Get<LookAlike>(), nullptr) << "same layout, other type";
  Any i = 7;
  EXPECT_EQ(i.Get<long>(), nullptr) << "convertible is not the same";
  EXPECT_EQ(*i.Get<int>(), 7);

  Any copy = p;
  copy.Get<Params>()->level = 9;
  EXPECT_EQ(p.Get<Params>()->level, 7) << "copies hold their own value";
  // The copy was changed to 9 before the move, so finding 9 here shows that the moved value is the
  // copy's and not p's 7.
  Any moved = std::move(copy);
  EXPECT_EQ(moved.Get<Params>()->level, 9);
}

namespace {
// Counts its calls in the int behind ctx and answers whether the count is now even: from 0 the
// first call gives 1 and false, the second 2 and true. The alternating answers show that both the
// context and the result get through the delegate.
bool Flip(void* ctx) {
  auto* n = static_cast<int*>(ctx);
  ++*n;
  return *n % 2 == 0;
}
}  // namespace

TEST(Delegate, CallsWithItsContext) {
  int n = 0;
  Delegate<bool()> d(&n, &Flip);
  EXPECT_TRUE(d);
  EXPECT_FALSE(d());
  EXPECT_TRUE(d());
  EXPECT_EQ(n, 2);
  Delegate<bool()> none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none()) << "an empty delegate answers false";
  Delegate<bool()> contextOnly(&n, nullptr);
  EXPECT_FALSE(contextOnly) << "without a function there is nothing to call";
}

TEST(SafeFunction, EmptyCallsAreHarmless) {
  basic_safe_function<int(int)> f;
  EXPECT_FALSE(f);
  // A missing target gives the zero value of the result type, not an exception as an empty
  // std::function would throw.
  EXPECT_EQ(f(3), 0);
  int total = 0;
  basic_safe_function<void(int)> add = [&](int v) { total += v; };
  add(2);
  add(3);
  EXPECT_EQ(total, 5);
}

namespace {
// Both counters live in the test and not in the object, because they are read after the object has
// deleted itself.
class Counted : public details::RefCountBase {
 public:
  explicit Counted(int* destroyed, int* finalCalls) : destroyed_(destroyed), finalCalls_(finalCalls) {}
  ~Counted() override { ++*destroyed_; }

 protected:
  // Like an object that saves itself before it goes: references taken during
  // that work must not destroy it a second time.
  void OnFinalRelease() noexcept override {
    ++*finalCalls_;
    // Brings the count to 1 for the length of this work. The pointer below then goes from 1 to 2
    // and back to 1, so its release never reaches zero and does not enter OnFinalRelease again.
    ProtectInstance();
    EXPECT_EQ(GetRefCount(), 1u);
    {
      // With true the pointer takes a reference of its own, which it gives back at the end of this
      // block, before the delete.
      comlike_ptr<Counted> during(this, true);
      EXPECT_EQ(GetRefCount(), 2u);
    }
    // Deletes directly instead of releasing the protecting reference, which would lead back into
    // this method. No member may be touched after this line.
    delete this;
  }

 private:
  int* destroyed_;
  int* finalCalls_;
};
}  // namespace

TEST(RefCount, ComlikePtrAndProtectedFinalRelease) {
  int destroyed = 0, finals = 0;
  {
    // With false the pointer adopts the reference the object is born with, so the count stays 1.
    // Taking another would leave one that nobody releases, and the object would never be
    // destroyed.
    comlike_ptr<Counted> a(new Counted(&destroyed, &finals), false);
    EXPECT_EQ(a->GetRefCount(), 1u);
    comlike_ptr<Counted> b = a;
    EXPECT_EQ(a->GetRefCount(), 2u);
    // The move hands b's reference to c: the count stays at 2 and b is left empty.
    comlike_ptr<Counted> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->GetRefCount(), 2u);
    c.Reset();
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  // By the end of the block b was empty and c reset, so the release by a was the last one and ran
  // the final work once.
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(destroyed, 1);
}

#ifdef QUARN_LIB_DIR
namespace {
#if defined(_WIN32)
// The modules sit beside kivutils.dll.
const std::filesystem::path kModuleFolder = QUARN_BIN_DIR;
std::string ModuleFile(const std::string& name) { return name + ".dll"; }
#else
const std::filesystem::path kModuleFolder = QUARN_LIB_DIR;
// The name on disk, needed for copying; KivLibrary itself is given the bare name.
std::string ModuleFile(const std::string& name) { return "lib" + name + ".so"; }
#endif
}  // namespace

TEST(KivLibrary, LoadsBesideTheAnchorAndNeverFromTheCurrentFolder) {
  {
    KivLibrary lib(L"kivtest_module", true);
    ASSERT_TRUE(lib.Load()) << "the module sits beside libkivutils";
    EXPECT_TRUE(lib.IsLoaded());
    auto fn = reinterpret_cast<int (*)()>(lib.Resolve("KivTestModuleAnswer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(lib.Resolve("NoSuchFunction"), nullptr);
    lib.Unload();
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_EQ(lib.Resolve("KivTestModuleAnswer"), nullptr);
  }
  // A library only in the current folder is not taken.
  quarn::test::TempDir dir;
  // The copy gets a name that does not exist beside the anchor, so a successful load could only
  // come from the current folder.
  std::filesystem::copy_file(kModuleFolder / ModuleFile("kivtest_module"), dir / ModuleFile("cwdonly"));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  KivLibrary here(L"cwdonly", true);
  EXPECT_FALSE(here.Load());
  KivLibrary sneaky(L"./cwdonly", true);
  EXPECT_FALSE(sneaky.Load()) << "a name, not a path";
  KivLibrary absolute((dir.wide() + L"/cwdonly").c_str(), false);
  EXPECT_FALSE(absolute.Load()) << "not even an absolute one";
  // The current folder belongs to the whole process and must be put back before TempDir removes
  // it. The checks in between are EXPECT and not ASSERT, so a failure cannot skip this line.
  std::filesystem::current_path(cwd);
  KivLibrary missing(L"no_such_library_here", true);
  EXPECT_FALSE(missing.Load());
}
#endif

#if defined(QUARN_LIB_DIR) && defined(KIVTEST_LOADER_PATH)
// The folder beside the anchor is taken when the anchor module is loaded, so
// a module that the loader found by a relative name (a relative search path
// entry, a program started by a relative name) still finds its neighbour after
// the current folder changes, and not a look-alike planted in the new one.
TEST(KivLibrary, BesideTheAnchorAfterAChangeOfFolderWhenFoundByARelativeName) {
  namespace fs = std::filesystem;
  using quarn::test::Quote;
  const fs::path lib = QUARN_LIB_DIR;
  quarn::test::TempDir home;
  const fs::path trap = home / "trap";
  for (const char* folder : {"app", "gone", "trap/app", "trap/lib"}) fs::create_directories(home / folder);
  // From a folder that is removed before the child starts, the loader can
  // name no absolute folder for what it finds through a relative entry.
  const fs::path gone = fs::canonical(home.path()) / "gone";
  fs::copy_file(KIVTEST_LOADER_PATH, home / "app/kivtest_loader");
  fs::copy_file(lib / "libkivtest_module.so", home / "app/libkivtest_module.so");
  // One look-alike for each relative way in: ".", "lib" and "app". If LD_LIBRARY_PATH=lib were
  // looked up again from trap, it would find trap/lib/libkivtest_module.so.
  for (const char* planted : {"libkivtest_module.so", "lib/libkivtest_module.so", "app/libkivtest_module.so"})
    fs::copy_file(lib / "libkivtest_planted.so", trap / planted);

  struct Case {
    const char* label;
    fs::path start;          // the child's first current folder
    std::string searchPath;  // its LD_LIBRARY_PATH
    std::string program;
    const char* anchor;  // "main": this program; "": libkivutils
    bool kivutilsByRelativeName;
    fs::path expected;
    bool removeStart = false;
  } cases[] = {
      {"libkivutils through LD_LIBRARY_PATH=lib", lib.parent_path(), "lib", KIVTEST_LOADER_PATH, "", true,
       lib / "libkivtest_module.so"},
      {"libkivutils through LD_LIBRARY_PATH=.", lib, ".", KIVTEST_LOADER_PATH, "", true, lib / "libkivtest_module.so"},
      {"anchor in a program started as app/kivtest_loader", home.path(), lib.string(), "app/kivtest_loader", "main",
       false, home / "app/libkivtest_module.so"},
      {"libkivutils through a relative entry from a removed folder", gone,
       fs::canonical(lib).lexically_relative(gone).string(), KIVTEST_LOADER_PATH, "", true,
       lib / "libkivtest_module.so", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    // The variable is set for the child alone, not for the shell. The anchor stands unquoted on
    // purpose of the argument count: an empty one adds no argument at all.
    const std::string command = "cd " + Quote(c.start) + (c.removeStart ? " && rmdir " + Quote(c.start) : "") +
                                " && LD_LIBRARY_PATH=" + Quote(c.searchPath) + " " +
                                Quote(c.program) + " " + Quote(trap) + " " + c.anchor;
    ASSERT_EQ(quarn::test::Run(command, &out), 0) << command << "\n" << out;
    std::istringstream lines(out);
    std::string line, kivutils, answer, path;
    while (std::getline(lines, line)) {
      // Splits at the first space only, so a path with spaces stays whole. Lines without a space
      // and unknown keys are passed over.
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "kivutils") kivutils = value;
      else if (key == "answer") answer = value;
      else if (key == "path") path = value;
    }
    ASSERT_FALSE(kivutils.empty()) << out;
    // Checks the setup itself: if the loader had reported an absolute name, the case would pass
    // without testing a relative one.
    EXPECT_EQ(kivutils[0] != '/', c.kivutilsByRelativeName) << "how the loader found libkivutils: " << kivutils;
    EXPECT_EQ(answer, "42") << "666 is the look-alike in the new current folder";
    ASSERT_FALSE(path.empty()) << out;
    EXPECT_EQ(path[0], '/') << path;
    std::error_code ec;
    // Compares the files and not their spelling, so links in either path do no harm. With ec a
    // missing file gives false instead of an exception.
    EXPECT_TRUE(fs::equivalent(path, c.expected, ec)) << path << " is not " << c.expected;
  }
}
#endif
