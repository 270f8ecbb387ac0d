// The calling thread reads the input into a ring of job slots (a few per
// thread), hands each block to the workers through one queue, and writes
// the finished blocks in input order, combining their CRCs. A slot is taken
// again only once its block was written, and the ring never holds more than
// its size of blocks, so memory stays bounded whatever the input's size. A
// block's dictionary is copied from the slot before it, which is still
// there: its slot is not reused before this block is written.
#include "parallel_gzip.h"

#include "platform.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace quarn::cli {

namespace {

constexpr size_t kWindow = 32 * 1024;  // deflate's window: what a block is primed with
constexpr unsigned kSlotsPerThread = 4;

enum class State { Free, Queued, Done };

struct Job {
  // kWindow bytes of room for the dictionary, then the block: the
  // dictionary is in[kWindow - dict, kWindow), the block in[kWindow,
  // kWindow + size).
  std::vector<uint8_t> in;
  size_t dict = 0;
  size_t size = 0;
  bool last = false;
  std::vector<uint8_t> out;  // the deflate data: out[0, outSize)
  size_t outSize = 0;
  uint32_t crc = 0;
  State state = State::Free;  // under Shared::m
};

struct Shared {
  std::mutex m;
  std::condition_variable work;  // a job queued, or stop
  std::condition_variable done;  // a job done, or failed
  std::deque<Job*> queue;
  bool stop = false;    // the workers leave (queued jobs are left alone)
  bool failed = false;  // a worker failed: error says why
  std::string error;
};

// Deflates one job's block with zs (set up for raw deflate at the level).
// False when zlib fails.
bool DeflateBlock(z_stream& zs, Job& job) {
  if (deflateReset(&zs) != Z_OK) return false;
  if (job.dict && deflateSetDictionary(&zs, job.in.data() + kWindow - job.dict, static_cast<uInt>(job.dict)) != Z_OK)
    return false;
  const uint8_t* data = job.in.data() + kWindow;
  job.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(job.size)));
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(job.size);
  // The bound of a whole stream, and some for the sync flush's empty block.
  const size_t bound = deflateBound(&zs, static_cast<uLong>(job.size)) + 16;
  if (job.out.size() < bound) job.out.resize(bound);
  job.outSize = 0;
  const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    zs.next_out = job.out.data() + job.outSize;
    zs.avail_out = static_cast<uInt>(job.out.size() - job.outSize);
    const int rc = deflate(&zs, flush);
    job.outSize = job.out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Room left over: the flush is complete (it cannot be for Z_FINISH
    // short of the stream's end).
    if (zs.avail_out != 0) return !job.last && zs.avail_in == 0;
    job.out.resize(job.out.size() * 2);
  }
}

void Fail(Shared& s, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.failed) s.error = why;
    s.failed = true;
  }
  s.done.notify_all();
}

// A worker: deflates queued jobs until told to stop. Nothing thrown leaves it.
void Work(Shared& s, int level) noexcept {
  try {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      Fail(s, "cannot start the compressor");
      return;
    }
    struct End {
      z_stream* zs;
      ~End() { deflateEnd(zs); }
    } end{&zs};
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(s.m);
        s.work.wait(lock, [&] { return s.stop || !s.queue.empty(); });
        if (s.stop) return;
        job = s.queue.front();
        s.queue.pop_front();
      }
      if (!DeflateBlock(zs, *job)) {
        Fail(s, "the compressor failed");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(s.m);
        job->state = State::Done;
      }
      s.done.notify_all();
    }
  } catch (const std::bad_alloc&) {
    Fail(s, "out of memory");
  } catch (...) {
    Fail(s, "the compressor failed");
  }
}

// The worker threads; leaving the scope stops and joins them, on every path.
struct Pool {
  explicit Pool(Shared& shared) : s(shared) {}
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(s.m);
      s.stop = true;
    }
    s.work.notify_all();
    for (std::thread& t : threads) t.join();
  }
  // Starts up to n workers with the interrupt signals blocked, so that they
  // reach the calling thread (whose reads and waits notice them); fewer
  // when the system refuses more.
  void Start(unsigned n, int level) {
    threads.reserve(n);
    platform::WithInterruptsBlocked([&] {
      for (unsigned i = 0; i < n; ++i) {
        try {
          threads.emplace_back(Work, std::ref(s), level);
        } catch (...) {
          break;
        }
      }
    });
  }
  Shared& s;
  std::vector<std::thread> threads;
};

