// The whole-file gzip functions of <quarn/deflate.h> over arbitrary files.
//
// Decompression: the input is written to a scratch file and
// HBZFileDeCompressGZIP decodes it to another path (at times one that holds
// an older, longer file). What it must give is worked out independently with
// zlib's inflate (windowBits 31), member by member: data that does not begin
// with the gzip magic bytes are copied unchanged; otherwise each member is
// inflated in turn, and after one, the next two bytes being the magic bytes
// begin another member and anything else ends the file. The result must be 1
// exactly when that succeeds, the output then holding exactly the decoded
// bytes; after a failure the output (if any) holds a prefix of what the
// members decode to before the fault, and an empty source makes no output at
// all.
//
// The same for a gzip file built from the input with zlib's deflate: one to
// three members, long ones too, cut, damaged or followed by other bytes as
// the input's hash says.
//
// Compression: HBZFileCompressGZIP writes the input as one member (from a
// source descriptor left at some offset, which the function must not mind),
// must succeed for any non-empty input and refuse an empty one, and closes
// the destination descriptor exactly when it promises to. The member must
// inflate, alone, to the input, and HBZFileDeCompressGZIP must give the input
// back from it.
//
// Any other outcome calls abort() with a message.
#include <quarn/deflate.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kOutputCap = 16u << 20;  // inputs that decode to more are not run

const std::string& Scratch();

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "deflate_gzip_file_fuzz: %s\n", what);
  std::fflush(stderr);
  std::error_code ec;
  std::filesystem::remove_all(Scratch(), ec);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// What the gzip file decodes to, by the rule above.
struct Decoded {
  bool ok = false;
  bool tooLarge = false;
  size_t members = 0;
  Bytes data;
};

Decoded Reference(const uint8_t* in, size_t size) {
  Decoded d;
  const auto magic = [&](size_t at) { return size - at >= 2 && in[at] == 0x1f && in[at + 1] == 0x8b; };
  if (!magic(0)) {
    d.data.assign(in, in + size);
    d.ok = true;
    return d;
  }
  size_t at = 0;
  uint8_t buffer[65536];
  while (magic(at)) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) Fail("inflateInit2 failed");
    z.next_in = const_cast<Bytef*>(in + at);
    z.avail_in = static_cast<uInt>(size - at);
    int rc = Z_OK;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      d.data.insert(d.data.end(), buffer, buffer + (sizeof buffer - z.avail_out));
      if (d.data.size() > kOutputCap) {
        inflateEnd(&z);
        d.tooLarge = true;
        return d;
      }
    } while (rc == Z_OK);
    at = size - z.avail_in;
    inflateEnd(&z);
    // Z_BUF_ERROR: the input ended inside the member.
    if (rc != Z_STREAM_END) return d;
    ++d.members;
  }
  d.ok = true;
  return d;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "cannot create a scratch file");
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Check(n > 0, "cannot write a scratch file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool ReadFile(const std::string& path, Bytes& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
  ::close(fd);
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }  // ASCII paths

const std::string& Scratch() {
  static const std::string& root = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-gzip-file-XXXXXX";
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp failed");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Scratch(), ec);
    });
    return pattern;
  }());
  return root;
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

