// Archives made at test time by Info-ZIP zip and by Python's zipfile list
// and extract byte for byte.
#include "zip_test_util.h"

#include <map>
#include <set>

using namespace quarn::test;

namespace {

const std::string kUtf8Folder = "gr\xC3\xBC\xC3\x9F" "e";                    // grüße
const std::string kUtf8File = kUtf8Folder + "/\xE6\x97\xA5\xE6\x9C\xAC.txt";  // grüße/日本.txt

// The tree every peer archives: text, incompressible and empty files, nested
// and empty folders, UTF-8 names, an entry larger than the 64 KiB buffers.
class PeerArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    files = {
        {"plain.txt", TextBytes(50000, 1)},
        {"random.bin", RandomBytes(300000, 2)},
        {"empty.txt", {}},
        {"sub/deeper/notes.md", TextBytes(1234, 3)},
        {"sub/mixed.dat", TextBytes(90000, 4) + RandomBytes(90000, 5)},
        {kUtf8File, TextBytes(777, 6)},
    };
    folders = {"sub/", "sub/deeper/", "emptydir/", kUtf8Folder + "/"};
    for (const auto& [name, data] : files) {
      fs::create_directories((src / name).parent_path());
      WriteFile(src / name, data);
    }
    fs::create_directories(src / "emptydir");
  }

  bool Have(const char* program) {
    if (HaveProgram(program)) return true;
    ADD_FAILURE() << program << " is not installed (scripts/setup installs it)";
    return false;
  }

  // How many entries of the archive have a data descriptor (flag bit 3).
  int DataDescriptors(const fs::path& archive) {
    std::string out;
    quarn::test::Run("python3 -c 'import sys, zipfile; print(sum(1 for i in zipfile.ZipFile(sys.argv[1]).infolist() "
                     "if i.flag_bits & 8))' " + Quote(archive), &out);
    return std::atoi(out.c_str());
  }

  std::string InSource(const std::string& command) { return "cd " + Quote(src) + " && " + command; }

  // Runs a Python script with the source folder and the archive path as
  // arguments.
  void RunPython(const std::string& script, const fs::path& archive) {
    const fs::path py = work / "make.py";
    WriteFile(py, script);
    ASSERT_EQ(quarn::test::Run("python3 " + Quote(py) + " " + Quote(src) + " " + Quote(archive) + " 2>&1"), 0);
  }

  // Lists and extracts the archive and compares everything with the source;
  // every maker here stores an entry for each folder.
  void Check(const fs::path& archive) {
    ZipFile zip = ZipFile::Open(KivPlatform::ToWide(archive.string()).c_str(), ZipFile::ReadOnly);
    ASSERT_TRUE(zip) << archive;
    std::set<std::string> expected;
    for (const auto& [name, data] : files) expected.insert(name);
    expected.insert(folders.begin(), folders.end());
    std::set<std::string> listed;
    for (const ZipFileInfo& info : zip.GetFileInfo()) {
      const std::string name = KivPlatform::ToNarrow(info.name.str());
      listed.insert(name);
      const auto f = files.find(name);
      if (f != files.end()) {
        EXPECT_EQ(info.uncompressedSize, f->second.size()) << name;
      }
    }
    EXPECT_EQ(listed, expected);

    const fs::path out = work / ("out-" + archive.filename().string());
    fs::create_directories(out);
    ZipFile::NameList extracted;
    ASSERT_TRUE(zip.ExtractToDirectory(KivPlatform::ToWide(out.string()).c_str(), {}, &extracted));
    EXPECT_EQ(extracted.size(), listed.size());
    for (const auto& [name, data] : files) EXPECT_TRUE(ReadFile(out / name) == data) << name;
    for (const std::string& folder : folders) EXPECT_TRUE(fs::is_directory(out / folder)) << folder;
    // Reading through the random-access wrapper gives the same bytes.
    KivUtils::Stream s = zip.OpenFile(L"sub/mixed.dat", true);
    ASSERT_TRUE(s);
    EXPECT_EQ(ReadAll(s, nullptr, 65536), files["sub/mixed.dat"]);
  }

  TempDir work;
  fs::path src = work / "src";
  std::map<std::string, Bytes> files;
  std::vector<std::string> folders;
};

}  // namespace

