// ZipFile::AddFiles: files compressed on worker threads into memory and
// written raw into the archive, in list order, by the calling thread.
//
// The work comes in tasks. An open task opens a file and looks at its size:
// a file of up to kWholeLimit bytes is read and deflated whole there (one
// libdeflate call at the level's number, or one zlib call, which gives
// zlib's bytes for that level; stored data is only read and its CRC-32
// taken, by libdeflate's CRC-32, which is zlib's but faster); a larger one stays open and, when deflated, is split
// into block tasks of kBlockSize bytes, each a piece of one raw deflate
// stream: zlib primed with the 32 KiB before the block (deflateSetDictionary),
// ended by a sync flush (the last by Z_FINISH), its CRC-32 combined into the
// entry's. A larger stored file is copied by the writer in pieces. Where the
// pieces of a file fall depends on its size only, so the bytes written never
// depend on the thread count.
//
// The writer (the calling thread) queues tasks ahead of the entry it writes,
// within a window of queued and running tasks and while the finished results
// waiting to be written stay under kBudget bytes; it always queues what the
// entry it writes needs next, and runs queued tasks itself while it waits
// (with one thread it is the only one). A failed file stops everything
// queued for the files after it; the files before it go on, so that the
// archive ends up with exactly the files before the first failure.
#include "zip/cores.h"
#include "zip/format.h"
#include "zip/fs_at.h"
#include "zip/model.h"
#include "zip/write_stream.h"

#include <kiv/string.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zipformat;

namespace {

constexpr uint64_t kWholeLimit = 16u << 20;  // files up to this are deflated whole
constexpr size_t kBlockSize = 1u << 20;     // the pieces of a larger file
constexpr size_t kDictionary = 32u << 10;   // deflate's window
constexpr uint64_t kBudget = 64u << 20;     // finished results waiting to be written
constexpr size_t kCopyPiece = 1u << 20;     // copies of large stored files

bool IsFolderName(const KivStringT<wchar_t>& name) {
  return !name.IsEmpty() && (name[name.GetLength() - 1] == L'/' || name[name.GetLength() - 1] == L'\\');
}

// Each compressing thread's own compressors (made on first use, per level)
// and input buffer.
struct Scratch {
  libdeflate_compressor* compressors[10] = {};
  z_stream* deflaters[10] = {};
  std::vector<uint8_t> input;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    for (libdeflate_compressor* c : compressors)
      if (c) libdeflate_free_compressor(c);
    for (z_stream* z : deflaters)
      if (z) {
        deflateEnd(z);
        delete z;
      }
  }

  libdeflate_compressor* Compressor(int level) {
    if (!compressors[level]) compressors[level] = libdeflate_alloc_compressor(level);
    return compressors[level];
  }

  // A raw deflate state at level, reset.
  z_stream* Deflater(int level) {
    z_stream*& z = deflaters[level];
    if (z) return deflateReset(z) == Z_OK ? z : nullptr;
    z = new (std::nothrow) z_stream{};
    if (!z) return nullptr;
    if (deflateInit2(z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      z = nullptr;
    }
    return z;
  }
};

struct Block {
  std::vector<uint8_t> data;  // the block's piece of the deflate stream
  uint32_t crc = 0;           // of its uncompressed bytes
  uint32_t length = 0;        // its uncompressed bytes
  bool done = false;
};

struct Entry {
  enum State : uint8_t {
    Waiting,    // nothing queued yet
    Queued,     // its open task is queued or running
    Folder,     // a folder entry: nothing to read
    Whole,      // data holds the whole entry's data
    Large,      // open (fd); blocks queued as the window allows, or copied by the writer
    Failed,     // failure says why
    Cancelled,  // left alone after a failure or a stop
  };
  State state = Waiting;
  ZipAddFailure failure = ZipAddFailure::None;
  int error = 0;
  int level = 6;
  zipfs::SourceFile src;
  uint64_t size = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> data;
  uint32_t blocks = 0;     // Large deflated: how many
  uint32_t queued = 0;     // blocks queued so far
  uint32_t written = 0;    // blocks the writer has written
  std::vector<Block> out;  // Large deflated: the blocks' results
  FileInfo record;
};

struct Task {
  size_t entry;
  uint32_t block;  // for block tasks
  bool open;
};

class ParallelAdd {
 public:
  ParallelAdd(ZipFileImpl& archive, const std::vector<ZipNewFile>& files, unsigned threads,
              ZipFile::NameList* added, KivUtils::basic_safe_function<void(const ZipAddEvent&)>& observer,
              const std::atomic<bool>* stop)
      : archive_(archive),
        files_(files),
        added_(added),
        observer_(observer),
        stop_(stop),
        entries_(files.size()),
        threads_(threads == 0 ? zipthreads::UsableCores() : threads) {
    window_ = threads_ == 1 ? 1 : 2 * static_cast<size_t>(threads_) + 4;
  }