void Decompress(const uint8_t* data, size_t size, uint64_t choice) {
  const Decoded want = Reference(data, size);
  if (want.tooLarge) return;
  const std::string source = Scratch() + "/in.gz";
  const std::string output = Scratch() + "/out";
  WriteFile(source, data, size);
  // An older, longer file at the output path: it must be emptied first.
  const bool older = choice & 1;
  if (older) {
    std::string junk(want.data.size() + 100, 'J');
    WriteFile(output, reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  }
  const int32_t rc = HBZFileDeCompressGZIP(Wide(source).c_str(), Wide(output).c_str());
  Check(rc == 0 || rc == 1, "HBZFileDeCompressGZIP returned neither 0 nor 1");
  Bytes got;
  const bool made = ReadFile(output, got);
  if (size == 0) {
    Check(rc == 0, "an empty source decompressed with result 1");
    Check(made == older, "an empty source made (or removed) the output file");
  } else if (want.ok) {
    Check(rc == 1, "HBZFileDeCompressGZIP failed where inflate decodes every member");
    Check(made, "HBZFileDeCompressGZIP succeeded without making the output");
    Check(got == want.data, "the output differs from what inflate decodes");
  } else {
    Check(rc == 0, "HBZFileDeCompressGZIP succeeded where inflate finds a damaged or cut member");
    Check(made, "a failed HBZFileDeCompressGZIP over a gzip source made no output file");
    Check(IsPrefix(got, want.data), "a failed output is not a prefix of what inflate decodes before the fault");
  }
  ::unlink(output.c_str());
  ::unlink(source.c_str());

  // Null paths are refused and make nothing.
  Check(HBZFileDeCompressGZIP(nullptr, Wide(output).c_str()) == 0, "a null source path was accepted");
  Check(!Exists(output), "a null source path made the output file");
}

// A gzip file built from the input, so that long members and their cuts
// are met without the fuzzer having to find deflate data by itself: one to
// three members of slices of the input (repeated, up to about 256 KiB, at a
// level and strategy of zlib's), then one change: none, a cut, a flipped
// byte, or bytes after the last member.
Bytes Built(const uint8_t* data, size_t size, uint64_t choice) {
  const auto take = [&](unsigned bits) {
    const uint64_t v = choice & ((1u << bits) - 1);
    choice = (choice >> bits) | (choice << (64 - bits));
    return v;
  };
  Bytes file;
  const int members = 1 + static_cast<int>(take(2) % 3);
  for (int m = 0; m < members; ++m) {
    const size_t from = size ? take(16) % size : 0;
    const size_t length = size ? 1 + take(16) % (size - from) : 0;
    const size_t repeat = 1 + take(10) % std::max<size_t>(1, (1u << 18) / std::max<size_t>(length, 1));
    Bytes plain;
    for (size_t r = 0; r < repeat; ++r) plain.insert(plain.end(), data + from, data + from + length);
    z_stream z{};
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    if (deflateInit2(&z, static_cast<int>(take(4) % 10), Z_DEFLATED, 31, 8, strategies[take(3) % 5]) != Z_OK)
      Fail("deflateInit2 failed");
    Bytes member(deflateBound(&z, static_cast<uLong>(plain.size())));
    z.next_in = plain.data();
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = member.data();
    z.avail_out = static_cast<uInt>(member.size());
    Check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate did not finish within its bound");
    member.resize(static_cast<size_t>(z.total_out));
    deflateEnd(&z);
    file.insert(file.end(), member.begin(), member.end());
  }
  const size_t at = file.empty() ? 0 : take(24) % file.size();
  switch (take(3)) {
    case 0: file.resize(at); break;
    case 1: if (!file.empty()) file[at] ^= static_cast<uint8_t>(1 + take(7)); break;
    case 2: file.insert(file.end(), static_cast<size_t>(take(4)), 0); break;
    case 3: file.push_back(0x1f); if (take(1)) file.push_back(0x8b); break;
    case 4: file.insert(file.end(), data, data + std::min<size_t>(size, 32)); break;
    default: break;
  }
  return file;
}

void RoundTrip(const uint8_t* data, size_t size, uint64_t choice) {
  const std::string source = Scratch() + "/plain";
  const std::string member = Scratch() + "/plain.gz";
  const std::string back = Scratch() + "/plain.back";
  WriteFile(source, data, size);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(member.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Check(in >= 0 && out >= 0, "cannot open the round trip's files");
  // The function reads from the first byte, wherever the descriptor stands.
  if (size > 0) ::lseek(in, static_cast<off_t>(choice % size), SEEK_SET);
  const int32_t rc = HBZFileCompressGZIP(in, out);
  Check(::fcntl(in, F_GETFD) != -1, "HBZFileCompressGZIP closed the source descriptor");
  ::close(in);
  if (size == 0) {
    Check(rc == 0, "HBZFileCompressGZIP accepted an empty source");
    Check(::fcntl(out, F_GETFD) != -1, "HBZFileCompressGZIP closed the destination after refusing an empty source");
    ::close(out);
    Bytes got;
    Check(ReadFile(member, got) && got.empty(), "HBZFileCompressGZIP wrote for an empty source");
  } else {
    Check(rc == 1, "HBZFileCompressGZIP failed");
    Check(::fcntl(out, F_GETFD) == -1 && errno == EBADF, "HBZFileCompressGZIP left the destination open");
    Bytes gz;
    Check(ReadFile(member, gz), "the compressed file is gone");
    const Decoded d = Reference(gz.data(), gz.size());
    Check(d.ok && d.members == 1 && d.data == Bytes(data, data + size),
          "the compressed file does not inflate, as one member, to the input");
    const int32_t back_rc = HBZFileDeCompressGZIP(Wide(member).c_str(), Wide(back).c_str());
    Bytes got;
    Check(back_rc == 1 && ReadFile(back, got) && got == Bytes(data, data + size),
          "HBZFileDeCompressGZIP does not give back what HBZFileCompressGZIP compressed");
  }
  ::unlink(back.c_str());
  ::unlink(member.c_str());
  ::unlink(source.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t choice = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) choice = (choice ^ data[i]) * 0x100000001B3ull;
  Decompress(data, size, choice);
  const Bytes built = Built(data, size, choice * 0x9E3779B97F4A7C15ull);
  Decompress(built.data(), built.size(), choice >> 1);
  RoundTrip(data, size, choice >> 8);
  return 0;
}