TEST_F(PeerArchives, InfoZip) {
  if (!Have("zip")) return;
  struct Case {
    const char* file;
    const char* options;
  } cases[] = {
      {"deflated.zip", "-r -q"},
      {"stored.zip", "-r -q -0"},
      {"best.zip", "-r -q -9"},
      {"zip64.zip", "-r -q -fz"},  // Zip64 fields and end records forced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path archive = work / c.file;
    ASSERT_EQ(quarn::test::Run(InSource("LC_ALL=C.UTF-8 zip " + std::string(c.options) + " " + Quote(archive) + " .")), 0);
    Check(archive);
  }
}

// zip writing to a pipe cannot go back to its local headers: every entry is
// followed by a data descriptor.
TEST_F(PeerArchives, InfoZipStreamedWithDataDescriptors) {
  if (!Have("zip")) return;
  const fs::path archive = work / "streamed.zip";
  ASSERT_EQ(quarn::test::Run(InSource("LC_ALL=C.UTF-8 zip -q -r - . | cat > " + Quote(archive))), 0);
  EXPECT_EQ(DataDescriptors(archive), int(files.size()));
  Check(archive);
}

TEST_F(PeerArchives, PythonZipfile) {
  if (!Have("python3")) return;
  // Deflated, with folder entries; one archive with Zip64 extra fields forced
  // on every entry; one written to a pipe, so with data descriptors.
  const std::string common = R"(
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
def entries():
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for d in dirs:
            yield os.path.relpath(os.path.join(root, d), src) + "/", None
        for f in sorted(files):
            p = os.path.join(root, f)
            yield os.path.relpath(p, src), p
)";
  struct Case {
    const char* file;
    const char* body;
  } cases[] = {
      {"py-deflated.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name, path in entries():
        if path is None:
            z.mkdir(name)
        else:
            z.write(path, name)
)"},
      {"py-zip64.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name, path in entries():
        if path is None:
            z.mkdir(name)
        else:
            with open(path, "rb") as f, z.open(name, "w", force_zip64=True) as w:
                w.write(f.read())
)"},
      {"py-streamed.zip", R"(
import subprocess
with open(out, "wb") as target:
    cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=target)
    with zipfile.ZipFile(cat.stdin, "w", zipfile.ZIP_DEFLATED) as z:
        for name, path in entries():
            if path is None:
                z.writestr(name, b"")
            else:
                with open(path, "rb") as f, z.open(name, "w") as w:
                    w.write(f.read())
    cat.stdin.close()
    cat.wait()
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path archive = work / c.file;
    RunPython(common + c.body, archive);
    Check(archive);
  }
  EXPECT_GE(DataDescriptors(work / "py-streamed.zip"), int(files.size()));
}

// More than 65,535 entries: the counts come from the Zip64 end record.
TEST(PeerArchivesMany, PythonZipfileWithZip64Counts) {
  ASSERT_TRUE(HaveProgram("python3")) << "python3 is not installed (scripts/setup installs it)";
  TempDir work;
  const fs::path archive = work / "many.zip";
  const fs::path py = work / "many.py";
  WriteFile(py, std::string(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(70000):
        z.writestr("e%05d" % i, b"%d" % i)
)"));
  ASSERT_EQ(quarn::test::Run("python3 " + Quote(py) + " " + Quote(archive)), 0);
  const Bytes b = ReadFile(archive);
  ZipFile zip = OpenBytes(b);
  ASSERT_TRUE(zip);
  const auto names = zip.GetFileNames();
  ASSERT_EQ(names.size(), 70000u);
  EXPECT_EQ(names.back().str(), L"e69999");
  EXPECT_EQ(EntryBytes(zip, L"e65536"), ToBytes("65536"));
}
