// The yardstick for extraction benchmarks: the least a program must do to
// extract a ZIP archive with zlib. It reads the end records (Zip64 too) and
// the central directory, then for each entry reads its local header, inflates
// or copies its data through 64 KiB buffers into the file, checks the CRC-32
// and sets the modification time. No name checks, no encodings, no
// fallbacks: a trusted archive from Info-ZIP zip is assumed.
//
//   bare_extract ARCHIVE FOLDER
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bare_zip.h"

namespace {

using namespace bare_zip;

// Size of the input and the output buffer alike, and so the most that one read or one inflate call
// handles; both fit zlib's 32-bit counters.
constexpr size_t kBuffer = 64 * 1024;


// Uses pread, so the file position plays no part and headers and data can be read in any order.
// Short reads are continued; an end of file before size bytes counts as failure, and a size of 0
// succeeds without reading.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size) {
    const ssize_t n = ::pread(fd, out, size, off_t(offset));
    if (n <= 0) return false;
    out += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

// Makes each prefix of the path that ends before a slash, outermost first: out/a/b.txt makes out,
// then out/a. The mkdir results are ignored because a folder may already exist; a real failure
// shows when the file is opened. lastMade spares the calls for a run of entries in one folder.
void MakeParents(const std::string& path, std::string& lastMade) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = path.substr(0, slash);
  if (folder == lastMade) return;
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0777);
  }
  lastMade = folder;
}

