// Opens the input as an archive (ReadWrite, over a memory stream), copies it
// raw into a new archive, deletes and adds entries in the copy, saves it and
// checks what reopening the saved bytes shows; then makes the same changes to
// the input archive itself, saves it (rebuilt and copied back into its
// stream) and checks that too.
//
// What a saved archive must show: exactly the expected names; every added
// entry with exactly its bytes and the CRC-32 of them; every entry taken from
// the input with the record it had there (a raw copy keeps CRC-32, sizes,
// method, times, attributes and comment) and, when the input's own entry read
// back whole with its CRC-32, reading back the same way; no deleted name.
// Any other outcome calls abort().
#include <quarn/zipfile.h>

#include <kiv/regex.h>
#include <kiv/stream.h>
#include <kiv/string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Name = KivStringT<wchar_t>;

constexpr uint64_t kEntryCap = 1 << 20;      // larger entries are not read
constexpr uint64_t kRunBudget = 24u << 20;   // bytes read from entries per input
constexpr uint64_t kCopyBudget = 32u << 20;  // stored bytes a copy may move
constexpr wchar_t kPattern[] = L".*(\\.tmp|~)";

void Check(bool ok) {
  if (!ok) std::abort();
}

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
};

std::wstring Fold(const Name& n) {
  std::wstring s = n.str();
  for (wchar_t& c : s) c = KivPlatform::detail::Lower(c);
  return s;
}

bool HasNul(const Name& n) { return n.view().find(L'\0') != std::wstring_view::npos; }
bool IsFolder(const Name& n) { return !n.IsEmpty() && n[n.GetLength() - 1] == L'/'; }

// The rule of replacement and leave-out lists: a folder name covers every
// name below it, any other name itself; case ignored.
bool Covers(const Name& pattern, const Name& name) {
  if (IsFolder(pattern)) return name.StartsWith(pattern.view(), KivPlatform::IgnoreCase);
  return name.CompareNoCase(pattern.view()) == 0;
}

// Reads a stream to its end. False on a failed read, or when more than cap
// bytes (or more than the run's budget) come out.
bool ReadAll(KivUtils::Stream& s, uint64_t cap, uint64_t& budget, Bytes* out, uint32_t& crc,
             uint64_t& count) {
  crc = 0;
  count = 0;
  uint8_t buffer[8192];
  for (;;) {
    ULONG got = 0;
    if (FAILED(s->Read(buffer, sizeof buffer, &got))) return false;
    if (got == 0) return true;
    if (got > sizeof buffer || got > budget || count + got > cap) return false;
    budget -= got;
    crc = Crc32(buffer, got, crc);
    count += got;
    if (out) out->insert(out->end(), buffer, buffer + got);
  }
}

// An input entry, as the input archive lists and reads it.
struct Source {
  ZipEntryDetails details;
  // The newest record of its name (the one OpenFile reads), and it read back
  // whole: uncompressedSize bytes with the recorded CRC-32.
  bool sound = false;
};

// One entry the saved archive must hold: an input entry (an index into the
// input's listing) or an added one (an index into the added contents).
struct Item {
  Name name;
  int source = -1;
  int added = -1;
};

struct Model {
  std::vector<Item> items;
  std::vector<Name> deleted;

  size_t Erase(const std::function<bool(const Name&)>& match) {
    const size_t before = items.size();
    for (const Item& i : items)
      if (match(i.name)) deleted.push_back(i.name);
    items.erase(std::remove_if(items.begin(), items.end(), [&](const Item& i) { return match(i.name); }),
                items.end());
    return before - items.size();
  }
  // A new entry replaces what its name covers (a folder: everything below
  // it); a raw copy only the entries of its own name.
  void Replace(const Name& name, int source, int added, bool copy = false) {
    Erase([&](const Name& n) { return copy ? n.CompareNoCase(name.view()) == 0 : Covers(name, n); });
    items.push_back({name, source, added});
  }
};

struct Plan {
  std::vector<Name> deleteNames;  // DeleteFileW, or DeleteFolder for a folder name
  Name deletePrefix;              // a DeleteFolder of a name's first segment, or empty
  bool patternFirst = false;      // DeleteFiles before the additions, else after
  Name replaced;                  // AddFile over this input name, or empty
  int compression[3] = {};
  int secondLevel = 6;            // the second file goes in through CreateEntry at this level
  Bytes first, second, third;     // the three added files' contents
  size_t thirdSplit = 0;          // the random-access entry: [split, end) written first
  size_t patchAt = 0, patchLength = 0;
  Name thirdName, folderName;
};

const Name kFirst = L"new/first.bin";
const Name kSecond = L"new/second.dat";

