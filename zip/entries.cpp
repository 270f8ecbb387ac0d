// Listing and extracting entries, and the entry-name rule.
#include "zip/model.h"
#include "zip/read_stream.h"

#include <kiv/regex.h>
#include <kiv/systemio.h>

#include <type_traits>
#include <utility>

namespace {

namespace SystemIO = KivUtils::SystemIO;

bool IsFolderName(const KivStringT<wchar_t>& name) { return !name.IsEmpty() && name[name.GetLength() - 1] == L'/'; }

// Whether a name, joined to a target folder, stays inside it: not absolute,
// no drive, no ".." segment between separators of either kind, and no NUL
// (which would cut the path short where the file system sees it).
bool StaysInside(KivStringViewT<wchar_t> name) {
  if (name.empty()) return true;
  if (name[0] == L'/' || name[0] == L'\\') return false;
  if (name.size() >= 2 && name[1] == L':' &&
      ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z')))
    return false;
  if (name.find(L'\0') != KivStringViewT<wchar_t>::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(L"/\\", start);
    if (end == KivStringViewT<wchar_t>::npos) end = name.size();
    if (name.substr(start, end - start) == L"..") return false;
    start = end + 1;
  }
  return true;
}

struct LiveEntry {
  FileSegment* segment;
  FileInfoPtr record;
};

// Every live entry, in archive order.
std::vector<LiveEntry> LiveEntries(const ZipFileImpl& archive) {
  std::vector<LiveEntry> out;
  size_t n = 0;
  for (const FileSegment* s : archive.segments) n += s->entries.size();
  out.reserve(n);
  for (FileSegment* s : archive.segments)
    for (const FileInfoPtr& e : s->entries)
      if (!e->deleted) out.push_back({s, e});
  return out;
}

ZipFileInfo InfoOf(const FileInfo& r) {
  return ZipFileInfo{r.name,           r.comment,          r.modifiedTime,
                     r.accessedTime,   r.createdTime,      r.compressedSize,
                     r.uncompressedSize, r.externalAttributes & 0xFFu};
}

using Observer = KivUtils::basic_safe_function<void(const ZipExtractEvent&)>;

ZipExtractEvent EventFor(ZipExtractEvent::Kind kind, const FileInfo& record, KivStringViewT<wchar_t> path) {
  ZipExtractEvent ev{};
  ev.kind = kind;
  ev.name = record.name.view();
  ev.path = path;
  ev.crc = record.crc;
  ev.modifiedTime = record.modifiedTime;
  ev.uncompressedSize = record.uncompressedSize;
  ev.failure = ZipExtractFailure::None;
  return ev;
}

void Report(const Observer& observer, const FileInfo& record, KivStringViewT<wchar_t> path,
            ZipExtractFailure failure) {
  ZipExtractEvent ev = EventFor(ZipExtractEvent::Failed, record, path);
  ev.failure = failure;
  observer(ev);
}

// Copies the entry into the file: with an observer through the caller's
// buffer, so that it sees every piece and learns which side failed; without
// one through the host's CopyTo.
ZipExtractFailure CopyEntry(KivUtils::Stream& entry, KivUtils::Stream& file, const FileInfo& record,
                            KivStringViewT<wchar_t> path, const Observer& observer, std::vector<uint8_t>* buffer) {
  if (!observer || !buffer) return entry.CopyTo(file, nullptr) ? ZipExtractFailure::None : ZipExtractFailure::ReadFault;
  for (;;) {
    size_t got = 0;
    if (!entry.Read(buffer->data(), buffer->size(), got)) return ZipExtractFailure::ReadFault;
    if (got == 0) return ZipExtractFailure::None;
    if (!file.Write(buffer->data(), got)) return ZipExtractFailure::WriteFault;
    ZipExtractEvent ev = EventFor(ZipExtractEvent::Data, record, path);
    ev.data = buffer->data();
    ev.size = got;
    observer(ev);
  }
}

// Extracts one entry from its own record into path, telling observer (which
// may be empty) how it goes.
bool ExtractRecord(ZipFileImpl* archive, FileSegment& segment, const FileInfoPtr& record, const wchar_t* path,
                   const Observer& observer, std::vector<uint8_t>* buffer) {
  const KivStringViewT<wchar_t> pathView(path);
  if (record->deleted || record->beingWritten) {
    Report(observer, *record, pathView, ZipExtractFailure::ReadFault);
    return false;
  }
  observer(EventFor(ZipExtractEvent::Begin, *record, pathView));
  if (IsFolderName(record->name)) {
    if (!SystemIO::Folder::EnsureExists(path)) {
      Report(observer, *record, pathView, ZipExtractFailure::CannotCreate);
      return false;
    }
    observer(EventFor(ZipExtractEvent::End, *record, pathView));
    return true;
  }
  KivUtils::Stream entry = ZipReadStream::OpenEntryStream(segment, record, ZipFileRef(archive, true), false, false);
  if (!entry) {
    Report(observer, *record, pathView, ZipExtractFailure::ReadFault);
    return false;
  }
  KivUtils::Stream file = KivUtils::FileStream::Create(path);
  if (!file) {
    Report(observer, *record, pathView, ZipExtractFailure::CannotCreate);
    return false;
  }
  const ZipExtractFailure failure = CopyEntry(entry, file, *record, pathView, observer, buffer);
  file.Release();
  if (failure != ZipExtractFailure::None) {
    // No partial file is left.
    SystemIO::File::Delete(path);
    Report(observer, *record, pathView, failure);
    return false;
  }
  observer(EventFor(ZipExtractEvent::End, *record, pathView));
  return true;
}

ZipEntryDetails DetailsOf(const FileInfo& r) {
  return ZipEntryDetails{InfoOf(r), r.method, r.flags, r.crc, r.externalAttributes};
}

// The live records whose names match pattern (all of them for a null or
// empty one), in archive order, each turned into a T by make.
// make takes the record, or the shared pointer to it when it asks for one.
template <class Make>
auto Make1(Make& make, const FileInfoPtr& e) {
  if constexpr (std::is_invocable_v<Make&, const FileInfoPtr&> && !std::is_invocable_v<Make&, const FileInfo&>)
    return make(e);
  else
    return make(*e);
}

template <class T, class Make>
std::vector<T> Collect(const ZipFileImpl* archive, const wchar_t* pattern, Make make) {
  std::vector<T> out;
  if (!archive) return out;
  size_t n = 0;
  for (const FileSegment* s : archive->segments) n += s->entries.size();
  const bool all = !pattern || !*pattern;
  if (all) out.reserve(n);
  KivUtils::String::RegEx expression;
  if (!all) expression = KivUtils::String::CreateRegEx(pattern, KivUtils::String::ECMAScript);
  for (const FileSegment* s : archive->segments)
    for (const FileInfoPtr& e : s->entries)
      if (!e->deleted && (all || KivUtils::String::MatchRegEx(e->name, expression, false))) out.push_back(Make1(make, e));
  return out;
}

// The walk of ExtractToDirectory; observer may be empty.
bool ExtractAll(ZipFileImpl* archive, const wchar_t* folder, const ZipFile::NameList& leaveOut,
                ZipFile::NameList* extracted, const Observer& observer) {
  if (!archive || !folder) return false;
  if (extracted) extracted->clear();
  std::vector<uint8_t> buffer;
  if (observer) buffer.resize(64 * 1024);
  KivStringT<wchar_t> lastFolder;
  for (const LiveEntry& e : LiveEntries(*archive)) {
    const KivStringT<wchar_t>& name = e.record->name;
    bool skip = false;
    for (const KivStringT<wchar_t>& pattern : leaveOut)
      if (EntryNameMatches(name, pattern)) {
        skip = true;
        break;
      }
    if (skip) continue;
    if (!StaysInside(name)) {
      Report(observer, *e.record, {}, ZipExtractFailure::UnsafeName);
      return false;
    }
    const KivStringT<wchar_t> path = SystemIO::Path::Combine(folder, name.c_str());
    // Entries of one folder mostly come in a row: the folder made for the
    // previous entry is not asked for again.
    KivStringT<wchar_t> parent = SystemIO::Path::GetFolderName(path.c_str());
    if (!parent.IsEmpty() && parent != lastFolder) {
      SystemIO::Folder::EnsureExists(parent.c_str());
      lastFolder = std::move(parent);
    }
    if (!ExtractRecord(archive, *e.segment, e.record, path.c_str(), observer, &buffer)) return false;
    if (extracted) extracted->push_back(name);
  }
  return true;
}

}  // namespace

bool EntryNameMatches(KivStringViewT<wchar_t> name, KivStringViewT<wchar_t> pattern) noexcept {
  // Compared in place: this runs for every record a deletion or a folder
  // entry looks at.
  if (!pattern.empty() && pattern.back() == L'/') {
    if (pattern.size() > name.size()) return false;
    name = name.substr(0, pattern.size());
  }
  return KivStringT<wchar_t>::CompareViews(name, pattern, KivPlatform::IgnoreCase) == 0;
}

bool ZipFile::DoesFileExist(const wchar_t* name) const {
  try {
    if (!impl_ || !name) return false;
    for (const FileSegment* s : impl_->segments)
      if (s->FindEntry(name)) return true;
    return false;
  } catch (...) {
    return false;
  }
}

std::vector<ZipFileInfo> ZipFile::GetFileInfo(const wchar_t* pattern) const {
  try {
    return Collect<ZipFileInfo>(impl_, pattern, InfoOf);
  } catch (...) {
    return {};
  }
}

std::vector<ZipEntryDetails> ZipFile::GetEntryDetails(const wchar_t* pattern) const {
  try {
    return Collect<ZipEntryDetails>(impl_, pattern, DetailsOf);
  } catch (...) {
    return {};
  }
}

void ZipFile::ForEachEntry(const wchar_t* pattern,
                           KivUtils::basic_safe_function<void(const ZipEntryView&)> fn) const {
  try {
    if (!impl_ || !fn) return;
    // The records themselves, shared: they stay alive and unchanged whatever
    // fn does to the archive.
    const std::vector<FileInfoPtr> records = Collect<FileInfoPtr>(impl_, pattern, [](const FileInfoPtr& r) { return r; });
    for (const FileInfoPtr& r : records) {
      const ZipEntryView view{r->name.view(),     r->comment.view(),     r->modifiedTime, r->accessedTime,
                              r->createdTime,     r->compressedSize,     r->uncompressedSize,
                              r->externalAttributes & 0xFFu, r->method, r->flags, r->crc, r->externalAttributes};
      fn(view);
    }
  } catch (...) {
  }
}

ZipFile::NameList ZipFile::GetFileNames(const wchar_t* pattern) const {
  try {
    NameList names;
    std::vector<ZipFileInfo> infos = GetFileInfo(pattern);
    names.reserve(infos.size());
    for (ZipFileInfo& i : infos) names.push_back(std::move(i.name));
    return names;
  } catch (...) {
    return {};
  }
}

void ZipFile::ForEachFileName(KivUtils::basic_safe_function<void(KivStringViewT<wchar_t>)> fn) const {
  try {
    if (!impl_ || !fn) return;
    // A snapshot: the function may add, delete or rename entries.
    NameList names;
    for (const LiveEntry& e : LiveEntries(*impl_)) names.push_back(e.record->name);
    for (const KivStringT<wchar_t>& n : names) fn(n.view());
  } catch (...) {
  }
}

bool ZipFile::ExtractFile(const wchar_t* name, const wchar_t* path) const {
  try {
    if (!impl_ || !name || !path) return false;
    for (FileSegment* s : impl_->segments) {
      const FileInfoPtr record = s->FindEntry(name);
      if (record) return ExtractRecord(impl_, *s, record, path, Observer(), nullptr);
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool ZipFile::ExtractToDirectory(const wchar_t* folder, const NameList& leaveOut, NameList* extracted) const {
  try {
    return ExtractAll(impl_, folder, leaveOut, extracted, Observer());
  } catch (...) {
    return false;
  }
}

bool ZipFile::ExtractToDirectory(const wchar_t* folder, const NameList& leaveOut, NameList* extracted,
                                 KivUtils::basic_safe_function<void(const ZipExtractEvent&)> observer) const {
  try {
    return ExtractAll(impl_, folder, leaveOut, extracted, observer);
  } catch (...) {
    return false;
  }
}

// --- Every record, readable or not, and entries by position -----------------

namespace {

ZipEntryView ViewOf(const FileInfo& r) {
  return ZipEntryView{r.name.view(),       r.comment.view(),     r.modifiedTime,
                      r.accessedTime,      r.createdTime,        r.compressedSize,
                      r.uncompressedSize,  r.externalAttributes & 0xFFu, r.method,
                      r.flags,             r.crc,                r.externalAttributes};
}

// Calls visit(record, readable) for every record that is not deleted and
// whose name matches pattern (all of them for a null or empty one), in
// archive order: each segment's entries, with its left-out ones among them
// where the directory had them (before the entry their position names).
// Readable ones are visited only when readable is set, left-out ones only
// when unreadable is.
template <class Visit>
void VisitRecords(const ZipFileImpl* archive, const wchar_t* pattern, bool readable, bool unreadable,
                  Visit visit) {
  if (!archive) return;
  const bool all = !pattern || !*pattern;
  KivUtils::String::RegEx expression;
  if (!all) expression = KivUtils::String::CreateRegEx(pattern, KivUtils::String::ECMAScript);
  auto wanted = [&](const FileInfo& r) {
    return !r.deleted && (all || KivUtils::String::MatchRegEx(r.name, expression, false));
  };
  for (const FileSegment* s : archive->segments) {
    size_t next = 0;  // the next of s->leftOut
    auto leftOutsBefore = [&](size_t index) {
      for (; next < s->leftOut.size() && s->leftOut[next].before <= index; ++next) {
        const FileInfoPtr& r = s->leftOut[next].record;
        if (unreadable && wanted(*r)) visit(r, false);
      }
    };
    for (size_t i = 0; i < s->entries.size(); ++i) {
      if (unreadable) leftOutsBefore(i);
      const FileInfoPtr& r = s->entries[i];
      if (readable && wanted(*r)) visit(r, true);
    }
    if (unreadable) leftOutsBefore(~size_t{0});
  }
}

}  // namespace

std::vector<ZipEntryDetails> ZipFile::GetUnreadableEntries(const wchar_t* pattern) const {
  try {
    std::vector<ZipEntryDetails> out;
    VisitRecords(impl_, pattern, false, true, [&](const FileInfoPtr& r, bool) { out.push_back(DetailsOf(*r)); });
    return out;
  } catch (...) {
    return {};
  }
}

void ZipFile::ForEachRecord(const wchar_t* pattern,
                            KivUtils::basic_safe_function<void(const ZipEntryView&, bool readable)> fn) const {
  try {
    if (!impl_ || !fn) return;
    // Shared records, taken first: they stay alive and unchanged whatever fn
    // does to the archive.
    std::vector<std::pair<FileInfoPtr, bool>> records;
    VisitRecords(impl_, pattern, true, true,
                 [&](const FileInfoPtr& r, bool readable) { records.emplace_back(r, readable); });
    for (const auto& [r, readable] : records) fn(ViewOf(*r), readable);
  } catch (...) {
  }
}

KivUtils::Stream ZipFile::OpenEntry(size_t index, bool randomAccess) const {
  try {
    if (!impl_) return {};
    auto open = [&](FileSegment& s, const FileInfoPtr& r) {
      return ZipReadStream::OpenEntryStream(s, r, ZipFileRef(impl_, true), false, randomAccess);
    };
    // Nothing is ever deleted from an archive opened ReadOnly: the position
    // is an index into the records themselves.
    if (impl_->mode == ReadOnly) {
      size_t at = index;
      for (FileSegment* s : impl_->segments) {
        if (at >= s->entries.size()) {
          at -= s->entries.size();
          continue;
        }
        if (!s->entries[at]->deleted) return open(*s, s->entries[at]);
        break;  // not so after all: counted below
      }
    }
    size_t at = index;
    for (FileSegment* s : impl_->segments)
      for (const FileInfoPtr& r : s->entries) {
        if (r->deleted) continue;
        if (at == 0) return open(*s, r);
        --at;
      }
    return {};
  } catch (...) {
    return {};
  }
}

KivStringT<wchar_t> ZipFile::GetComment() const {
  try {
    if (!impl_ || impl_->segments.empty()) return {};
    return impl_->segments.back()->comment;
  } catch (...) {
    return {};
  }
}
