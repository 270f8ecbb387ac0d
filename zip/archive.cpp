// The archive handle, the counted archive with its destroy-time save, and the
// file segment's lookups.
#include "zip/model.h"
#include "zip/name_case.h"

#include <kiv/systemio.h>

#include <zlib.h>

#include <cstdlib>
#include <new>
#include <utility>

// ---------------------------------------------------------------------------
// Entry index

namespace {

// FNV-1a over UTF-16 code units: a wide character past U+FFFF (32-bit
// wchar_t) counts as its surrogate pair.
struct NameHash {
  uint32_t h = 0x811C9DC5u;
  void Mix(uint32_t unit) {
    h ^= unit;
    h *= 0x01000193u;
  }
  void operator()(wchar_t ch) {
    const uint32_t c = static_cast<uint32_t>(ch);
    if (c >= 0x10000 && c <= 0x10FFFF) {  // a surrogate pair in UTF-16
      Mix(0xD800 + ((c - 0x10000) >> 10));
      Mix(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      Mix(c & 0xFFFF);
    }
  }
};

}  // namespace

size_t EntryNameHash::operator()(KivStringViewT<wchar_t> key) const noexcept {
  NameHash hash;
  for (const wchar_t c : key) hash(c);
  return hash.h;
}

size_t EntryNameHash::operator()(FoldedName key) const noexcept {
  NameHash hash;
  zipname::ForEachFoldedUnit(key.name, [&hash](wchar_t c) { hash(c); });
  return hash.h;
}

bool EntryNameEqual::operator()(FoldedName a, KivStringViewT<wchar_t> b) const noexcept {
  if (a.name.size() != b.size()) return false;
  zipname::FoldedUnits units(a.name);
  wchar_t c;
  for (size_t i = 0; units.Next(c); ++i)
    if (i >= b.size() || c != b[i]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// FileSegment

FileSegment::FileSegment(KivUtils::Stream s, bool readOnlySegment)
    : stream(std::move(s)), readOnly(readOnlySegment), index_(8, &pool_) {
  index_.max_load_factor(1.0f);
}

EntryIndex& FileSegment::Index() const {
  if (indexed_ < entries.size()) {
    if (indexed_ == 0) index_.reserve(entries.size());
    for (; indexed_ < entries.size(); ++indexed_) {
      const FileInfoPtr& record = entries[indexed_];
      std::pmr::wstring key(&pool_);
      key.reserve(record->name.GetLength());
      zipname::ForEachFoldedUnit(record->name.view(), [&key](wchar_t c) { key.push_back(c); });
      if (!index_.insert_or_assign(std::move(key), record).second) sharedNames_ = true;
    }
  }
  return index_;
}

FileSegment::~FileSegment() {
  // Comment, stream, index, then the entry list; the records themselves go
  // with their last shared owner.
  comment.Empty();
  stream.Release();
  index_.clear();
  entries.clear();
}

FileInfoPtr FileSegment::FindEntry(KivStringViewT<wchar_t> name) const {
  // A single lookup in a segment never looked into costs less as a walk
  // than building the index (an archive opened to add one entry, say); the
  // index comes with the second.
  const bool walk = indexed_ == 0 && !entries.empty() && !lookedUp_;
  lookedUp_ = true;
  FileInfoPtr latest;
  if (walk) {
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
      if (zipname::EqualIgnoringCase((*e)->name.view(), name)) {
        latest = *e;
        break;
      }
  } else {
    const EntryIndex& index = Index();
    const auto it = index.find(FoldedName{name});
    if (it != index.end()) latest = it->second;
  }
  // The index holds every record's lower-cased name: a name it does not
  // know is nowhere in the segment.
  if (!latest) return nullptr;
  if (!latest->deleted) return latest;
  // Nor is there an older record of the name when no two share one.
  if (!walk && !sharedNames_) return nullptr;
  // The newest record of that name may be deleted while an older one lives.
  for (const FileInfoPtr& e : entries) {
    if (!e->deleted && zipname::EqualIgnoringCase(e->name.view(), name)) return e;
  }
  return nullptr;
}

std::vector<FileInfoPtr> FileSegment::LiveEntriesNamed(KivStringViewT<wchar_t> name) const {
  std::vector<FileInfoPtr> out;
  FileInfoPtr latest = FindEntry(name);
  if (!latest) return out;
  if (indexed_ == entries.size() && !sharedNames_) {
    out.push_back(std::move(latest));
    return out;
  }
  for (const FileInfoPtr& e : entries)
    if (!e->deleted && zipname::EqualIgnoringCase(e->name.view(), name)) out.push_back(e);
  return out;
}

namespace {

// 64-bit FNV-1a over lower-cased code units, extended one unit at a time.
constexpr uint64_t kPrefixSeed = 0xCBF29CE484222325ull;
uint64_t MixFolded(uint64_t h, wchar_t folded) noexcept {
  return (h ^ static_cast<uint32_t>(folded)) * 0x100000001B3ull;
}

}  // namespace

bool FileSegment::MayHoldBelow(KivStringViewT<wchar_t> folder) const {
  for (; prefixed_ < entries.size(); ++prefixed_) {
    uint64_t h = kPrefixSeed;
    zipname::ForEachFoldedUnit(entries[prefixed_]->name.view(), [&](wchar_t c) {
      h = MixFolded(h, c);
      if (c == L'/') prefixes_.insert(h);
    });
  }
  uint64_t h = kPrefixSeed;
  zipname::ForEachFoldedUnit(folder, [&h](wchar_t c) { h = MixFolded(h, c); });
  return prefixes_.count(h) != 0;
}

bool FileSegment::HasEntryBeingWritten() const {
  for (const FileInfoPtr& e : entries)
    if (e->beingWritten) return true;
  return false;
}

bool FileSegment::KeepOpenedTail() {
  OpenedTail& tail = openedTail;
  if (!tail.armed || tail.overwritten) return true;
  if (!tail.captured) {
    if (tail.size < tail.offset || tail.offset > static_cast<uint64_t>(INT64_MAX)) return false;
    tail.bytes.resize(static_cast<size_t>(tail.size - tail.offset));
    if (stream.Seek(static_cast<int64_t>(tail.offset), STREAM_SEEK_SET) != tail.offset ||
        !stream.Read(tail.bytes.data(), tail.bytes.size())) {
      tail.bytes.clear();
      return false;
    }
    tail.captured = true;
  }
  tail.overwritten = true;
  return true;
}

bool FileSegment::LastEntryBeingWritten() const {
  return !entries.empty() && entries.back()->beingWritten;
}

bool FileSegment::HasDeletedEntry() const {
  for (const FileInfoPtr& e : entries)
    if (e->deleted) return true;
  for (const LeftOutEntry& e : leftOut)
    if (e.record->deleted) return true;
  return false;
}

void FileSegment::TruncateEntries(size_t count) {
  if (count >= entries.size()) return;
  entries.resize(count);
  // The index may map names to the records dropped: build it again on the
  // next lookup.
  index_.clear();
  indexed_ = 0;
  sharedNames_ = false;
  prefixes_.clear();
  prefixed_ = 0;
}

KivStringT<wchar_t> FileSegment::GetSegmentPath() const {
  if (!stream) return {};
  void* p = nullptr;
  if (FAILED(stream->QueryInterface(IID_IStreamLocation, &p)) || !p) return {};
  auto* location = static_cast<KivUtils::IStreamLocation*>(p);
  wchar_t* url = nullptr;
  KivStringT<wchar_t> path;
  if (SUCCEEDED(location->GetLocation(&url)) && url)
    path = KivUtils::SystemIO::URL::ToFilePath(url);
  std::free(url);
  location->Release();
  return path;
}

// ---------------------------------------------------------------------------
// DeflaterPool

DeflaterPool::~DeflaterPool() {
  for (z_stream*& state : states_) {
    if (!state) continue;
    deflateEnd(state);
    delete state;
    state = nullptr;
  }
}

int DeflaterPool::Slot(int level) {
  return level < 1 ? 0 : level > 9 ? 8 : level - 1;
}

z_stream* DeflaterPool::Take(int level) {
  z_stream*& kept = states_[Slot(level)];
  if (z_stream* state = std::exchange(kept, nullptr)) return state;
  auto* state = new (std::nothrow) z_stream{};
  if (!state) return nullptr;
  if (deflateInit2(state, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete state;
    return nullptr;
  }
  return state;
}

void DeflaterPool::Give(int level, z_stream* state) {
  if (!state) return;
  z_stream*& kept = states_[Slot(level)];
  if (!kept && deflateReset(state) == Z_OK) {
    kept = state;
    return;
  }
  deflateEnd(state);
  delete state;
}

std::unique_ptr<uint8_t[]> DeflaterPool::TakeBuffer() {
  if (buffer_) return std::move(buffer_);
  return std::unique_ptr<uint8_t[]>(new (std::nothrow)
                                        uint8_t[kDeflateHeaderRoom + kDeflateBufferSize]);
}

void DeflaterPool::GiveBuffer(std::unique_ptr<uint8_t[]> buffer) {
  if (!buffer_) buffer_ = std::move(buffer);
}

// ---------------------------------------------------------------------------
// ZipFileImpl

ZipFileImpl::~ZipFileImpl() {
  for (FileSegment* s : segments) {
    // A temporary file still here was never moved into the archive's place:
    // the changes it held are not wanted any more.
    s->stream.Release();
    if (!s->temporaryPath.IsEmpty()) KivUtils::SystemIO::File::Delete(s->temporaryPath.c_str());
    delete s;
  }
  segments.clear();
  sourceSegments.clear();
}

void ZipFileImpl::OnFinalRelease() noexcept {
  // References taken and dropped while saving must not destroy the archive
  // a second time.
  ProtectInstance();
  if (discarded)
    ForgetChanges();
  else if (!Commit())
    RestoreOpenedFile();
  delete this;
}

void ZipFileImpl::ForgetChanges() noexcept {
  FileSegment* opened = OpenedSegment();
  if (!created) {
    RestoreOpenedFile(true);
  } else if (opened && opened->stream && opened->dataEnd > 0) {
    // Entries written since Create go again: the stream is empty as before.
    try {
      if (opened->stream.Seek(0, STREAM_SEEK_SET) == 0) opened->stream.Truncate();
    } catch (...) {
    }
  }
}

bool ZipFileImpl::IsModified() const noexcept {
  for (const FileSegment* s : segments)
    if (s->modified) return true;
  return false;
}

FileSegment* ZipFileImpl::OpenedSegment() const noexcept {
  return segments.empty() ? nullptr : segments.front();
}

bool ZipFileImpl::StartNewSegment() noexcept {
  try {
    KivStringT<wchar_t> folder;
    if (!segments.empty()) {
      const KivStringT<wchar_t> path = segments.back()->GetSegmentPath();
      // The real file's folder: a rename from there onto the archive stays
      // on one file system even when the archive's path is a link.
      if (!path.IsEmpty())
        folder = KivUtils::SystemIO::Path::GetFolderName(
            KivUtils::SystemIO::Path::GetFinalPath(path.c_str()).c_str());
    }
    const KivStringT<wchar_t> path =
        KivUtils::SystemIO::Path::GetTempFileNameW(folder.c_str(), nullptr, nullptr);
    if (path.IsEmpty()) return false;
    // The name was made as an empty file of its own: opened as it is, not
    // truncated again (on ext4 a truncated file's data is written back when
    // it is closed, which the rename at the end waits for anyway).
    KivUtils::Stream stream = KivUtils::FileStream::OpenForReadWrite(path.c_str(), 3);
    if (!stream) {
      KivUtils::SystemIO::File::Delete(path.c_str());
      return false;
    }
    std::unique_ptr<FileSegment> segment;
    try {
      segment = std::make_unique<FileSegment>(stream, false);
      segments.reserve(segments.size() + 1);
      sourceSegments.reserve(sourceSegments.size() + 1);
    } catch (...) {
      stream.Release();
      KivUtils::SystemIO::File::Delete(path.c_str());
      return false;
    }
    segment->temporaryPath = path;
    if (writeSegment) sourceSegments.push_back(writeSegment);
    if (!sourceSegments.empty()) segment->comment = sourceSegments.back()->comment;
    segment->modified = true;
    writeSegment = segment.get();
    segments.push_back(segment.release());
  } catch (...) {
    return false;
  }
  if (onNewFileSegment.GetContext() || onNewFileSegment.GetFunction()) {
    try {
      return onNewFileSegment();
    } catch (...) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// ZipFile handle

ZipFile::ZipFile() = default;

ZipFile::ZipFile(KivUtils::comlike_ptr<ZipFileImpl> impl) noexcept : impl_(impl.Detach()) {}

ZipFile::ZipFile(const ZipFile& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRefImpl();
}

ZipFile::ZipFile(ZipFile&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

ZipFile::~ZipFile() {
  if (impl_) impl_->Release();
}

ZipFile& ZipFile::operator=(const ZipFile& other) {
  ZipFileImpl* old = impl_;
  impl_ = other.impl_;
  if (impl_) impl_->AddRefImpl();
  if (old) old->Release();
  return *this;
}

ZipFile& ZipFile::operator=(ZipFile&& other) noexcept {
  std::swap(impl_, other.impl_);
  return *this;
}

ZipFile::operator bool() const {
  return impl_ != nullptr;
}

bool ZipFile::Close() {
  if (!impl_) return false;
  try {
    if (!impl_->Commit()) return false;
  } catch (...) {
    return false;
  }
  std::exchange(impl_, nullptr)->Release();
  return true;
}

bool ZipFile::Discard() {
  if (!impl_ || impl_->GetRefCount() >= 2) return false;
  impl_->discarded = true;
  std::exchange(impl_, nullptr)->Release();
  return true;
}

bool ZipFile::IsModified() const {
  return impl_ && impl_->IsModified();
}

bool ZipFile::IsCreated() const {
  return impl_ && impl_->created;
}

ZipFile::OpenMode ZipFile::GetMode() const {
  return impl_ ? impl_->mode : ReadOnly;
}

void ZipFile::OnNewFileSegment(KivUtils::Delegate<bool()> delegate) {
  if (impl_) impl_->onNewFileSegment = delegate;
}