  ~ParallelAdd() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      quit_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();
    for (Entry& e : entries_)
      zipfs::CloseSource(e.src);
  }

  bool Run() {
    // The calling thread is one of the threads; the others are workers. A
    // worker that cannot be started leaves the work to fewer.
    for (unsigned i = 1; i < threads_; ++i) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (...) {
        break;
      }
    }
    for (size_t i = 0; i < files_.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        head_ = i;
      }
      if (!WriteOne(i)) {
        quit_ = true;
        work_.notify_all();
        return false;
      }
    }
    return true;
  }

 private:
  bool Stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  // --- the threads' side -----------------------------------------------

  void Work() {
    Scratch scratch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return shutdown_ || !queue_.empty(); });
      if (shutdown_) return;
      const Task task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      RunTask(task, scratch);
      lock.lock();
    }
  }

  // Runs a task taken from the queue (without the lock) and stores its
  // result. No exception leaves it.
  void RunTask(const Task& task, Scratch& scratch) noexcept {
    Entry& e = entries_[task.entry];
    const bool cancelled = quit_.load() || Stopped() || task.entry > failAt_.load();
    Opened opened;
    Block block;
    ZipAddFailure failure = ZipAddFailure::None;
    int error = 0;
    try {
      if (!cancelled && task.open) {
        opened = OpenAndRead(task.entry, scratch);
        failure = opened.failure;
        error = opened.error;
      } else if (!cancelled) {
        failure = DeflateBlock(e, task.block, scratch, block, error);
      }
    } catch (...) {
      failure = ZipAddFailure::NoResources;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --inFlight_;
    if (opened.src.fd >= 0) e.src = opened.src;
    if (cancelled) {
      if (task.open) e.state = Entry::Cancelled;
    } else if (failure != ZipAddFailure::None) {
      Fail(task.entry, failure, error);
    } else if (!task.open) {
      held_ += block.data.size();
      block.done = true;
      e.out[task.block] = std::move(block);
    } else if (opened.large) {
      e.size = opened.size;
      e.state = Entry::Large;
      if (e.level > 0) {
        try {
          e.blocks = static_cast<uint32_t>((e.size + kBlockSize - 1) / kBlockSize);
          e.out.resize(e.blocks);
          large_.insert(task.entry);
        } catch (...) {
          Fail(task.entry, ZipAddFailure::NoResources, 0);
        }
      }
    } else {
      e.size = opened.size;
      e.crc = opened.crc;
      e.data = std::move(opened.data);
      held_ += e.data.size();
      e.state = Entry::Whole;
    }
    done_.notify_all();
  }

  // Under the lock: the entry fails, and nothing after it is begun.
  void Fail(size_t index, ZipAddFailure failure, int error) {
    Entry& e = entries_[index];
    if (e.state == Entry::Failed) return;
    e.state = Entry::Failed;
    e.failure = failure;
    e.error = error;
    size_t seen = failAt_.load();
    while (index < seen && !failAt_.compare_exchange_weak(seen, index)) {
    }
  }

  struct Opened {
    ZipAddFailure failure = ZipAddFailure::None;
    int error = 0;
    zipfs::SourceFile src;
    bool large = false;
    uint64_t size = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> data;
  };

  Opened OpenAndRead(size_t index, Scratch& scratch) {
    Opened r;
    zipfs::SourceFile file = zipfs::OpenSource(files_[index].path.c_str());
    if (file.fd < 0) {
      r.failure = ZipAddFailure::CannotOpen;
      r.error = errno;
      return r;
    }
    r.size = file.size;
    if (r.size > kWholeLimit) {
      r.src = file;
      r.large = true;
      return r;
    }
    // One byte more than the size tells a file that grew.
    const size_t size = static_cast<size_t>(r.size);
    if (scratch.input.size() < size + 1) scratch.input.resize(size + 1);
    size_t got = 0;
    const bool read = zipfs::ReadSource(file, scratch.input.data(), size + 1, -1, got, true);
    r.error = errno;
    zipfs::CloseSource(file);
    if (!read) {
      r.failure = ZipAddFailure::ReadFault;
      return r;
    }
    r.error = 0;
    if (got != size) {
      r.failure = ZipAddFailure::Changed;
      return r;
    }
    const uint8_t* in = scratch.input.data();
    r.crc = static_cast<uint32_t>(libdeflate_crc32(0, in, size));
    const int level = entries_[index].level;
    if (level == 0) {
      r.data.assign(in, in + size);
      return r;
    }
    if (files_[index].deflater != ZipDeflater::Zlib) {
      libdeflate_compressor* c = scratch.Compressor(level);
      if (!c) {
        r.failure = ZipAddFailure::NoResources;
        return r;
      }
      r.data.resize(libdeflate_deflate_compress_bound(c, size));
      const size_t n = libdeflate_deflate_compress(c, in, size, r.data.data(), r.data.size());
      if (n == 0) {
        r.failure = ZipAddFailure::NoResources;
        return r;
      }
      r.data.resize(n);
      r.data.shrink_to_fit();
      return r;
    }
    // One call of zlib's deflate over the whole file: the bytes that zlib
    // gives at that level, however the data would have been handed to it.
    z_stream* z = scratch.Deflater(level);
    if (!z) {
      r.failure = ZipAddFailure::NoResources;
      return r;
    }
    r.data.resize(deflateBound(z, static_cast<uLong>(size)) + 16);
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = static_cast<uInt>(size);
    size_t n = 0;
    for (;;) {
      z->next_out = r.data.data() + n;
      z->avail_out = static_cast<uInt>(r.data.size() - n);
      const int rc = deflate(z, Z_FINISH);
      n = r.data.size() - z->avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        r.failure = ZipAddFailure::NoResources;
        return r;
      }
      r.data.resize(r.data.size() + (64u << 10));
    }
    r.data.resize(n);
    r.data.shrink_to_fit();
    return r;
  }

  // Block k of a large file's deflate stream.
  ZipAddFailure DeflateBlock(const Entry& e, uint32_t k, Scratch& scratch, Block& out, int& error) {
    const uint64_t start = uint64_t{k} * kBlockSize;
    const uint64_t end = std::min<uint64_t>(start + kBlockSize, e.size);
    const bool last = k + 1 == e.blocks;
    const uint64_t from = start >= kDictionary ? start - kDictionary : 0;
    const size_t dictionary = static_cast<size_t>(start - from);
    const size_t length = static_cast<size_t>(end - start);
    const size_t want = dictionary + length + (last ? 1 : 0);  // past the end: did it grow?
    if (scratch.input.size() < want) scratch.input.resize(want);
    size_t got = 0;
    if (!zipfs::ReadSource(e.src, scratch.input.data(), want, static_cast<int64_t>(from), got)) {
      error = errno;
      return ZipAddFailure::ReadFault;
    }
    if (got != dictionary + length) return ZipAddFailure::Changed;
    const uint8_t* data = scratch.input.data() + dictionary;
    out.length = static_cast<uint32_t>(length);
    out.crc = static_cast<uint32_t>(libdeflate_crc32(0, data, length));
    z_stream* z = scratch.Deflater(e.level);
    if (!z) return ZipAddFailure::NoResources;
    if (dictionary > 0 &&
        deflateSetDictionary(z, scratch.input.data(), static_cast<uInt>(dictionary)) != Z_OK)
      return ZipAddFailure::NoResources;
    out.data.resize(deflateBound(z, static_cast<uLong>(length)) + 16);
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = static_cast<uInt>(length);
    size_t produced = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z->next_out = out.data.data() + produced;
      z->avail_out = static_cast<uInt>(out.data.size() - produced);
      const int rc = deflate(z, flush);
      produced = out.data.size() - z->avail_out;
      if (rc == Z_STREAM_ERROR) return ZipAddFailure::NoResources;
      if (last ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0)) break;
      out.data.resize(out.data.size() + (64u << 10));
    }
    out.data.resize(produced);
    out.data.shrink_to_fit();
    return ZipAddFailure::None;
  }

  // --- the writer's side --------------------------------------------------

  // Under the lock: queues what the head entry needs next whatever the
  // limits, then more while the window and the budget allow: blocks of
  // large files first (earliest file first), then the next files.
  void FillLocked() {
    const size_t n = files_.size();
    auto limit = [this] { return failAt_.load(); };
    bool queued = false;
    auto openNext = [&]() {
      // Folders and refused fields need no task.
      while (nextOpen_ < n && nextOpen_ <= limit()) {
        const size_t i = nextOpen_++;
        Entry& e = entries_[i];
        const ZipNewFile& f = files_[i];
        if (IsFolderName(f.name)) {
          e.state = Entry::Folder;
          continue;
        }
        if (!MakeNewEntryRecord(f.name.c_str(), f.fields, e.record)) {
          Fail(i, ZipAddFailure::CannotMake, 0);
          return;
        }
        e.level = f.fields.level;
        e.state = Entry::Queued;
        queue_.push_back({i, 0, true});
        ++inFlight_;
        queued = true;
        return;
      }
    };
    auto blockOf = [&](size_t i) {
      Entry& e = entries_[i];
      queue_.push_back({i, e.queued++, false});
      ++inFlight_;
      queued = true;
      if (e.queued == e.blocks) large_.erase(i);
    };
    if (head_ < n && head_ <= limit()) {
      if (nextOpen_ <= head_) openNext();
      Entry& h = entries_[head_];
      if (h.state == Entry::Large && h.queued < h.blocks && h.queued <= h.written) blockOf(head_);
    }
    while (inFlight_ < window_ && held_ < kBudget) {
      if (!large_.empty() && *large_.begin() <= limit()) {
        blockOf(*large_.begin());
      } else if (nextOpen_ < n && nextOpen_ <= limit()) {
        openNext();
      } else {
        break;
      }
    }
    if (queued) work_.notify_all();
  }

  // Waits until ready() holds (checked under the lock), queuing work and
  // running queued tasks meanwhile. False when a stop or a failure
  // elsewhere ended the wait first.
  template <class Ready>
  bool WaitFor(Ready ready) {
    Scratch* scratch = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      FillLocked();
      if (ready()) return true;
      if (Stopped() || quit_.load()) return false;
      if (!queue_.empty()) {
        // The head entry's own task first, when it is still waiting.
        auto it = std::find_if(queue_.begin(), queue_.end(), [this](const Task& t) { return t.entry == head_; });
        if (it == queue_.end()) it = queue_.begin();
        const Task task = *it;
        queue_.erase(it);
        lock.unlock();
        if (!scratch) {
          if (!writerScratch_) writerScratch_ = std::make_unique<Scratch>();
          scratch = writerScratch_.get();
        }
        RunTask(task, *scratch);
        lock.lock();
        continue;
      }
      done_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  void Tell(ZipAddEvent::Kind kind, size_t index, uint64_t done = 0, const FileInfo* record = nullptr,
            ZipAddFailure failure = ZipAddFailure::None, int error = 0) noexcept {
    if (!observer_) return;
    ZipAddEvent e{};
    e.kind = kind;
    e.index = index;
    e.name = files_[index].name.view();
    e.path = files_[index].path.view();
    e.done = done;
    if (record) {
      e.uncompressedSize = record->uncompressedSize;
      e.compressedSize = record->compressedSize;
      e.crc = record->crc;
    }
    e.failure = failure;
    e.systemError = error;
    try {
      observer_(e);
    } catch (...) {
      // The observer's trouble is its own; the work goes on.
    }
  }

  // The file at index is not added: everything stops.
  bool Failed(size_t index, ZipAddFailure failure, int error = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Fail(index, failure, error);
      quit_ = true;
    }
    work_.notify_all();
    Tell(ZipAddEvent::Failed, index, 0, nullptr, failure, error);
    return false;
  }

  static bool Write(KivUtils::Stream& entry, const uint8_t* data, size_t size) {
    while (size > 0) {
      const ULONG piece = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
      ULONG written = 0;
      if (FAILED(entry->Write(data, piece, &written)) || written != piece) return false;
      data += piece;
      size -= piece;
    }
    return true;
  }

  // Finishes the entry; an entry that is not sound (or ok false) is dropped
  // again, bringing back what it replaced.
  static bool Finish(KivUtils::Stream& entry, bool ok) {
    ZipWriteStream* w = ZipWriteStream::Of(entry);
    if (!ok) w->Abandon();
    const bool sound = w->Finish() && ok;
    entry.Release();
    return sound;
  }

  void Release(std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= data.size();
    std::vector<uint8_t>().swap(data);
  }

  bool Done(size_t index, FileInfo& record) {
    Tell(ZipAddEvent::End, index, record.uncompressedSize, &record);
    if (added_) added_->push_back(files_[index].name);
    return true;
  }

  bool WriteOne(size_t i) {
    const ZipNewFile& f = files_[i];
    Entry& e = entries_[i];
    if (Stopped()) return Failed(i, ZipAddFailure::Stopped);
    Entry::State state = Entry::Waiting;
    const bool ready = WaitFor([&] {
      state = e.state;
      return state != Entry::Waiting && state != Entry::Queued;
    });
    if (state == Entry::Failed) return Failed(i, e.failure, e.error);
    if (!ready || state == Entry::Cancelled) return Failed(i, ZipAddFailure::Stopped);

    Tell(ZipAddEvent::Begin, i);
    if (state == Entry::Folder) {
      FileInfo record;
      if (!MakeNewEntryRecord(f.name.c_str(), f.fields, record)) return Failed(i, ZipAddFailure::CannotMake);
      KivUtils::Stream entry = CreateEntryInArchive(archive_, record, false, false, f.fields.level);
      if (!entry) return Failed(i, ZipAddFailure::CannotMake);
      if (!Finish(entry, true)) return Failed(i, ZipAddFailure::WriteFault);
      return Done(i, record);
    }

    FileInfo record = e.record;
    if (state == Entry::Whole) {
      record.crc = e.crc;
      record.uncompressedSize = e.size;
      record.compressedSize = e.data.size();
      KivUtils::Stream entry = CreateEntryInArchive(archive_, record, true, false, e.level, true);
      if (!entry) {
        Release(e.data);
        return Failed(i, ZipAddFailure::CannotMake);
      }
      const bool ok = Write(entry, e.data.data(), e.data.size());
      Release(e.data);
      if (!Finish(entry, ok)) return Failed(i, ZipAddFailure::WriteFault);
      Tell(ZipAddEvent::Data, i, e.size);
      return Done(i, record);
    }
    return e.level == 0 ? CopyStored(i, record) : WriteBlocks(i, record);
  }

  // A large deflated file: its blocks as they come, in order.
  bool WriteBlocks(size_t i, FileInfo& record) {
    Entry& e = entries_[i];
    KivUtils::Stream entry = CreateEntryInArchive(archive_, record, true, false, e.level);
    if (!entry) return Failed(i, ZipAddFailure::CannotMake);
    uint32_t crc = 0;
    uint64_t done = 0, compressed = 0;
    for (uint32_t k = 0; k < e.blocks; ++k) {
      bool failed = false;
      const bool ready = WaitFor([&] {
        failed = e.state == Entry::Failed;
        return failed || e.out[k].done;
      });
      if (failed || !ready) {
        Finish(entry, false);
        if (failed) return Failed(i, e.failure, e.error);
        return Failed(i, ZipAddFailure::Stopped);
      }
      Block& b = e.out[k];
      const bool ok = Write(entry, b.data.data(), b.data.size());
      crc = static_cast<uint32_t>(crc32_combine(crc, b.crc, static_cast<z_off_t>(b.length)));
      done += b.length;
      compressed += b.data.size();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= b.data.size();
        std::vector<uint8_t>().swap(b.data);
        ++e.written;
      }
      if (!ok) {
        Finish(entry, false);
        return Failed(i, ZipAddFailure::WriteFault);
      }
      Tell(ZipAddEvent::Data, i, done);
    }
    ZipWriteStream::Of(entry)->SetRawTotals(crc, e.size);
    if (!Finish(entry, true)) return Failed(i, ZipAddFailure::WriteFault);
    zipfs::CloseSource(e.src);
    record.crc = crc;
    record.uncompressedSize = e.size;
    record.compressedSize = compressed;
    return Done(i, record);
  }

  // A large stored file, copied in pieces while the threads go on with the
  // files after it.
  bool CopyStored(size_t i, FileInfo& record) {
    Entry& e = entries_[i];
    KivUtils::Stream entry = CreateEntryInArchive(archive_, record, false, false, 0);
    if (!entry) return Failed(i, ZipAddFailure::CannotMake);
    std::vector<uint8_t> piece(kCopyPiece + 1);
    uint64_t at = 0;
    uint32_t crc = 0;
    for (;;) {
      if (Stopped()) {
        Finish(entry, false);
        return Failed(i, ZipAddFailure::Stopped);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        FillLocked();
      }
      // The last piece asks for one byte more: a file that grew is told.
      const bool last = e.size - at <= kCopyPiece;
      const size_t want = last ? static_cast<size_t>(e.size - at) + 1 : kCopyPiece;
      size_t got = 0;
      if (!zipfs::ReadSource(e.src, piece.data(), want, static_cast<int64_t>(at), got)) {
        const int error = errno;
        Finish(entry, false);
        return Failed(i, ZipAddFailure::ReadFault, error);
      }
      const size_t expected = last ? want - 1 : want;
      if (got != expected) {
        Finish(entry, false);
        return Failed(i, ZipAddFailure::Changed);
      }
      if (!Write(entry, piece.data(), got)) {
        Finish(entry, false);
        return Failed(i, ZipAddFailure::WriteFault);
      }
      crc = static_cast<uint32_t>(libdeflate_crc32(crc, piece.data(), got));
      at += got;
      Tell(ZipAddEvent::Data, i, at);
      if (last) break;
    }
    if (!Finish(entry, true)) return Failed(i, ZipAddFailure::WriteFault);
    zipfs::CloseSource(e.src);
    record.crc = crc;
    record.uncompressedSize = e.size;
    record.compressedSize = e.size;
    return Done(i, record);
  }

  ZipFileImpl& archive_;
  const std::vector<ZipNewFile>& files_;
  ZipFile::NameList* added_;
  KivUtils::basic_safe_function<void(const ZipAddEvent&)>& observer_;
  const std::atomic<bool>* stop_;
  std::vector<Entry> entries_;
  unsigned threads_;
  size_t window_ = 1;

  std::mutex mutex_;
  std::condition_variable work_;  // tasks queued, or shutdown
  std::condition_variable done_;  // a task finished
  std::deque<Task> queue_;
  std::set<size_t> large_;  // large deflated files with blocks still to queue
  size_t inFlight_ = 0;     // tasks queued or running
  uint64_t held_ = 0;       // bytes of finished results not yet written
  size_t nextOpen_ = 0;     // the next file whose open task is to be queued
  size_t head_ = 0;         // the file being written
  bool shutdown_ = false;
  std::atomic<size_t> failAt_{SIZE_MAX};  // the first file that failed
  std::atomic<bool> quit_{false};         // the writer has stopped
  std::vector<std::thread> workers_;
  std::unique_ptr<Scratch> writerScratch_;
};

}  // namespace

bool ZipFile::AddFiles(const std::vector<ZipNewFile>& files, unsigned threads, NameList* added,
                       KivUtils::basic_safe_function<void(const ZipAddEvent&)> observer,
                       const std::atomic<bool>* stop) {
  try {
    if (added) added->clear();
    if (!impl_ || impl_->mode == ReadOnly) return false;
    if (files.empty()) return true;
    ParallelAdd job(*impl_, files, threads, added, observer, stop);
    return job.Run();
  } catch (...) {
    return false;
  }
}
