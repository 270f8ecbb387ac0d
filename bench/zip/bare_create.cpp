// The yardstick for archive creation: the least a program must do to zip a
// folder with zlib. It walks the folder (regular files only), and for each
// file reads it, raw-deflates it, computes its CRC-32 and writes the local
// header, name and data with plain write() calls; then the central directory
// and end records. A file of at most one piece (1 MiB) is read whole and
// written with one write() of header, name and data; a larger one goes
// through in pieces after a header that is patched with pwrite() once its
// sizes are known. No folder entries, no extra fields, no data descriptors,
// one DOS time for every entry; the Zip64 end records only when the entry
// count needs them (every size and offset must stay below 4 GiB).
//
//   bare_create [-LEVEL] [--state reuse|fresh] [--order sorted|readdir] ARCHIVE FOLDER
//
// Entry names are the paths relative to FOLDER. LEVEL is 0..9 (default 6).
// reuse (the default) keeps one deflate state for every file (deflateReset);
// fresh makes and ends one per file. sorted (the default) orders the files
// by path, as the library does; readdir keeps the order the folders give.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bare_zip.h"

namespace {

using namespace bare_zip;

constexpr size_t kPiece = 1 << 20;

// Reads up to size bytes; the count read (short only at the end of the
// file), or -1.
ssize_t ReadFull(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// The regular files below root, as paths relative to it.
void Walk(const std::string& root, const std::string& relative, std::vector<std::string>& files) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    std::string path = relative.empty() ? std::string(n) : relative + "/" + n;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) folders.push_back(std::move(path));
    else if (type == DT_REG) files.push_back(std::move(path));
  }
  ::closedir(d);
  for (const std::string& f : folders) Walk(root, f, files);
}

int Usage() {
  std::fprintf(stderr, "usage: bare_create [-LEVEL] [--state reuse|fresh] [--order sorted|readdir] ARCHIVE FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 6;
  bool reuse = true, sorted = true;
  std::vector<const char*> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.size() == 2 && a[0] == '-' && a[1] >= '0' && a[1] <= '9') {
      level = a[1] - '0';
    } else if (a == "--state" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "reuse" && v != "fresh") return Usage();
      reuse = v == "reuse";
    } else if (a == "--order" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "sorted" && v != "readdir") return Usage();
      sorted = v == "sorted";
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (pos.size() != 2) return Usage();
  std::string root = pos[1];
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  std::vector<std::string> files;
  Walk(root, "", files);
  if (sorted) std::sort(files.begin(), files.end());

  const int out = ::open(pos[0], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return std::perror(pos[0]), 1;
  const uint32_t dos = DosNow();
  std::vector<uint8_t> in(kPiece);
  // Room for a header and the longest name before one piece's deflate output.
  const size_t room = 30 + 0xFFFF;
  std::vector<uint8_t> buf(room + deflateBound(nullptr, kPiece) + 64);
  std::vector<uint8_t> dir;
  dir.reserve(files.size() * (46 + 32));
  z_stream z{};
  const auto init = [&] { return deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; };
  if (reuse && !init()) return 1;
  uint64_t offset = 0;
  for (const std::string& name : files) {
    const std::string path = root + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(path.c_str()), 1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::perror(path.c_str()), 1;
    if (reuse ? deflateReset(&z) != Z_OK : !init()) return 1;
    const size_t head = 30 + name.size();
    uint32_t crc = uint32_t(crc32(0, nullptr, 0));
    uint64_t usize = 0;
    if (uint64_t(st.st_size) <= kPiece) {
      // Whole: one read, one deflate, one write.
      const ssize_t n = ReadFull(fd, in.data(), size_t(st.st_size));
      if (n < 0) return std::perror(path.c_str()), 1;
      usize = uint64_t(n);
      crc = uint32_t(crc32(crc, in.data(), uInt(n)));
      z.next_in = in.data();
      z.avail_in = uInt(n);
      z.next_out = buf.data() + head;
      z.avail_out = uInt(buf.size() - head);
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) return std::fprintf(stderr, "%s: deflate failed\n", path.c_str()), 1;
      LocalHeader(buf.data(), dos, crc, uint32_t(z.total_out), uint32_t(usize), name);
      if (!WriteAll(out, buf.data(), head + z.total_out)) return std::perror(pos[0]), 1;
    } else {
      // In pieces: the header goes first and is patched at the end.
      LocalHeader(buf.data(), dos, 0, 0, 0, name);
      if (!WriteAll(out, buf.data(), head)) return std::perror(pos[0]), 1;
      int rc = Z_OK;
      while (rc != Z_STREAM_END) {
        const ssize_t n = ReadFull(fd, in.data(), kPiece);
        if (n < 0) return std::perror(path.c_str()), 1;
        usize += uint64_t(n);
        crc = uint32_t(crc32(crc, in.data(), uInt(n)));
        const int flush = size_t(n) < kPiece ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in.data();
        z.avail_in = uInt(n);
        do {
          z.next_out = buf.data();
          z.avail_out = uInt(buf.size());
          rc = deflate(&z, flush);
          if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return std::fprintf(stderr, "%s: deflate failed\n", path.c_str()), 1;
          if (!WriteAll(out, buf.data(), buf.size() - z.avail_out)) return std::perror(pos[0]), 1;
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      }
      uint8_t patch[16];
      Set32(patch, crc);
      Set32(patch + 4, uint32_t(z.total_out));
      Set32(patch + 8, uint32_t(usize));
      if (::pwrite(out, patch, 12, off_t(offset + 14)) != 12) return std::perror(pos[0]), 1;
    }
    ::close(fd);
    CentralHeader(dir, dos, crc, uint32_t(z.total_out), uint32_t(usize), uint32_t(offset), name);
    offset += head + z.total_out;
    if (!reuse) deflateEnd(&z);
  }
  if (reuse) deflateEnd(&z);
  const uint64_t dirSize = dir.size();
  EndRecords(dir, files.size(), dirSize, offset);
  if (!WriteAll(out, dir.data(), dir.size())) return std::perror(pos[0]), 1;
  if (::close(out) != 0) return std::perror(pos[0]), 1;
  return 0;
}
