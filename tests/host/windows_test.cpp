// The host layer on Windows: what the POSIX-only tests check there, done
// with HANDLEs, share modes, the system's temporary names and time zone, and
// DLLs.
#include <kiv/kiv.h>

#include "test_util.h"

#include <windows.h>

#include <set>

using namespace KivUtils;
using quarn::test::ReadFile;
using quarn::test::TempDir;
using quarn::test::WriteFile;

namespace {

// Turns a literal into the byte vector that the test helper ReadFile is compared with.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A second opener of a file, with the access and sharing it asks for.
HANDLE OpenAgain(const std::wstring& path, DWORD access, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) {
  // By default this opener shares everything, so a refusal comes from the share mode of the stream
  // that already holds the file. OPEN_EXISTING keeps it from creating a file when the path is
  // wrong; the caller closes the handle.
  return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// What others may do with a file while one of our streams holds it.
TEST(WindowsFileStream, ShareModes) {
  TempDir dir;
  const std::wstring path = dir.wide("f.bin");
  WriteFile(dir / "f.bin", std::string("content"));
  const std::wstring moved = dir.wide("moved.bin");
  // The streams are made by functions so that each is opened in its own round; opened together,
  // they would refuse one another. Share 3 lets others read and write, share 1 only read and share
  // 0 neither, and none of the three allows a rename.
  struct Case {
    const char* label;
    std::function<Stream()> open;
    bool othersRead, othersWrite, othersRename;
  } cases[] = {
      {"OpenForRead", [&] { return FileStream::OpenForRead(path.c_str()); }, true, false, true},
      {"OpenForReadWrite share 3", [&] { return FileStream::OpenForReadWrite(path.c_str(), 3); }, true, true, false},
      {"OpenForReadWrite share 1", [&] { return FileStream::OpenForReadWrite(path.c_str(), 1); }, true, false, false},
      {"OpenForReadWrite share 0", [&] { return FileStream::OpenForReadWrite(path.c_str(), 0); }, false, false, false},
      {"Create", [&] { return FileStream::Create(path.c_str()); }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Stream s = c.open();
    ASSERT_TRUE(s);
    for (const auto& [access, expected] :
         {std::pair<DWORD, bool>{GENERIC_READ, c.othersRead}, {GENERIC_WRITE, c.othersWrite}}) {
      const HANDLE h = OpenAgain(path, access);
      EXPECT_EQ(h != INVALID_HANDLE_VALUE, expected) << "access " << std::hex << access;
      // The error code tells a refusal by share mode from other failures, such as a missing file
      // or missing rights, which would also give an invalid handle.
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      else EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // Renaming needs delete access to the file, so it works only while the stream shares deletion.
    // Of these cases only OpenForRead does.
    const bool renamed = MoveFileExW(path.c_str(), moved.c_str(), 0) != 0;
    EXPECT_EQ(renamed, c.othersRename);
    if (renamed) {
      // The next case opens the file by its old name, so the name is restored at once, while the
      // stream is still open.
      ASSERT_TRUE(MoveFileExW(moved.c_str(), path.c_str(), 0));
    }
  }
}

// CreateEx reads and writes through the handle's own file pointer, as the
// caller's own ReadFile and WriteFile do; a clone has a position of its own
// and leaves that pointer alone.
TEST(WindowsFileStream, CreateExWorksOnTheHandlesOwnFilePointer) {
  TempDir dir;
  const std::wstring path = dir.wide("shared.bin");
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A move by zero from the current place reports the handle's file pointer without changing it.
  const auto pointer = [&] {
    LARGE_INTEGER zero{}, at{};
    EXPECT_TRUE(SetFilePointerEx(h, zero, &at, FILE_CURRENT));
    return at.QuadPart;
  };
  {
    // With false the handle stays the test's own, which is why it is closed by hand further down.
    Stream s = FileStream::CreateEx(h, false, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s.Write("hello", 5));
    EXPECT_EQ(pointer(), 5) << "the write moved the handle's file pointer";
    DWORD put = 0;
    // Five arguments select the Win32 WriteFile, not the test helper of the same name. The six
    // bytes go in at 5, where the stream's write ended, so both now stand at 11.
    ASSERT_TRUE(WriteFile(h, " world", 6, &put, nullptr));
    EXPECT_EQ(s.GetPosition(), 11u) << "and the caller's write moves the stream";
    Stream c = s.Clone();
    ASSERT_TRUE(c);
    EXPECT_EQ(c.GetPosition(), 11u);
    // The clone starts at the position of its source, 11, which is the end of the file, so it has
    // to go back before it can read anything.
    ASSERT_TRUE(c.SeekToBegin());
    char five[5];
    ASSERT_TRUE(c.Read(five, 5));
    EXPECT_EQ(std::string(five, 5), "hello");
    EXPECT_EQ(pointer(), 11) << "a clone's reads are its own";
    // Five back from the end at 11 gives 6, and the handle's pointer must agree, because the
    // stream keeps no separate position.
    EXPECT_EQ(s.Seek(-5, STREAM_SEEK_END), 6u);
    EXPECT_EQ(pointer(), 6);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 11u);
  }
  // Not owned: still open after the streams are gone.
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(h, &flags));
  // Must come before the next open: that one shares reading only, and Windows would refuse it
  // while this handle with write access is open.
  CloseHandle(h);

  const HANDLE readOnly = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  {
    // With true the stream takes the handle over, so the test must not close it. The failed write
    // leaves the pointer at 0, and the read after it gets all 11 bytes.
    Stream s = FileStream::CreateEx(readOnly, true, L"name");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s.Write("x", 1)) << "the handle has no write access";
    char all[11];
    ASSERT_TRUE(s.Read(all, 11));
    EXPECT_EQ(std::string(all, 11), "hello world");
  }
  EXPECT_FALSE(GetHandleInformation(readOnly, &flags)) << "an owned handle is closed with the last stream";
  // Win32 has two values for no handle: CreateFileW fails with INVALID_HANDLE_VALUE, while other
  // functions return null. Both must give an empty stream.
  EXPECT_FALSE(FileStream::CreateEx(INVALID_HANDLE_VALUE, false, nullptr));
  EXPECT_FALSE(FileStream::CreateEx(nullptr, false, nullptr));
}

// STATSTG::pwcsName comes from CoTaskMemAlloc, as COM callers free it.
TEST(WindowsFileStream, StatNameIsForCoTaskMemFree) {
  TempDir dir;
  Stream s = FileStream::Create(dir.wide("x").c_str());
  ASSERT_TRUE(s);
  STATSTG st{};
  // STATFLAG_DEFAULT asks for the name, unlike STATFLAG_NONAME, and makes the caller its owner.
  ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  ASSERT_NE(st.pwcsName, nullptr);
  EXPECT_EQ(std::wstring(st.pwcsName), dir.wide("x"));
  CoTaskMemFree(st.pwcsName);
}

TEST(WindowsSystemIO, ReplaceOverAnExistingFileAndOverOneOpenElsewhere) {
  TempDir dir;
  const std::wstring target = dir.wide("archive.zip"), replacement = dir.wide("new.tmp");
  // A successful replacement uses up new.tmp, so both files are written afresh before a round that
  // needs the old state.
  const auto reset = [&] {
    WriteFile(dir / "archive.zip", std::string("old content"));
    WriteFile(dir / "new.tmp", std::string("new"));
  };
  const auto replace = [&] { return SystemIO::File::Replace(replacement.c_str(), target.c_str(), 0, {}, true); };

  reset();
  ASSERT_TRUE(replace());
  EXPECT_EQ(ReadFile(dir / "archive.zip"), Bytes("new"));
  EXPECT_FALSE(SystemIO::File::Exists(replacement.c_str()));

  // A reader of ours lets the file be replaced, and keeps reading the old data.
  reset();
  {
    Stream reader = FileStream::OpenForRead(target.c_str());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(replace());
    // The open handle follows the file and not its name: it still reads the 11 bytes of "old
    // content", while the name already leads to the new file.
    char buf[11];
    ASSERT_TRUE(reader.Read(buf, 11));
    EXPECT_EQ(std::string(buf, 11), "old content");
  }
  EXPECT_EQ(ReadFile(dir / "archive.zip"), Bytes("new"));

  // A holder that does not share deletion keeps its file: the replacement
  // fails and both files stay as they were.
  reset();
  {
    Stream holder = FileStream::OpenForReadWrite(target.c_str(), 3);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(replace());
  }
  EXPECT_EQ(ReadFile(dir / "archive.zip"), Bytes("old content"));
  EXPECT_EQ(ReadFile(dir / "new.tmp"), Bytes("new"));

  // Onto a name that is not taken yet.
  const std::wstring fresh = dir.wide("fresh.zip");
  // No reset is needed here, since the failed replacement above left new.tmp in place.
  ASSERT_TRUE(SystemIO::File::Replace(replacement.c_str(), fresh.c_str(), 0, {}, false));
  EXPECT_EQ(ReadFile(dir / "fresh.zip"), Bytes("new"));
}

TEST(WindowsSystemIO, IsOpenElsewhereWhileAnotherHandleIsOpen) {
  TempDir dir;
  WriteFile(dir / "f", std::string("x"));
  const std::wstring path = dir.wide("f");
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(path.c_str()));
  // Runs from sharing nothing to sharing everything. The last one matters most: an ordinary shared
  // open would succeed beside it, so the check has to notice a holder that refuses nobody.
  for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(share);
    const HANDLE h = OpenAgain(path, GENERIC_READ, share);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SystemIO::File::IsOpenElsewhere(path.c_str()));
    CloseHandle(h);
    EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(path.c_str())) << "closed again";
  }
  {
    Stream s = FileStream::OpenForRead(path.c_str());
    ASSERT_TRUE(s);
    EXPECT_TRUE(SystemIO::File::IsOpenElsewhere(path.c_str())) << "one of our own streams";
  }
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(path.c_str()));
  // What cannot be open as a file counts as not open: a missing name, a folder and null all answer
  // false instead of failing.
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(dir.wide("missing").c_str()));
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(dir.wide().c_str())) << "a folder is not an open file";
  EXPECT_FALSE(SystemIO::File::IsOpenElsewhere(nullptr));
}