bool Run(int fd, int level, unsigned threads, const std::function<bool(const uint8_t*, size_t)>& write,
         const std::function<void(uint64_t)>& progress, const std::atomic<bool>* interrupt,
         ParallelDeflateResult& r) {
  threads = std::max(1u, threads);
  Shared s;
  std::vector<Job> jobs(static_cast<size_t>(threads) * kSlotsPerThread);
  const uint64_t slots = jobs.size();
  auto slot = [&](uint64_t i) -> Job& { return jobs[static_cast<size_t>(i % slots)]; };
  Pool pool(s);
  pool.Start(threads, level);
  if (pool.threads.empty()) {
    r.error = "cannot start the compressing threads";
    return false;
  }
  auto fail = [&](const std::string& why) {
    r.error = why;
    return false;
  };
  auto submit = [&](Job& job) {
    {
      std::lock_guard<std::mutex> lock(s.m);
      job.state = State::Queued;
      s.queue.push_back(&job);
    }
    s.work.notify_one();
  };

  uLong crc = crc32(0, nullptr, 0);
  uint64_t read = 0;     // blocks read (the last of them not queued yet while pending)
  uint64_t written = 0;  // blocks written
  bool pending = false;  // whether block read - 1 waits for the next read to tell whether it is the last
  bool eof = false;
  for (;;) {
    if (interrupt && interrupt->load(std::memory_order_relaxed)) return fail("interrupted");
    // Write what is done, in order.
    for (;;) {
      bool ready = false;
      if (written < read) {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.failed) return fail(s.error);
        ready = slot(written).state == State::Done;
      }
      if (!ready) break;
      Job& job = slot(written);
      errno = 0;
      if (job.outSize && !write(job.out.data(), job.outSize))
        return fail(errno ? std::string("write error: ") + std::strerror(errno) : std::string("write error"));
      r.written += job.outSize;
      crc = crc32_combine(crc, job.crc, static_cast<z_off_t>(job.size));
      ++written;
      std::lock_guard<std::mutex> lock(s.m);
      job.state = State::Free;
    }
    if (eof && written == read) break;
    // Read the next block while there is a free slot.
    if (!eof && read - written < slots) {
      Job& job = slot(read);
      if (job.in.empty()) job.in.resize(kWindow + kParallelBlock);
      job.dict = 0;
      if (read > 0) {
        // Every block but the last is whole, so the one before holds at
        // least a window.
        const Job& before = slot(read - 1);
        job.dict = std::min(kWindow, before.size);
        std::memcpy(job.in.data() + kWindow - job.dict, before.in.data() + kWindow + before.size - job.dict, job.dict);
      }
      const int64_t n = ReadFull(fd, job.in.data() + kWindow, kParallelBlock);
      if (n < 0) return fail(std::string("read error: ") + std::strerror(errno));
      job.size = static_cast<size_t>(n);
      job.last = job.size < kParallelBlock;
      eof = job.last;
      if (pending) {
        Job& before = slot(read - 1);
        before.last = n == 0;
        submit(before);
        pending = false;
      }
      // An empty read after a whole block ends the input; an empty input
      // still makes one (empty, final) block.
      if (n == 0 && read > 0) continue;
      ++read;
      r.consumed += job.size;
      if (job.last) {
        submit(job);
      } else {
        pending = true;
      }
      if (progress) progress(r.consumed);
      continue;
    }
    // Nothing to read: wait for the oldest block (queued, as only the newest
    // can be pending and there are at least two slots).
    std::unique_lock<std::mutex> lock(s.m);
    s.done.wait_for(lock, std::chrono::milliseconds(20),
                    [&] { return s.failed || slot(written).state == State::Done; });
  }
  r.crc = static_cast<uint32_t>(crc);
  return true;
}

}  // namespace

int64_t ReadFull(int fd, uint8_t* p, size_t count) {
  size_t got = 0;
  while (got < count) {
    const int64_t n = platform::ReadSome(fd, p + got, count - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

unsigned UsableCores() { return platform::UsableCores(); }

bool ParallelDeflate(int fd, int level, unsigned threads, const std::function<bool(const uint8_t*, size_t)>& write,
                     const std::function<void(uint64_t)>& progress, const std::atomic<bool>* interrupt,
                     ParallelDeflateResult& r) {
  try {
    return Run(fd, level, threads, write, progress, interrupt, r);
  } catch (const std::bad_alloc&) {
    r.error = "out of memory";
  } catch (const std::exception& e) {
    r.error = e.what();
  } catch (...) {
    r.error = "failed";
  }
  return false;
}

}  // namespace quarn::cli