Plan MakePlan(Rng& rng, const std::vector<Name>& names, const uint8_t* data, size_t size) {
  Plan p;
  for (const Name& n : names)
    if (!HasNul(n) && rng.OneIn(4)) p.deleteNames.push_back(n);
  for (const Name& n : names) {
    const size_t slash = n.view().find(L'/');
    if (slash == std::wstring_view::npos || HasNul(n) || !rng.OneIn(3)) continue;
    p.deletePrefix = Name(n.view().substr(0, slash + 1));
    break;
  }
  p.patternFirst = rng.OneIn(2);
  if (!names.empty() && rng.OneIn(3)) {
    const Name& n = names[rng.Below(names.size())];
    if (!HasNul(n) && !n.IsEmpty()) p.replaced = n;
  }
  for (int& c : p.compression) c = static_cast<int>(rng.Below(5));
  p.secondLevel = static_cast<int>(rng.Below(10));
  p.first.assign(data, data + std::min<size_t>(size, rng.Below(4096)));
  const size_t secondSize = rng.OneIn(8) ? rng.Below(140000) : rng.Below(3000);
  const uint64_t shape = rng.Next();
  for (size_t i = 0; i < secondSize; ++i)
    p.second.push_back(static_cast<uint8_t>((shape >> (i % 7)) & 1 ? i / 5 : (i * shape) >> 13));
  const size_t thirdSize = rng.Below(12000);
  for (size_t i = 0; i < thirdSize; ++i) p.third.push_back(static_cast<uint8_t>(rng.Next()));
  p.thirdSplit = rng.Below(thirdSize + 1);
  p.patchAt = rng.Below(thirdSize + 1);
  p.patchLength = rng.Below(thirdSize - p.patchAt + 1);
  p.thirdName = rng.OneIn(2) ? L"new/third.tmp" : L"new/third.raw";
  p.folderName = rng.OneIn(3) ? L"new/" : L"new/sub/";
  return p;
}

Name Converted(Name n) {
  n.Replace(L'\\', L'/');
  return n;
}

// Makes the plan's changes in zip and in its model; the added contents go to
// added (the random-access entry as it ends up).
void Apply(ZipFile& zip, const Plan& p, Model& model, std::vector<Bytes>& added) {
  const KivUtils::String::RegEx pattern =
      KivUtils::String::CreateRegEx(kPattern, KivUtils::String::icase);
  Check(static_cast<bool>(pattern));
  auto deleteByPattern = [&] {
    const size_t n =
        model.Erase([&](const Name& name) { return KivUtils::String::MatchRegEx(name.view(), pattern); });
    Check(zip.DeleteFiles(kPattern) == (n > 0 ? 1 : 0));
  };

  for (const Name& n : p.deleteNames) {
    const bool folder = IsFolder(n);
    const size_t count = model.Erase([&](const Name& e) {
      return folder ? e.StartsWith(n.view(), KivPlatform::IgnoreCase) : e.CompareNoCase(n.view()) == 0;
    });
    Check((folder ? zip.DeleteFolder(n.c_str()) : zip.DeleteFileW(n.c_str())) == (count > 0));
  }
  if (!p.deletePrefix.IsEmpty()) {
    const size_t count =
        model.Erase([&](const Name& e) { return e.StartsWith(p.deletePrefix.view(), KivPlatform::IgnoreCase); });
    Check(zip.DeleteFolder(p.deletePrefix.c_str()) == (count > 0));
  }
  if (p.patternFirst) deleteByPattern();

  const auto compression = [&](int i) { return static_cast<ZipFile::Compression>(p.compression[i]); };
  const Name firstName = p.replaced.IsEmpty() ? kFirst : Converted(p.replaced);
  Check(zip.AddFile(firstName.c_str(), p.first.data(), p.first.size(), compression(0)));
  model.Replace(firstName, -1, static_cast<int>(added.size()));
  added.push_back(p.first);

  {
    ZipNewEntry fields;
    fields.modifiedTime = 130000000000000000ull + p.second.size();
    fields.unixMode = 0100600;
    fields.level = p.secondLevel;
    KivUtils::Stream s = zip.CreateEntry(kSecond.c_str(), fields);
    Check(static_cast<bool>(s));
    Check(s.Write(p.second.data(), p.second.size()));
  }
  model.Replace(kSecond, -1, static_cast<int>(added.size()));
  added.push_back(p.second);

  // Stored with random access: the tail first, then the head, then new
  // bytes over a stretch of it, each at its own position.
  {
    Bytes third = p.third;
    KivUtils::Stream s = zip.CreateFileW(p.thirdName.c_str(), ZipFile::None, true);
    Check(static_cast<bool>(s));
    auto writeAt = [&](size_t at, const uint8_t* bytes, size_t n) {
      LARGE_INTEGER move;
      move.QuadPart = static_cast<int64_t>(at);
      Check(SUCCEEDED(s->Seek(move, STREAM_SEEK_SET, nullptr)));
      Check(s.Write(bytes, n));
    };
    writeAt(p.thirdSplit, third.data() + p.thirdSplit, third.size() - p.thirdSplit);
    writeAt(0, third.data(), p.thirdSplit);
    for (size_t i = p.patchAt; i < p.patchAt + p.patchLength; ++i) third[i] ^= 0x5A;
    writeAt(p.patchAt, third.data() + p.patchAt, p.patchLength);
    s.Release();
    model.Replace(p.thirdName, -1, static_cast<int>(added.size()));
    added.push_back(std::move(third));
  }

  // An empty folder entry, written through a deflating stream.
  Check(static_cast<bool>(zip.CreateFileW(p.folderName.c_str(), compression(2))));
  model.Replace(p.folderName, -1, static_cast<int>(added.size()));
  added.emplace_back();

  if (!p.patternFirst) deleteByPattern();
}