TEST(WindowsSystemIO, TempFileNamesAreUniqueFiles) {
  TempDir dir;
  std::set<std::wstring> names;
  for (int i = 0; i < 40; ++i) {
    // Odd rounds ask for .zip and even ones pass null, which gives .tmp.
    const auto name = SystemIO::Path::GetTempFileNameW(dir.wide().c_str(), L"qz", i % 2 ? L".zip" : nullptr);
    ASSERT_FALSE(name.IsEmpty());
    // The file already exists when its name is returned. That reserves the name, so a later call
    // cannot hand it out again.
    EXPECT_TRUE(SystemIO::File::Exists(name.c_str()));
    EXPECT_TRUE(name.EndsWith(i % 2 ? L".zip" : L".tmp", KivPlatform::IgnoreCase)) << name.c_str();
    EXPECT_TRUE(SystemIO::Path::GetFileName(name.c_str()).StartsWith(L"qz"));
    names.insert(name.str());
  }
  // The set drops duplicates, so 40 entries mean that no name came twice.
  EXPECT_EQ(names.size(), 40u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // A .zip name made by creating a .tmp file first and then changing the extension would show up
  // here as more than 40 files.
  EXPECT_EQ(files, 40u) << "nothing left behind beside them";
}

TEST(WindowsSystemIO, PathTable) {
  using namespace SystemIO::Path;
  // A separator is added only where one is missing, and the separators already there keep their
  // form. A second part with a drive or a leading separator replaces the first. "C:" with "x"
  // stays "C:x", relative to the current folder of that drive; a separator in between would turn
  // it into a path from the root.
  struct Case {
    const wchar_t *a, *b, *combined;
  } combine[] = {
      {L"C:\\a", L"b\\c", L"C:\\a\\b\\c"},   {L"C:\\a\\", L"b", L"C:\\a\\b"},   {L"C:/a/", L"b/c", L"C:/a/b/c"},
      {L"", L"b", L"b"},                     {L"C:\\a", L"", L"C:\\a"},         {L"C:\\a", L"D:\\x", L"D:\\x"},
      {L"C:\\a", L"\\x", L"\\x"},            {L"C:\\a", L"/x", L"/x"},          {L"C:", L"x", L"C:x"},
      {L"\\\\srv\\share", L"x", L"\\\\srv\\share\\x"},
  };
  for (const auto& c : combine) EXPECT_EQ(Combine(c.a, c.b).str(), c.combined) << c.a << " + " << c.b;
  // The folder loses its trailing separator except at a root: "C:\a\b\c.txt" gives "C:\a\b", but
  // "C:\c.txt" gives "C:\", because "C:" alone means the drive's current folder. A network share
  // counts as a root too.
  struct Split {
    const wchar_t *path, *folder, *file;
  } split[] = {
      {L"C:\\a\\b\\c.txt", L"C:\\a\\b", L"c.txt"}, {L"C:/a/b/c.txt", L"C:/a/b", L"c.txt"},
      {L"C:\\a/b\\c.txt", L"C:\\a/b", L"c.txt"},   {L"C:\\c.txt", L"C:\\", L"c.txt"},
      {L"C:c.txt", L"C:", L"c.txt"},               {L"\\c.txt", L"\\", L"c.txt"},
      {L"c.txt", L"", L"c.txt"},                   {L"\\\\srv\\share\\c.txt", L"\\\\srv\\share\\", L"c.txt"},
  };
  for (const auto& c : split) {
    EXPECT_EQ(GetFolderName(c.path).str(), c.folder) << c.path;
    EXPECT_EQ(GetFileName(c.path).str(), c.file) << c.path;
  }
  // Folders match without regard to case or the kind of slash, and the result keeps the spelling
  // of the path. A match has to end at a separator, so "C:\ab" does not contain "C:\abc\d".
  // Without parents a path outside the folder gives an empty result, and another drive gives one
  // even with parents, since no ".." leads there.
  struct Relative {
    const wchar_t *folder, *path;
    bool parents;
    const wchar_t* relative;
  } relative[] = {
      {L"C:\\a", L"C:\\a\\b\\c", false, L"b\\c"}, {L"C:/a/", L"C:\\a/b", false, L"b"},
      {L"c:\\A", L"C:\\a\\B", false, L"B"},       {L"C:\\a\\x", L"C:\\a\\b", false, L""},
      {L"C:\\a\\x", L"C:\\a\\b", true, L"..\\b"}, {L"C:\\ab", L"C:\\abc\\d", false, L""},
      {L"C:\\a", L"D:\\a\\b", true, L""},
  };
  for (const auto& c : relative)
    EXPECT_EQ(GetRelativePath(c.folder, c.path, c.parents).str(), c.relative) << c.folder << " | " << c.path;
}

TEST(WindowsSystemIO, FileUrlsBothWays) {
  using SystemIO::URL::FromFilePath;
  using SystemIO::URL::ToFilePath;
  // Each row has to hold in both directions. A drive path has no host, hence three slashes, while
  // the server of a network path becomes the host. Other characters are escaped as UTF-8 bytes, so
  // U+00E9 becomes %C3%A9.
  struct Case {
    const wchar_t *path, *url;
  } cases[] = {
      {L"C:\\dir\\a b.zip", L"file:///C:/dir/a%20b.zip"},
      {L"C:\\caf\u00e9\\\U0001F600.zip", L"file:///C:/caf%C3%A9/%F0%9F%98%80.zip"},
      {L"\\\\server\\share\\x.zip", L"file://server/share/x.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromFilePath(c.path).str(), c.url);
    EXPECT_EQ(ToFilePath(c.url).str(), c.path);
  }
  // Names with surrogates that are not half of a pair (a lone one, an
  // escaped byte) come back as the same file.
  for (const std::wstring& name : {std::wstring(L"C:\\a") + wchar_t(0xD800) + L"b.zip",
                                   std::wstring(L"C:\\") + wchar_t(0xDCED) + wchar_t(0xDCA0) + wchar_t(0xDC80),
                                   std::wstring(L"C:\\x") + wchar_t(0xDE00) + L"\U0001F600" + wchar_t(0xD83D)}) {
    const auto url = FromFilePath(name.c_str());
    EXPECT_EQ(ToFilePath(url.c_str()).str(), name) << url.c_str();
  }
  // Two different lone halves need different URLs. Turning both into one replacement character
  // would give two files the same address.
  EXPECT_NE(FromFilePath((std::wstring(L"C:\\") + wchar_t(0xD800)).c_str()),
            FromFilePath((std::wstring(L"C:\\") + wchar_t(0xDBFF)).c_str()));
  // The scheme is matched without regard to case, and localhost means the same as no host, so it
  // does not become a server name.
  EXPECT_EQ(ToFilePath(L"FILE://localhost/C:/x").str(), L"C:\\x");
  // The byte FF is not valid UTF-8. It comes back as the lone low surrogate 0xDC00 plus the byte,
  // 0xDCFF, so it is neither lost nor mistaken for a real character.
  EXPECT_EQ(ToFilePath(L"file:///C:/raw%FF").str(), std::wstring(L"C:\\raw") + wchar_t(0xDC80 + 0x7F));
  EXPECT_EQ(ToFilePath(L"http://host/x").str(), L"");
  EXPECT_EQ(ToFilePath(L"file:///C:/a%00b").str(), L"") << "no NUL smuggled into a path";
  EXPECT_EQ(ToFilePath(nullptr).str(), L"");
}

TEST(WindowsSystemIO, FinalPathOfFilesThatAreAndAreNotThere) {
  TempDir dir;
  std::filesystem::create_directory(dir / "there");
  WriteFile(dir / "there/real.zip", std::string("z"));
  // The temporary folder may itself be reached through a link or a short name, so the expected
  // paths are built on its final form and not on the spelling in dir.
  const std::wstring base = SystemIO::Path::GetFinalPath(dir.wide().c_str()).str();
  ASSERT_FALSE(base.empty());
  // For deeper.zip even the folder "new" is missing: the part that exists is resolved and the rest
  // is appended as it was given. Dots are folded and forward slashes become backslashes.
  struct Case {
    const char* path;
    const wchar_t* want;  // below the final test folder
  } cases[] = {
      {"there/real.zip", L"\\there\\real.zip"},
      {"there/missing.zip", L"\\there\\missing.zip"},
      {"there/new/deeper.zip", L"\\there\\new\\deeper.zip"},
      {"there/../there/./real.zip", L"\\there\\real.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SystemIO::Path::GetFinalPath(dir.wide(c.path).c_str()).str(), base + c.want);
  }
  EXPECT_TRUE(SystemIO::Path::GetFinalPath(nullptr).IsEmpty());
}

// The system's time zone decides; where it is UTC, DOS times are the UTC
// fields. In any zone they round-trip at two seconds away from a change of
// the clocks.
TEST(WindowsTime, DosTimesFollowTheSystemTimeZone) {
  TIME_ZONE_INFORMATION zone{};
  const DWORD id = GetTimeZoneInformation(&zone);
  // A bias of zero is not enough: a zone that matches UTC in winter but moves its clocks in summer
  // has a daylight bias, and its summer times differ from the UTC fields.
  const bool utc = zone.Bias == 0 && (id == TIME_ZONE_ID_UNKNOWN || zone.DaylightBias == 0);
  // A DOS date packs the year since 1980 above bit 9, the month above bit 5 and the day below; a
  // time packs hours, minutes and half the seconds. 2024 is therefore 44, and 59 seconds are
  // stored as 29.
  struct Case {
    int64_t unix;
    uint16_t date, time;  // the UTC fields
  } cases[] = {
      {1711846799, (44 << 9) | (3 << 5) | 31, (0 << 11) | (59 << 5) | 29},  // 2024-03-31 00:59:59
      {1689338097, (43 << 9) | (7 << 5) | 14, (12 << 11) | (34 << 5) | 28},  // 2023-07-14 12:34:57
      {315532800, (0 << 9) | (1 << 5) | 1, 0},                               // 1980-01-01 00:00:00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    uint16_t date = 0, time = 0;
    const Time t = Time::FromUnixTime(c.unix);
    t.ToLocalDosDate(date, time);
    // In another zone the local fields differ from the table, so there only the round trips below
    // are checked.
    if (utc) {
      EXPECT_EQ(date, c.date);
      EXPECT_EQ(time, c.time);
      EXPECT_EQ(t.ToFileTime(KivUtils::Local), t.ToFileTime(KivUtils::Utc));
    }
    const uint64_t ticks = t.ToFileTime(KivUtils::Utc);
    // West of UTC the 1980 row still lies in 1979 by local time and is moved up to the first DOS
    // date, from which the true time cannot be recovered. That value is therefore left out,
    // whatever the zone.
    if (date != ((0 << 9) | (1 << 5) | 1) || time != 0) {
      // Ticks are 100 nanoseconds, so 20,000,000 of them are two seconds. DOS time rounds down to
      // an even second: 00:59:59 comes back as 00:59:58.
      EXPECT_EQ(Time::FromLocalDosDate(date, time).ToFileTime(KivUtils::Utc), ticks - ticks % 20'000'000);
    }
    // File times keep full precision, so this way through local time must return the very same
    // value, odd seconds included.
    EXPECT_EQ(Time::FromFileTime(t.ToFileTime(KivUtils::Local), KivUtils::Local), t);
  }
  // Both start at 1, so the zero expected for the time must have been written by the call.
  uint16_t date = 1, time = 1;
  Time::FromUnixTime(100000000).ToLocalDosDate(date, time);  // 1973
  // A time before 1980 is moved up to the first DOS date at midnight instead of wrapping in the
  // year field.
  EXPECT_EQ(date, (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(time, 0);
  Time::FromUnixTime(7258118400).ToLocalDosDate(date, time);  // 2200
  // The year field has seven bits, so its largest value is 127, the year 2107. A time in 2200
  // stops there.
  EXPECT_EQ(date >> 9, 127);
  // An all-zero date has month 0 and day 0, which no calendar has; it is read as the first of
  // January 1980.
  EXPECT_EQ(Time::FromLocalDosDate(0, 0).ToFileTime(), Time::FromLocalDosDate((0 << 9) | (1 << 5) | 1, 0).ToFileTime());
  // Fields out of range carry over: month 13 of 2023 is January 2024.
  EXPECT_EQ(Time::FromLocalDosDate((43 << 9) | (13 << 5) | 1, 0).ToFileTime(),
            Time::FromLocalDosDate((44 << 9) | (1 << 5) | 1, 0).ToFileTime());
}

TEST(WindowsEncoding, AnsiCodePages) {
  EXPECT_EQ(DataEncoding::SystemCodePage(), GetACP());
  EXPECT_EQ(DataEncoding::AnsiEncode(L"caf\u00e9", 1252).str(), "caf\xE9");
  EXPECT_EQ(DataEncoding::AnsiDecode("caf\xE9", 1252).str(), L"caf\u00e9");
  // The euro sign is a single byte in code page 1252 but lies far above it in Unicode, so cutting
  // off the upper byte of the character would not pass.
  EXPECT_EQ(DataEncoding::AnsiEncode(L"\u20ac", 1252).str(), "\x80");
  // One character may take two bytes in code page 932, so the output can be longer than the input.
  EXPECT_EQ(DataEncoding::AnsiEncode(L"\u65e5", 932).str(), "\x93\xFA");
  // What the code page cannot hold becomes the system's default character
  // (one or two of them for a surrogate pair, as the system decides).
  const std::string lost = DataEncoding::AnsiEncode(L"a\U0001F600b", 1252).str();
  EXPECT_EQ(lost.substr(0, 2), "a?") << lost;
  EXPECT_EQ(lost.back(), 'b') << lost;
  EXPECT_EQ(lost.find_first_not_of('?', 1), lost.size() - 1) << lost;
  // UTF-8 can hold the character, so the surrogate pair becomes one sequence of four bytes with
  // nothing replaced.
  EXPECT_EQ(DataEncoding::AnsiEncode(L"\U0001F600", DataEncoding::CodePageUtf8).str(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(DataEncoding::AnsiEncode(L"x", 0).str(), "x") << "0 is the system's code page";
}

#ifdef QUARN_BIN_DIR
// "Beside the caller" is the folder of the DLL that holds the anchor: a
// module in another folder finds the copy there first.
TEST(WindowsLibrary, BesideTheDllThatHoldsTheAnchor) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path bin = QUARN_BIN_DIR;
  // The planted DLL is copied under two names, once as the anchor and once as the module to be
  // found. It answers 666 and the module in bin answers 42, so the answer tells which copy was
  // loaded.
  fs::copy_file(bin / "kivtest_planted.dll", dir / "kivtest_anchor.dll");
  fs::copy_file(bin / "kivtest_planted.dll", dir / "kivtest_module.dll");
  KivLibrary anchorModule((dir.wide() + L"\\kivtest_anchor").c_str(), false);
  EXPECT_FALSE(anchorModule.Load()) << "a path is refused";
  // KivLibrary refuses paths, so the anchor is loaded through the system. It has to be in the
  // process before an address inside it can be taken.
  const HMODULE anchor = LoadLibraryW((dir.wide() + L"\\kivtest_anchor.dll").c_str());
  ASSERT_NE(anchor, nullptr);
  // The address of an exported function serves as the anchor, because it lies inside the DLL whose
  // folder is wanted.
  const void* inAnchor = reinterpret_cast<const void*>(GetProcAddress(anchor, "KivTestModuleAnswer"));
  ASSERT_NE(inAnchor, nullptr);
  {
    KivLibrary lib(L"kivtest_module", true, inAnchor);
    ASSERT_TRUE(lib.Load());
    auto fn = reinterpret_cast<int (*)()>(lib.Resolve("KivTestModuleAnswer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 666) << "the copy beside the anchor";
    EXPECT_EQ(SystemIO::Path::GetFolderName(lib.GetPath().c_str()).str() + L"\\", dir.wide() + L"\\");
  }
  {
    // The same module name without an anchor of its own. The answer changes from 666 to 42, so it
    // was the anchor that chose the folder above.
    KivLibrary lib(L"kivtest_module", true);
    ASSERT_TRUE(lib.Load());
    auto fn = reinterpret_cast<int (*)()>(lib.Resolve("KivTestModuleAnswer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42) << "beside kivutils.dll";
  }
  // Comes after the last use of inAnchor, which points into this DLL, and before TempDir removes
  // the folder, since Windows does not delete a DLL that is still loaded.
  FreeLibrary(anchor);
}
#endif
