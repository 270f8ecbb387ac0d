// Entry names beyond the Basic Multilingual Plane: found ignoring case (a
// Deseret capital and its small letter are one code point each, a surrogate
// pair each where wchar_t is UTF-16), written as four-byte UTF-8, extracted
// under their exact names.
#include "zip_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

namespace qt = quarn::test;
namespace fs = std::filesystem;

// U+1F600 (no case), U+10400 DESERET CAPITAL LONG I and its small letter
// U+10428, U+1E900 ADLAM CAPITAL ALIF and U+1E922.
const std::wstring kEmoji = L"\U0001F600";
const std::wstring kCapital = L"\U00010400", kSmall = L"\U00010428";
const std::wstring kAdlamCapital = L"\U0001E900", kAdlamSmall = L"\U0001E922";

qt::BuildEntry Entry(const std::wstring& name, const std::string& data) {
  qt::BuildEntry e;
  e.name = KivPlatform::ToNarrow(name);
  e.data = qt::ToBytes(data);
  return e;
}

TEST(NameCase, AstralNamesAreFoundIgnoringCase) {
  const std::wstring folder = kEmoji + L"/" + kCapital + L"Dir/";
  const std::wstring name = folder + L"A" + kAdlamCapital + L".txt";
  const qt::Built built = qt::BuildZip({Entry(L"other.txt", "o"), Entry(name, "astral")});
  ZipFile zip = qt::OpenBytes(built.bytes);  // over the bytes, which must outlive it
  ASSERT_TRUE(zip);
  ASSERT_EQ(qt::Names(zip), (std::vector<std::wstring>{L"other.txt", name}));
  struct Lookup {
    std::wstring name;
    bool found;
  } lookups[] = {
      {name, true},
      {kEmoji + L"/" + kSmall + L"dir/a" + kAdlamSmall + L".TXT", true},
      {kEmoji + L"/" + kSmall + L"DIR/A" + kAdlamCapital + L".txt", true},
      // A different letter of the block, and the pair's halves swapped.
      {kEmoji + L"/" + std::wstring(L"\U00010401") + L"dir/a" + kAdlamSmall + L".txt", false},
      {kEmoji + L"/" + kSmall + L"dir/a" + kAdlamSmall + L".tx", false},
  };
  // Twice: the first lookup walks the records, the second builds the index.
  for (int round = 0; round < 2; ++round)
    for (const Lookup& l : lookups) {
      SCOPED_TRACE(KivPlatform::ToNarrow(l.name) + " round " + std::to_string(round));
      EXPECT_EQ(zip.DoesFileExist(l.name.c_str()), l.found);
      KivUtils::Stream s = zip.OpenFile(l.name.c_str());
      EXPECT_EQ(bool(s), l.found);
      if (s) {
        EXPECT_EQ(qt::ReadAll(s), qt::ToBytes("astral"));
      }
    }

  // Leaving a folder out ignores case the same way.
  qt::TempDir dir;
  ZipFile::NameList extracted;
  std::vector<std::string> failed;
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide("out").c_str(), {kEmoji + L"/" + kSmall + L"dIR/"}, &extracted,
                                     [&](const ZipExtractEvent& ev) {
                                       if (ev.kind == ZipExtractEvent::Failed)
                                         failed.push_back(KivPlatform::ToNarrow(std::wstring(ev.name)) + " " +
                                                          std::to_string(int(ev.failure)));
                                     }))
      << ::testing::PrintToString(failed);
  EXPECT_EQ(extracted, (ZipFile::NameList{L"other.txt"}));
}

// U+1F480, whose low surrogate (DC80) is also where the host keeps a byte
// that was not UTF-8: in a pair it is a character like any other.
TEST(NameCase, AstralNamesRoundTripAsUtf8AndOnDisk) {
  qt::TempDir dir;
  const std::wstring name = kEmoji + kCapital + L"\U0001F480.txt";
  {
    ZipFile zip = ZipFile::Create(dir.wide("t.zip").c_str());
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip.AddFile(name.c_str(), "x", 1, ZipFile::Normal));
    ASSERT_TRUE(zip.Close());
  }
  // Four bytes each in the record, not six (two encoded surrogates).
  const qt::Bytes bytes = qt::ReadFile(dir / "t.zip");
  const std::string utf8 = "\xF0\x9F\x98\x80\xF0\x90\x90\x80\xF0\x9F\x92\x80.txt";
  const qt::Bytes encoded(utf8.begin(), utf8.end());
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), encoded.begin(), encoded.end()), bytes.end());

  ZipFile zip = ZipFile::Open(dir.wide("t.zip").c_str(), ZipFile::ReadOnly);
  ASSERT_TRUE(zip);
  EXPECT_EQ(qt::Names(zip), (std::vector<std::wstring>{name}));
  const std::vector<ZipEntryDetails> details = zip.GetEntryDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].flags & 0x0800, 0x0800) << "marked as UTF-8";
  EXPECT_TRUE(zip.DoesFileExist((kEmoji + kSmall + L"\U0001F480.TXT").c_str()));
  ZipExtractOptions o;
  for (unsigned threads : {1u, 4u}) {
    const std::string out = "out" + std::to_string(threads);
    ASSERT_TRUE(zip.ExtractToDirectory(dir.wide(out).c_str(), o, nullptr, {}, threads));
    EXPECT_EQ(qt::PathsBelow(dir / out), (std::set<std::string>{utf8}));
  }
  ASSERT_TRUE(zip.ExtractFile((kEmoji + kSmall + L"\U0001F480.txt").c_str(), dir.wide("single" + utf8).c_str()));
  EXPECT_EQ(qt::ReadFile(dir.path() / qt::U8Path("single" + utf8)), qt::ToBytes("x"));
}

}  // namespace