// Reopens saved bytes and checks them against the model.
void Verify(const Bytes& saved, const Model& model, const std::vector<Bytes>& added,
            const std::vector<Source>& sources, uint64_t& budget) {
  ZipFile zip = ZipFile::Open(KivUtils::MemStream::OpenOnRef(saved.data(), saved.size()), ZipFile::ReadOnly);
  Check(static_cast<bool>(zip));

  std::vector<std::wstring> names, expected;
  for (const Name& n : zip.GetFileNames()) names.push_back(n.str());
  for (const Item& i : model.items) expected.push_back(i.name.str());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  Check(names == expected);

  // The newest record of each name is the one OpenFile reads; it stands for
  // the model's last entry of that name.
  std::map<std::wstring, ZipEntryDetails> newest;
  for (ZipEntryDetails& d : zip.GetEntryDetails()) newest[Fold(d.info.name)] = std::move(d);
  std::map<std::wstring, const Item*> last;
  for (const Item& i : model.items) last[Fold(i.name)] = &i;

  for (const auto& [key, d] : newest) {
    const Name& name = d.info.name;
    if (HasNul(name)) continue;  // not reachable through a C string
    Check(zip.DoesFileExist(name.c_str()));
    KivUtils::Stream s = zip.OpenFile(name.c_str());
    const Item& item = *last.at(key);
    uint32_t crc = 0;
    uint64_t count = 0;
    uint64_t unlimited = ~uint64_t{0};
    if (item.added >= 0) {
      const Bytes& want = added[static_cast<size_t>(item.added)];
      Check(static_cast<bool>(s));
      Bytes got;
      Check(ReadAll(s, want.size(), unlimited, &got, crc, count));
      Check(got == want);
      Check(d.crc == Crc32(want.data(), want.size()) && d.info.uncompressedSize == want.size());
      continue;
    }
    const Source& from = sources.at(static_cast<size_t>(item.source));
    const ZipEntryDetails& was = from.details;
    Check(name == was.info.name && d.crc == was.crc && d.method == was.method &&
          d.info.compressedSize == was.info.compressedSize &&
          d.info.uncompressedSize == was.info.uncompressedSize && d.info.comment == was.info.comment &&
          d.info.modifiedTime == was.info.modifiedTime && d.info.accessedTime == was.info.accessedTime &&
          d.info.createdTime == was.info.createdTime && d.externalAttributes == was.externalAttributes &&
          (d.flags & ~0x0800) == (was.flags & ~0x0800));
    if (from.sound) {
      Check(static_cast<bool>(s));
      Check(ReadAll(s, d.info.uncompressedSize, unlimited, nullptr, crc, count));
      Check(count == d.info.uncompressedSize && crc == d.crc);
    } else if (s && d.info.uncompressedSize <= kEntryCap) {
      ReadAll(s, kEntryCap, budget, nullptr, crc, count);
    }
  }

  for (const Name& n : model.deleted) {
    if (HasNul(n) || last.count(Fold(n))) continue;
    Check(!zip.DoesFileExist(n.c_str()) && !zip.OpenFile(n.c_str()));
  }
}

