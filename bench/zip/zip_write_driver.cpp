// The library's side of compare_write.py: one change to an archive through
// ZipFile, saved by Close.
//
//   zip_write_driver delete ARCHIVE NAME        Open(ReadWrite), DeleteFileW, Close
//   zip_write_driver append ARCHIVE NAME FILE   Open(Append), AddFile (Normal), Close
//   zip_write_driver create ARCHIVE FOLDER      Create, AddDirectory, Close
//
// Exit status: 0 done, 1 the change or the save failed, 2 a wrong command line.
#include <quarn/zipfile.h>

#include <kiv/string.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zip_write_driver delete ARCHIVE NAME\n"
               "       zip_write_driver append ARCHIVE NAME FILE\n"
               "       zip_write_driver create ARCHIVE FOLDER\n");
  return 2;
}

int Fail(const char* what, const char* archive) {
  std::fprintf(stderr, "zip_write_driver: %s: %s\n", archive, what);
  return 1;
}

bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string command = argv[1];
  const char* archive = argv[2];
  const std::wstring path = KivPlatform::ToWide(archive);
  if (command == "delete" && argc == 4) {
    // Open would create a missing archive in this mode.
    if (!Exists(archive)) return Fail("no such file", archive);
    ZipFile zip = ZipFile::Open(path.c_str(), ZipFile::ReadWrite);
    if (!zip) return Fail("cannot open the archive", archive);
    if (!zip.DeleteFileW(KivPlatform::ToWide(argv[3]).c_str())) return Fail("no such entry", archive);
    return zip.Close() ? 0 : Fail("cannot save the archive", archive);
  }
  if (command == "append" && argc == 5) {
    if (!Exists(archive)) return Fail("no such file", archive);
    ZipFile zip = ZipFile::Open(path.c_str(), ZipFile::Append);
    if (!zip) return Fail("cannot open the archive", archive);
    if (!zip.AddFile(KivPlatform::ToWide(argv[3]).c_str(), KivPlatform::ToWide(argv[4]).c_str(), ZipFile::Normal))
      return Fail("cannot add the file", archive);
    return zip.Close() ? 0 : Fail("cannot save the archive", archive);
  }
  if (command == "create" && argc == 4) {
    ZipFile zip = ZipFile::Create(path.c_str());
    if (!zip) return Fail("cannot create the archive", archive);
    if (!zip.AddDirectory(KivPlatform::ToWide(argv[3]).c_str(), {})) return Fail("cannot add the folder", archive);
    return zip.Close() ? 0 : Fail("cannot save the archive", archive);
  }
  return Usage();
}