// Unpacks the bit fields of a DOS date and time as local time: date 0x5A21 gives year 45 + 80 =
// 125 (2025), month 1 - 1 = 0 and day 1. Seconds are stored halved, and tm_isdst -1 leaves
// daylight saving to mktime.
time_t DosToUnix(uint16_t date, uint16_t time) {
  std::tm tm{};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct Entry {
  std::string name;
  uint16_t method, time, date;
  uint32_t crc;
  uint64_t compressed, size, offset;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_extract ARCHIVE FOLDER\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) return std::perror(argv[1]), 1;
  struct stat st {};
  ::fstat(fd, &st);
  const uint64_t fileSize = uint64_t(st.st_size);

  // End record.
  const size_t tailSize = size_t(std::min<uint64_t>(fileSize, 22 + 65535));
  // Holds the 22-byte end record plus the longest comment its 16-bit length allows, or the whole
  // file if that is smaller.
  std::vector<uint8_t> tail(tailSize);
  if (!ReadAt(fd, tail.data(), tailSize, fileSize - tailSize)) return 1;
  size_t eocd = std::string::npos;
  // Searches backwards from the last place where a whole record fits, so the signature nearest the
  // end wins. With a 100-byte tail the first index tried is 78, and index 0 is tried last.
  for (size_t i = tailSize - 22 + 1; i-- > 0;) {
    if (Get32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return std::fprintf(stderr, "no end record\n"), 1;
  uint64_t count = Get16(&tail[eocd + 10]);
  uint64_t cdSize = Get32(&tail[eocd + 12]);
  uint64_t cdOffset = Get32(&tail[eocd + 16]);
  const uint64_t eocdPos = fileSize - tailSize + eocd;
  // A Zip64 locator, if there is one, sits in the 20 bytes just before the end record. Its
  // signature alone decides that the 64-bit values replace all three read above.
  if (eocdPos >= 20) {
    uint8_t loc[20];
    if (ReadAt(fd, loc, 20, eocdPos - 20) && Get32(loc) == 0x07064b50) {
      uint8_t z64[56];
      if (!ReadAt(fd, z64, 56, Get64(loc + 8)) || Get32(z64) != 0x06064b50) return 1;
      count = Get64(z64 + 32);
      cdSize = Get64(z64 + 40);
      cdOffset = Get64(z64 + 48);
    }
  }

  // Central directory.
  std::vector<uint8_t> cd(cdSize);
  if (!ReadAt(fd, cd.data(), cdSize, cdOffset)) return 1;
  std::vector<Entry> entries;
  entries.reserve(count);
  // Stops at the stated count or when less than a fixed 46-byte header remains, whichever comes
  // first.
  for (size_t p = 0; p + 46 <= cd.size() && entries.size() < count;) {
    const uint8_t* h = &cd[p];
    if (Get32(h) != 0x02014b50) return std::fprintf(stderr, "bad central header\n"), 1;
    Entry e;
    e.method = Get16(h + 10);
    e.time = Get16(h + 12);
    e.date = Get16(h + 14);
    e.crc = Get32(h + 16);
    e.compressed = Get32(h + 20);
    e.size = Get32(h + 24);
    const uint16_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
    e.offset = Get32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    const uint8_t* x = h + 46 + nameLen;
    for (const uint8_t* end = x + extraLen; x + 4 <= end;) {
      const uint16_t id = Get16(x), len = Get16(x + 2);
      // The Zip64 field holds just those values whose 32-bit field is 0xFFFFFFFF, in the order
      // size, compressed, offset. So v moves on only past a value that was present: if the offset
      // alone is marked, it is the first 8 bytes. These tests must keep their order.
      if (id == 1) {
        const uint8_t* v = x + 4;
        if (e.size == 0xFFFFFFFF) e.size = Get64(v), v += 8;
        if (e.compressed == 0xFFFFFFFF) e.compressed = Get64(v), v += 8;
        if (e.offset == 0xFFFFFFFF) e.offset = Get64(v);
      }
      x += 4 + len;
    }
    entries.push_back(std::move(e));
    p += 46 + nameLen + extraLen + commentLen;
  }

  // Entries.
  const std::string root = argv[2];
  ::mkdir(root.c_str(), 0777);
  std::string lastMade;
  std::vector<uint8_t> in(kBuffer), out(kBuffer);
  z_stream z{};
  // Negative window bits select raw deflate, without zlib header or trailer. One state serves all
  // entries and is reset for each.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return 1;
  int bad = 0;
  for (const Entry& e : entries) {
    const std::string path = root + "/" + e.name;
    if (!e.name.empty() && e.name.back() == '/') {
      // The added dot makes MakeParents create the folder itself: out/d/. is cut at its last slash
      // to out/d.
      MakeParents(path + ".", lastMade);
      continue;
    }
    MakeParents(path, lastMade);
    uint8_t local[30];
    if (!ReadAt(fd, local, 30, e.offset) || Get32(local) != 0x04034b50) return 1;
    // The name and extra lengths come from the local header, since its extra field may differ in
    // length from the central one. Sizes and CRC come from the central directory.
    uint64_t at = e.offset + 30 + Get16(local + 26) + Get16(local + 28);
    const int outFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (outFd < 0) return std::perror(path.c_str()), 1;
    uint32_t crc = 0;
    uint64_t left = e.compressed;
    if (e.method == 0) {
      while (left) {
        const size_t n = size_t(std::min<uint64_t>(left, kBuffer));
        if (!ReadAt(fd, in.data(), n, at) || !WriteAll(outFd, in.data(), n)) return 1;
        crc = uint32_t(crc32(crc, in.data(), uInt(n)));
        at += n;
        left -= n;
      }
    } else {
      inflateReset(&z);
      int rc = Z_OK;
      while (rc != Z_STREAM_END) {
        // Refills only once the input is used up, as one piece may take many inflate calls to
        // drain. Running out of data before the stream ends leaves the loop and counts as bad
        // below.
        if (z.avail_in == 0) {
          const size_t n = size_t(std::min<uint64_t>(left, kBuffer));
          if (n == 0) break;
          if (!ReadAt(fd, in.data(), n, at)) return 1;
          at += n;
          left -= n;
          z.next_in = in.data();
          z.avail_in = uInt(n);
        }
        z.next_out = out.data();
        z.avail_out = uInt(kBuffer);
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const size_t produced = kBuffer - z.avail_out;
        if (!WriteAll(outFd, out.data(), produced)) return 1;
        crc = uint32_t(crc32(crc, out.data(), uInt(produced)));
      }
      // inflateReset does not clear avail_in, so leftover input would be taken for the start of
      // the next deflated entry.
      z.avail_in = 0;
      if (rc != Z_STREAM_END) ++bad;
    }
    if (crc != e.crc) ++bad;
    // Leaves the access time alone and sets the modification time, after the last write because a
    // write would change it again.
    const timespec times[2] = {{0, UTIME_OMIT}, {DosToUnix(e.date, e.time), 0}};
    ::futimens(outFd, times);
    ::close(outFd);
  }
  inflateEnd(&z);
  ::close(fd);
  if (bad) std::fprintf(stderr, "%d bad entries\n", bad);
  return bad ? 1 : 0;
}