size_t CountDirectoryHeaders(const uint8_t* data, size_t size) {
  size_t n = 0;
  for (size_t i = 0; i + 4 <= size; ++i)
    if (data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 1 && data[i + 3] == 2) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
  Rng rng{hash};
  uint64_t budget = kRunBudget;

  Bytes input(data, data + size);
  const bool lowerCaseNames = rng.OneIn(4);
  ZipFile source = ZipFile::Open(KivUtils::MemStream::CreateOnRef(input), ZipFile::ReadWrite, lowerCaseNames);
  if (!source) return 0;

  // What the input lists, and which of its entries read back soundly.
  std::vector<Source> sources;
  std::vector<Name> names;
  uint64_t stored = 0;
  for (ZipEntryDetails& d : source.GetEntryDetails()) {
    names.push_back(d.info.name);
    stored += std::min<uint64_t>(d.info.compressedSize, size);
    sources.push_back(Source{std::move(d), false});
  }
  if (stored > kCopyBudget) return 0;
  std::map<std::wstring, size_t> newest;
  for (size_t i = 0; i < sources.size(); ++i) newest[Fold(names[i])] = i;
  for (const auto& [key, i] : newest) {
    Source& s = sources[i];
    const ZipEntryDetails& d = s.details;
    if (HasNul(d.info.name) || d.info.uncompressedSize > kEntryCap) continue;
    KivUtils::Stream entry = source.OpenFile(d.info.name.c_str());
    if (!entry) continue;
    uint32_t crc = 0;
    uint64_t count = 0;
    s.sound = ReadAll(entry, d.info.uncompressedSize, budget, nullptr, crc, count) &&
              count == d.info.uncompressedSize && crc == d.crc;
  }

  const Plan plan = MakePlan(rng, names, data, size);
  // Headers near the 64 KiB limits of their fields may not fit once the
  // writer adds its own extra fields: such a save may be refused.
  const bool nearLimits = size > 60000;

  // The raw copy, leaving out one name (or folder) of the input at times.
  ZipFile::NameList leaveOut;
  if (!names.empty() && rng.OneIn(3)) leaveOut.push_back(names[rng.Below(names.size())]);
  bool copiedAll = false;
  {
    Bytes copy;
    Model model;
    std::vector<Bytes> added;
    {
      ZipFile target = ZipFile::Create(KivUtils::MemStream::CreateOnRef(copy));
      Check(static_cast<bool>(target));
      ZipFile::NameList copied;
      copiedAll = source.CopyFiles(target, leaveOut, &copied);
      // copied names the input's entries in order, less the left-out ones:
      // all of them, or those before the entry that failed.
      std::vector<size_t> wanted;
      for (size_t i = 0; i < names.size(); ++i)
        if (std::none_of(leaveOut.begin(), leaveOut.end(), [&](const Name& l) { return Covers(l, names[i]); }))
          wanted.push_back(i);
      Check(copied.size() <= wanted.size() && (!copiedAll || copied.size() == wanted.size()));
      for (size_t i = 0; i < copied.size(); ++i) {
        Check(copied[i] == names[wanted[i]]);
        model.Replace(copied[i], static_cast<int>(wanted[i]), -1, true);
      }
      model.deleted.clear();
      copiedAll = copiedAll && leaveOut.empty();

      Apply(target, plan, model, added);
      const bool closed = target.Close();
      Check(closed || nearLimits);
      if (!closed) return 0;
    }
    Verify(copy, model, added, sources, budget);
  }

  // The same changes in a copy of the input, dropped with Discard: the bytes
  // stay exactly as they were, whichever mode wrote them.
  {
    Bytes bytes(data, data + size);
    ZipFile zip = ZipFile::Open(KivUtils::MemStream::CreateOnRef(bytes),
                                rng.OneIn(2) ? ZipFile::Append : ZipFile::ReadWrite, lowerCaseNames);
    Check(static_cast<bool>(zip));
    Model model;
    for (size_t i = 0; i < names.size(); ++i) model.items.push_back({names[i], static_cast<int>(i), -1});
    std::vector<Bytes> added;
    Apply(zip, plan, model, added);
    Check(zip.Discard());
    Check(bytes == Bytes(data, data + size));
  }

  // The same changes in the input archive itself: rebuilt, and copied back
  // into its stream.
  {
    Model model;
    for (size_t i = 0; i < names.size(); ++i) model.items.push_back({names[i], static_cast<int>(i), -1});
    std::vector<Bytes> added;
    Apply(source, plan, model, added);
    if (!source.Close()) {
      // Refused only for an entry the rebuild cannot copy: one the copy
      // above could not take either, or one that opening left aside.
      Check(!copiedAll || nearLimits || CountDirectoryHeaders(data, size) > sources.size());
      source = ZipFile();
      Check(input == Bytes(data, data + size));
      return 0;
    }
    Verify(input, model, added, sources, budget);
  }
  return 0;
}
