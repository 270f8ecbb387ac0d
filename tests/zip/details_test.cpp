// The members for tools: entry details and extraction with an observer.
#include "zip_test_util.h"

#include <map>

using namespace quarn::test;

namespace {

// The method is the number ZIP records use: 0 stores the data as it is, 8 deflates it. Fields not
// passed here keep the defaults of BuildEntry, so a test changes them on the result.
BuildEntry Entry(const std::string& name, const Bytes& data, uint16_t method = 0) {
  BuildEntry e;
  e.name = name;
  e.data = data;
  e.method = method;
  return e;
}

// What one extraction reported, filled by Recorder. The maps are keyed by the narrow entry name,
// so two entries of the same name would share one slot.
struct Seen {
  std::vector<std::string> log;  // "Begin name", "End name", "Failed name reason"
  std::map<std::string, Bytes> data;
  std::map<std::string, uint32_t> crc;
};

// The returned observer holds a reference to seen, which must outlive the extraction. Data events
// leave no line in the log, so expected logs do not depend on how many pieces the data comes in.
KivUtils::basic_safe_function<void(const ZipExtractEvent&)> Recorder(Seen& seen) {
  return [&seen](const ZipExtractEvent& ev) {
    const std::string name = KivPlatform::ToNarrow(std::wstring(ev.name));
    switch (ev.kind) {
      case ZipExtractEvent::Begin:
        seen.log.push_back("Begin " + name);
        // Taken at Begin, before any data of the entry has come, so it is the checksum the event
        // carries and not one computed from the pieces.
        seen.crc[name] = ev.crc;
        break;
      case ZipExtractEvent::Data: {
        auto& d = seen.data[name];
        const auto* p = static_cast<const uint8_t*>(ev.data);
        // Appended, since one entry may come in several Data events; joined in order they must
        // give the whole content.
        d.insert(d.end(), p, p + ev.size);
        break;
      }
      case ZipExtractEvent::End:
        seen.log.push_back("End " + name);
        break;
      case ZipExtractEvent::Failed:
        // The reason is logged as its number; FailuresSayWhyAndStopTheWalk expects 1 for an unsafe
        // name, 2 for a file that cannot be created and 3 for damaged data.
        seen.log.push_back("Failed " + name + " " + std::to_string(static_cast<int>(ev.failure)));
        break;
      case ZipExtractEvent::Skipped:
        seen.log.push_back("Skipped " + name);
        break;
    }
  };
}

}  // namespace

TEST(ZipEntryDetails, RecordFieldsBesideTheInfo) {
  const Bytes text = TextBytes(50000, 7);
  BuildEntry deflated = Entry("dir/text.txt", text, 8);
  deflated.externalAttributes = 0x81A40020;  // rw-r--r-- from Unix, archive bit
  const Built a = BuildZip({Entry("dir/", {}), deflated, Entry("raw.bin", RandomBytes(1000, 2))});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  const auto details = zip.GetEntryDetails();
  const auto infos = zip.GetFileInfo();
  ASSERT_EQ(details.size(), 3u);
  for (size_t i = 0; i < details.size(); ++i) EXPECT_EQ(details[i].info.name.str(), infos[i].name.str());
  EXPECT_EQ(details[1].method, 8);
  EXPECT_EQ(details[1].crc, Crc(text));
  EXPECT_EQ(details[1].externalAttributes, 0x81A40020u);
  // Only the low part of 0x81A40020 shows here, while externalAttributes above keeps the Unix mode
  // in the high 16 bits too.
  EXPECT_EQ(details[1].info.attributes, 0x20u);
  EXPECT_EQ(details[1].info.uncompressedSize, text.size());
  EXPECT_EQ(details[2].method, 0);
  // Bit 11 of the ZIP flags, which marks the name and comment as UTF-8.
  EXPECT_EQ(details[2].flags & 0x0800, 0x0800);
  // The pattern rule is GetFileInfo's.
  const auto some = zip.GetEntryDetails(L"dir/.*");
  // The folder "dir/" matches as well, since .* may match nothing; "raw.bin" does not.
  ASSERT_EQ(some.size(), 2u);
  EXPECT_TRUE(ZipFile().GetEntryDetails().empty());
}

TEST(ZipObservedExtraction, EventsCarryEveryByteAndTheRecordedCrc) {
  const Bytes big = TextBytes(300000, 9);  // several pieces
  const Built a = BuildZip({Entry("docs/", {}), Entry("docs/big.txt", big, 8), Entry("skip.me", ToBytes("x")),
                            Entry("empty", {})});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  TempDir dir;
  Seen seen;
  ZipFile::NameList extracted;
  // The exclusion matches "skip.me" whatever its case. The entry leaves no trace in the log, not
  // even a Skipped event, and is not among the extracted names.
  ASSERT_TRUE(zip.ExtractToDirectory(dir.wide().c_str(), {L"SKIP.ME"}, &extracted, Recorder(seen)));
  EXPECT_EQ(seen.log, (std::vector<std::string>{"Begin docs/", "End docs/", "Begin docs/big.txt",
                                                "End docs/big.txt", "Begin empty", "End empty"}));
  EXPECT_EQ(seen.data["docs/big.txt"], big);
  EXPECT_EQ(seen.crc["docs/big.txt"], Crc(big));
  EXPECT_EQ(ReadFile(dir / "docs/big.txt"), big);
  // The folder and the empty file count too.
  EXPECT_EQ(extracted.size(), 3u);
}

