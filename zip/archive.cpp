// The archive handle, the counted archive with its destroy-time save, and the
// file segment's lookups.
#include "zip/model.h"

#include <kiv/systemio.h>

#include <cstdlib>
#include <utility>

// ---------------------------------------------------------------------------
// Entry index

size_t EntryNameHash::operator()(const KivStringT<wchar_t>& key) const noexcept {
  uint32_t h = 0x811C9DC5u;
  auto mix = [&h](uint32_t unit) {
    h ^= unit;
    h *= 0x01000193u;
  };
  for (size_t i = 0; i < key.GetLength(); ++i) {
    const uint32_t c = static_cast<uint32_t>(key[i]);
    if (c >= 0x10000 && c <= 0x10FFFF) {  // a surrogate pair in UTF-16
      mix(0xD800 + ((c - 0x10000) >> 10));
      mix(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      mix(c & 0xFFFF);
    }
  }
  return h;
}

// ---------------------------------------------------------------------------
// FileSegment

FileSegment::FileSegment(KivUtils::Stream s, bool readOnlySegment)
    : stream(std::move(s)), readOnly(readOnlySegment), index_(8) {
  index_.max_load_factor(1.0f);
}

EntryIndex& FileSegment::Index() const {
  if (indexed_ < entries.size()) {
    if (indexed_ == 0) index_.reserve(entries.size());
    for (; indexed_ < entries.size(); ++indexed_) {
      const FileInfoPtr& record = entries[indexed_];
      KivStringT<wchar_t> key = record->name;
      key.MakeLower();
      index_.insert_or_assign(std::move(key), record);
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
  KivStringT<wchar_t> key(name);
  key.MakeLower();
  const EntryIndex& index = Index();
  const auto it = index.find(key);
  if (it != index.end() && !it->second->deleted) return it->second;
  // The newest record of that name may be deleted while an older one lives.
  for (const FileInfoPtr& e : entries) {
    if (!e->deleted && e->name.CompareNoCase(name) == 0) return e;
  }
  return nullptr;
}

bool FileSegment::HasEntryBeingWritten() const {
  for (const FileInfoPtr& e : entries)
    if (e->beingWritten) return true;
  return false;
}

KivStringT<wchar_t> FileSegment::GetSegmentPath() const {
  if (!stream) return {};
  void* p = nullptr;
  if (FAILED(stream->QueryInterface(IID_IStreamLocation, &p)) || !p) return {};
  auto* location = static_cast<KivUtils::IStreamLocation*>(p);
  wchar_t* url = nullptr;
  KivStringT<wchar_t> path;
  if (SUCCEEDED(location->GetLocation(&url)) && url) path = KivUtils::SystemIO::URL::ToFilePath(url);
  std::free(url);
  location->Release();
  return path;
}

// ---------------------------------------------------------------------------
// ZipFileImpl

ZipFileImpl::~ZipFileImpl() {
  for (FileSegment* s : segments) delete s;
  segments.clear();
  sourceSegments.clear();
}

void ZipFileImpl::OnFinalRelease() noexcept {
  // References taken and dropped while saving must not destroy the archive
  // a second time.
  ProtectInstance();
  Commit();
  delete this;
}

bool ZipFileImpl::IsModified() const noexcept {
  for (const FileSegment* s : segments)
    if (s->modified) return true;
  return false;
}

bool ZipFileImpl::Commit() noexcept {
  if (GetRefCount() >= 2) return false;  // another handle or an entry stream is alive
  for (const FileSegment* s : segments)
    if (s->HasEntryBeingWritten()) return false;
  if (segments.empty()) return true;
  if (!IsModified()) {
    for (FileSegment* s : segments) {
      s->stream.Release();
      s->modified = false;
    }
    return true;
  }
  // Nothing in the reading side marks a segment modified; writing the
  // gathered changes arrives with the entry writers.
  return false;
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

ZipFile::operator bool() const { return impl_ != nullptr; }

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

bool ZipFile::IsModified() const { return impl_ && impl_->IsModified(); }

bool ZipFile::IsCreated() const { return impl_ && impl_->created; }

ZipFile::OpenMode ZipFile::GetMode() const { return impl_ ? impl_->mode : ReadOnly; }

void ZipFile::OnNewFileSegment(KivUtils::Delegate<bool()> delegate) {
  if (impl_) impl_->onNewFileSegment = delegate;
}
