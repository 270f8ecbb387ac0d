// Adding, deleting and copying entries.
#include "zip/model.h"
#include "zip/read_stream.h"
#include "zip/write_stream.h"

#include <kiv/regex.h>
#include <kiv/systemio.h>

#include <cstdint>
#include <utility>

namespace {

namespace SystemIO = KivUtils::SystemIO;

// Copies the source into a new entry and finishes it: true only when all of
// the source arrived and the entry is sound.
bool AddFrom(ZipFile& zip, const wchar_t* name, KivUtils::Stream source,
             ZipFile::Compression compression) {
  if (!source) return false;
  KivUtils::Stream entry = zip.CreateFileW(name, compression, false);
  if (!entry) return false;
  // A failed copy still leaves the entry, holding what reached it.
  const bool copied = source.CopyTo(entry, nullptr);
  const bool finished = ZipWriteStream::Of(entry)->Finish();
  entry.Release();
  source.Release();
  return copied && finished;
}

// Marks every live entry that match accepts and that is not being written
// deleted; returns how many.
template <class Match>
size_t MarkDeleted(ZipFileImpl& archive, Match match) {
  size_t count = 0;
  for (FileSegment* s : archive.segments) {
    for (const FileInfoPtr& e : s->entries) {
      if (e->deleted || e->beingWritten || !match(e->name)) continue;
      e->deleted = true;
      s->modified = true;
      ++count;
    }
  }
  return count;
}

bool EndsWithSlash(const wchar_t* name) {
  const KivStringViewT<wchar_t> n(name);
  return !n.empty() && n.back() == L'/';
}

}  // namespace

bool ZipFile::AddFile(const wchar_t* name, const wchar_t* path, Compression compression) {
  try {
    if (!impl_ || !name || !path) return false;
    return AddFrom(*this, name, KivUtils::FileStream::OpenForRead(path), compression);
  } catch (...) {
    return false;
  }
}

bool ZipFile::AddFile(const wchar_t* name, const void* data, uint64_t count,
                      Compression compression) {
  try {
    if (!impl_ || !name || count > SIZE_MAX) return false;
    return AddFrom(*this, name, KivUtils::MemStream::OpenOnRef(data, static_cast<size_t>(count)),
                   compression);
  } catch (...) {
    return false;
  }
}

bool ZipFile::AddFile(const wchar_t* name, KivUtils::Stream stream, Compression compression) {
  try {
    if (!impl_ || !name) return false;
    return AddFrom(*this, name, std::move(stream), compression);
  } catch (...) {
    return false;
  }
}

bool ZipFile::AddDirectory(const wchar_t* folder, const NameList& leaveOut, NameList* added) {
  try {
    if (added) added->clear();
    if (!impl_ || !folder) return false;
    const SystemIO::NameList files = SystemIO::Folder::GetFilesRecursive(folder, L"*.*");
    for (const KivStringT<wchar_t>& path : files) {
      KivStringT<wchar_t> name = SystemIO::Path::GetRelativePath(folder, path.c_str(), false);
      name.Replace(L'\\', L'/');
      bool skip = false;
      for (const KivStringT<wchar_t>& n : leaveOut)
        if (name.Compare(n, KivPlatform::CaseSensitive) == 0) {
          skip = true;
          break;
        }
      if (skip) continue;
      if (!AddFile(name.c_str(), path.c_str(), Normal)) return false;
      if (added) added->push_back(path);
    }
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// DeleteFileW and DeleteFolder: name must end in '/' exactly when folder.
bool DeleteByName(ZipFileImpl* archive, const wchar_t* name, bool folder) {
  if (!archive || !name || EndsWithSlash(name) != folder || archive->mode == ZipFile::ReadOnly)
    return false;
  const KivStringViewT<wchar_t> pattern(name);
  return MarkDeleted(*archive, [&](const KivStringT<wchar_t>& n) {
           return EntryNameMatches(n, pattern);
         }) > 0;
}

}  // namespace

bool ZipFile::DeleteFileW(const wchar_t* name) {
  try {
    return DeleteByName(impl_, name, false);
  } catch (...) {
    return false;
  }
}

bool ZipFile::DeleteFolder(const wchar_t* name) {
  try {
    return DeleteByName(impl_, name, true);
  } catch (...) {
    return false;
  }
}

int ZipFile::DeleteFiles(const wchar_t* pattern) {
  try {
    if (!impl_) return 0;
    const KivUtils::String::RegEx expression =
        KivUtils::String::CreateRegEx(pattern, KivUtils::String::icase);
    if (impl_->mode == ReadOnly) return 0;
    const size_t count = MarkDeleted(*impl_, [&](const KivStringT<wchar_t>& n) {
      return KivUtils::String::MatchRegEx(n, expression, false);
    });
    return count > 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

bool ZipFile::CopyFiles(ZipFile& target, const NameList& leaveOut, NameList* copied) const {
  try {
    ZipFileImpl* to = ZipFileImpl::Of(target);
    if (!impl_ || !to) return false;
    if (to->mode != ReadOnly && !to->segments.empty()) {
      to->segments.back()->comment =
          impl_->segments.empty() ? KivStringT<wchar_t>() : impl_->segments.back()->comment;
      to->segments.back()->modified = true;
    }
    if (copied) copied->clear();

    // The live entries, in archive order, taken before anything is copied:
    // copying into this same archive must not walk what it adds.
    std::vector<std::pair<FileSegment*, FileInfoPtr>> live;
    for (FileSegment* s : impl_->segments)
      for (const FileInfoPtr& e : s->entries)
        if (!e->deleted) live.emplace_back(s, e);

    for (const auto& [segment, record] : live) {
      bool skip = false;
      for (const KivStringT<wchar_t>& n : leaveOut)
        if (EntryNameMatches(record->name, n)) {
          skip = true;
          break;
        }
      if (skip) continue;
      // Read from the segment the record belongs to: its offset means
      // nothing in any other.
      KivUtils::Stream source =
          ZipReadStream::OpenEntryStream(*segment, record, ZipFileRef(impl_, true), true, false);
      if (!source) return false;
      KivUtils::Stream entry = CreateEntryInArchive(*to, *record, true, false);
      if (!entry) return false;
      bool ok = source.CopyTo(entry, nullptr);
      // An entry whose bytes did not all arrive is dropped again here.
      ok = ZipWriteStream::Of(entry)->Finish() && ok;
      entry.Release();
      source.Release();
      if (!ok) return false;
      if (copied) copied->push_back(record->name);
    }
    return true;
  } catch (...) {
    return false;
  }
}