// An unsafe name fails without a Begin, the other failures come after one. In each case the
// failure is the last event and the call returns false.
TEST(ZipObservedExtraction, FailuresSayWhyAndStopTheWalk) {
  const Bytes text = TextBytes(20000, 3);
  Bytes cut = RawDeflate(text);
  // Half of the deflate stream ends before the 20,000 bytes are complete, so the failure comes
  // while the data is being read.
  cut.resize(cut.size() / 2);
  BuildEntry damaged = Entry("damaged.txt", text, 8);
  damaged.stored = cut;
  struct Case {
    const char* what;
    std::vector<BuildEntry> entries;
    const char* blocker;  // a file put where a folder must go
    std::vector<std::string> log;
  } cases[] = {
      {"unsafe name", {Entry("ok.txt", ToBytes("ok")), Entry("../out.txt", ToBytes("no")), Entry("later", {})},
       nullptr, {"Begin ok.txt", "End ok.txt", "Failed ../out.txt 1"}},
      {"cannot create", {Entry("sub/file.txt", ToBytes("data"))}, "sub", {"Begin sub/file.txt", "Failed sub/file.txt 2"}},
      {"damaged data", {damaged, Entry("later", {})}, nullptr, {"Begin damaged.txt", "Failed damaged.txt 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Built a = BuildZip(c.entries);
    ZipFile zip = OpenBytes(a.bytes);
    ASSERT_TRUE(zip);
    TempDir dir;
    // With a plain file named "sub" in place, the folder that "sub/file.txt" needs cannot be made.
    if (c.blocker) WriteFile(dir / c.blocker, std::string("in the way"));
    Seen seen;
    EXPECT_FALSE(zip.ExtractToDirectory(dir.wide().c_str(), {}, nullptr, Recorder(seen)));
    EXPECT_EQ(seen.log, c.log);
    // Where "../out.txt" would land if its name were followed out of the target folder.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "out.txt"));
    EXPECT_FALSE(fs::exists(dir / "damaged.txt")) << "a partial file is removed";
    EXPECT_FALSE(fs::exists(dir / "later"));
  }
}

TEST(ZipEntryDetails, ForEachEntryShowsWhatGetEntryDetailsCopies) {
  BuildEntry commented = Entry("b/two.txt", TextBytes(9000, 1), 8);
  commented.comment = "second";
  const Built a = BuildZip({Entry("one.bin", RandomBytes(300, 4)), commented, Entry("b/", {})});
  ZipFile zip = OpenBytes(a.bytes);
  ASSERT_TRUE(zip);
  // The cast gives the list one element type; a bare nullptr beside the literals would not
  // compile.
  for (const wchar_t* pattern : {static_cast<const wchar_t*>(nullptr), L"b/.*", L"none"}) {
    SCOPED_TRACE(pattern ? KivPlatform::ToNarrow(pattern) : "null");
    const auto details = zip.GetEntryDetails(pattern);
    size_t i = 0;
    zip.ForEachEntry(pattern, [&](const ZipEntryView& v) {
      // A fatal assertion leaves only this lambda, which is enough to keep the index below in
      // range.
      ASSERT_LT(i, details.size());
      const ZipEntryDetails& d = details[i++];
      EXPECT_EQ(std::wstring(v.name), d.info.name.str());
      EXPECT_EQ(std::wstring(v.comment), d.info.comment.str());
      EXPECT_EQ(v.modifiedTime, d.info.modifiedTime);
      EXPECT_EQ(v.compressedSize, d.info.compressedSize);
      EXPECT_EQ(v.uncompressedSize, d.info.uncompressedSize);
      EXPECT_EQ(v.attributes, d.info.attributes);
      EXPECT_EQ(v.method, d.method);
      EXPECT_EQ(v.crc, d.crc);
      EXPECT_EQ(v.externalAttributes, d.externalAttributes);
    });
    // Catches a walk that visits too few entries; one that visits too many fails inside the
    // lambda.
    EXPECT_EQ(i, details.size());
  }
  // Shows that the comparison above ran on real entries, "b/two.txt" and "b/", and not on two
  // empty results.
  EXPECT_EQ(zip.GetEntryDetails(L"b/.*").size(), 2u);
  bool called = false;
  ZipFile().ForEachEntry(nullptr, [&](const ZipEntryView&) { called = true; });
  EXPECT_FALSE(called);
}
