// Helpers of the codec module's tests: the module loaded with dlopen
// (LoadLibraryW on Windows) as libquarn loads it, the compression and decompression call sequences that
// libquarn makes, seeded images, PNM files, a box walker of the tests' own,
// and a trap for anything written to standard output or error.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
// These four names hide the underscores of the Windows C runtime, so that OutputTrap needs only
// one version of its handle juggling.
#define JP2MOD_DUP _dup
#define JP2MOD_DUP2 _dup2
#define JP2MOD_CLOSE _close
#define JP2MOD_FILENO _fileno
#else
#include <dlfcn.h>
#include <unistd.h>
#define JP2MOD_DUP dup
#define JP2MOD_DUP2 dup2
#define JP2MOD_CLOSE close
#define JP2MOD_FILENO fileno
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image_util.h"
#include "jp2/lwf_jp2.h"
#include "test_util.h"

namespace jp2mod {

namespace qt = quarn::test;

// The callback shapes of <quarn/jp2.h>.
typedef int32_t (*GetRowProc)(void* context, uint8_t* row, uint32_t rowIndex);
// The callbacks here return 1 to go on and 0 to stop the work, for rows in both directions as well
// as for written bytes.
typedef int32_t (*WriteProc)(void* context, const uint8_t* bytes, uint64_t count);
// The result is the number of bytes put in the buffer, from 0 at the end of the data up to
// capacity. BadReadResultsAreFailures checks that a negative or larger result is refused.
typedef int32_t (*ReadProc)(void* context, uint8_t* buffer, uint32_t capacity);
// rowsSoFar counts from one and includes the row being handed over, unlike the zero-based rowIndex
// of GetRowProc.
typedef int32_t (*PutRowProc)(void* context, const uint8_t* row, uint32_t rowsSoFar);

// The module's functions, resolved by name.
struct Module {
  // Null means that no library is held. Load sets it even when a function is missing afterwards,
  // so a false result from Load does not imply a null handle.
  void* lib = nullptr;
  JP2_Compress_Start_Fn compressStart = nullptr;
  JP2_Compress_SetProp_Fn compressSetProp = nullptr;
  JP2_Compress_SetResolution_Fn compressSetResolution = nullptr;
  JP2_Compress_Image_Fn compressImage = nullptr;
  JP2_Compress_End_Fn compressEnd = nullptr;
  JP2_Decompress_Start_Fn decompressStart = nullptr;
  JP2_Decompress_GetProp_Fn decompressGetProp = nullptr;
  JP2_Decompress_GetResolution_Fn decompressGetResolution = nullptr;
  JP2_Decompress_SetProp_Fn decompressSetProp = nullptr;
  JP2_Decompress_Image_Fn decompressImage = nullptr;
  JP2_Decompress_End_Fn decompressEnd = nullptr;

  // Succeeds only if the library opens and each of the eleven functions is found. The lookup does
  // not stop at the first missing name. Calling it again after Unload refreshes all the pointers
  // in place, so references to this Module stay usable.
  bool Load() {
#if defined(_WIN32)
    // The empty wide literal joins with the path macro to make a wide string, so JP2_MODULE_PATH
    // has to be a plain string literal and not a variable.
    lib = LoadLibraryW(L"" JP2_MODULE_PATH);
    auto symbol = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name)); };
#else
    // RTLD_NOW resolves the module's own undefined functions at once, so a missing dependency
    // shows up here and not in the middle of a test. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded later.
    lib = dlopen(JP2_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto symbol = [&](const char* name) { return dlsym(lib, name); };
#endif
    if (!lib) return false;
    bool all = true;
    auto get = [&](auto& fn, const char* name) {
      // The target type comes from the field itself, so the name and the field passed to get must
      // belong together; the compiler cannot notice a mismatched pair. decltype gives a reference
      // type here, which has to be stripped before the cast.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol(name));
      all &= fn != nullptr;
    };
    get(compressStart, "JP2_Compress_Start");
    get(compressSetProp, "JP2_Compress_SetProp");
    get(compressSetResolution, "JP2_Compress_SetResolution");
    get(compressImage, "JP2_Compress_Image");
    get(compressEnd, "JP2_Compress_End");
    get(decompressStart, "JP2_Decompress_Start");
    get(decompressGetProp, "JP2_Decompress_GetProp");
    get(decompressGetResolution, "JP2_Decompress_GetResolution");
    get(decompressSetProp, "JP2_Decompress_SetProp");
    get(decompressImage, "JP2_Decompress_Image");
    get(decompressEnd, "JP2_Decompress_End");
    return all;
  }
  // Gives back the one reference that Load took and clears lib, so a second call does nothing. The
  // function pointers keep their old values until the next Load.
  void Unload() {
#if defined(_WIN32)
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
#else
    if (lib) dlclose(lib);
#endif
    lib = nullptr;
  }
};

// Whether the module is mapped in this process (without loading it).
inline bool ModuleMapped() {
#if defined(_WIN32)
  // GetModuleHandleW adds no reference, so there is nothing to give back, unlike in the branch
  // below.
  return GetModuleHandleW(L"" JP2_MODULE_PATH) != nullptr;
#else
  // RTLD_NOLOAD yields a handle only if the library is already resident, but it also adds a
  // reference. The dlclose below drops it again, so asking does not itself keep the module mapped.
  void* lib = dlopen(JP2_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib != nullptr;
#endif
}

// Why the last load failed.
inline std::string LoadError() {
#if defined(_WIN32)
  return "error " + std::to_string(GetLastError());
#else
  // dlerror returns null when nothing has failed since it was last called, and a std::string must
  // not be built from null.
  const char* why = dlerror();
  return why ? why : "";
#endif
}

// The module, loaded once for the test program.
inline Module& M() {
  // The initialiser runs once, on the first call, so a failed load is reported in whichever test
  // comes first. Every caller shares this one object, and a test that unloads it must load it
  // again.
  static Module m = [] {
    Module loaded;
    if (!loaded.Load()) ADD_FAILURE() << "cannot load " << JP2_MODULE_PATH << ": " << LoadError();
    return loaded;
  }();
  return m;
}

// The caller's allocator, counting the blocks it has out.
inline std::atomic<int> liveBlocks{0};
// Only successful allocations are counted, so liveBlocks is zero exactly when every block handed
// out has come back through Release. The counter is atomic and stays right if calls come from
// several threads.
inline void* Alloc(int32_t size) {
  void* p = std::calloc(1, size_t(size));
  if (p) ++liveBlocks;
  return p;
}
// A null block is accepted, as by free, and leaves the count alone because Alloc did not count it
// either.
inline int32_t Release(void* block) {
  if (block) --liveBlocks;
  std::free(block);
  return 0;
}

using quarn::test::Image;
using quarn::test::Pnm;
using quarn::test::ReadPnm;
using quarn::test::ToImage;
using quarn::test::ToPnm;

// The shared photo-like image, with the noise these tests were set up with.
inline Image PhotoLike(uint32_t width, uint32_t height, int components, uint32_t seed = 7) {
  return quarn::test::PhotoLike(width, height, components, seed, 4);
}

// Peak signal-to-noise ratio in decibels over all samples, higher being closer. A mean squared
// error of 1 gives 10 * log10(65025), about 48.1. Images of different size, or empty ones, give 0
// and so fail any minimum.
inline double Psnr(const Image& a, const Image& b) {
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  // Equal images would divide by zero below, so they get a fixed high value instead.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.pixels.size())));
}

// What a compression asks of the module, beyond the image.
struct EncodeOptions {
  bool reversible = true;
  // Wanted size of the codestream in bytes, without the boxes around it; 0 sets no limit.
  int64_t target = 0;
  int fileFormat = 1;
  // Used for both the width and the height of a tile. The oneTile layout test passes 0.
  uint32_t tile = 16383;
  uint32_t layers = 1;
  uint32_t xOffset = 0, yOffset = 0;
  // When this is empty, Encode does not call compressSetResolution at all.
  std::optional<std::pair<uint32_t, uint32_t>> resolution;  // vertical, horizontal per metre
  int resolutionKind = 0;
  // Counted from zero; -1 matches no row of the image.
  int abortAtRow = -1;  // the row callback returns 0 there
  bool failWrites = false;
};

struct Encoded {
  // Stays nonzero unless the whole sequence succeeds. The bytes are kept after a failure too, so
  // that tests can see what was written before it.
  int32_t result = -1;
  std::vector<uint8_t> bytes;
  int writes = 0;
};

// Borrows the image, which must outlive the compression.
struct RowSource {
  const Image* image;
  int abortAt;
  uint32_t rowsAsked = 0;
};

inline int32_t GetRow(void* context, uint8_t* row, uint32_t rowIndex) {
  auto* s = static_cast<RowSource*>(context);
  ++s->rowsAsked;
  // The second condition keeps a request past the last row from reading beyond the pixels; it is
  // refused like an abort.
  if (int(rowIndex) == s->abortAt || rowIndex >= s->image->height) return 0;
  std::memcpy(row, s->image->pixels.data() + rowIndex * s->image->RowSize(), s->image->RowSize());
  return 1;
}

struct ByteSink {
  Encoded* out;
  bool fail;
};

inline int32_t Write(void* context, const uint8_t* bytes, uint64_t count) {
  auto* s = static_cast<ByteSink*>(context);
  // Counted before the refusal, so a refused call shows up as one write with no bytes.
  ++s->out->writes;
  if (s->fail) return 0;
  s->out->bytes.insert(s->out->bytes.end(), bytes, bytes + count);
  return 1;
}

// The call sequence of libquarn's compression.
inline Encoded Encode(const Image& img, const EncodeOptions& o = {}) {
  Encoded e;
  Module& m = M();
  void* h = nullptr;
  e.result = m.compressStart(&h, Alloc, nullptr, Release, nullptr, uint16_t(img.components));
  // A failed start leaves no handle to close, so compressEnd is not called.
  if (e.result != 0) return e;
  // The module is given only the addresses of source and sink, so both have to live until
  // compressEnd has returned.
  RowSource source{&img, o.abortAtRow};
  ByteSink sink{&e, o.failWrites};
  // Keeps the first error: later settings are still passed on, but their results cannot replace
  // it, and compressImage is then skipped.
  auto set = [&](int32_t id, intptr_t v) {
    const int32_t r = m.compressSetProp(h, id, v, JP2_ALL_TILES, JP2_ALL_COMPONENTS);
    if (r != 0 && e.result == 0) e.result = r;
  };
  e.result = 0;
  set(JP2_PROP_HEIGHT, img.height);
  set(JP2_PROP_WIDTH, img.width);
  set(JP2_PROP_BITS_PER_COMPONENT, 8);
  set(JP2_PROP_COLOUR_SPACE, img.components == 1 ? JP2_COLOUR_GREY : JP2_COLOUR_SRGB);
  set(JP2_PROP_IMAGE_X_OFFSET, o.xOffset);
  set(JP2_PROP_IMAGE_Y_OFFSET, o.yOffset);
  // Checked here because this call assigns the result directly and would otherwise overwrite an
  // earlier error.
  if (o.resolution && e.result == 0)
    e.result = m.compressSetResolution(h, o.resolution->first, o.resolution->second,
                                       o.resolutionKind, JP2_UNIT_PER_METRE, 0);
  set(JP2_PROP_FILE_FORMAT, o.fileFormat);
  set(JP2_PROP_TILE_WIDTH, o.tile);
  set(JP2_PROP_TILE_HEIGHT, o.tile);
  set(JP2_PROP_LAYERS, o.layers);
  set(JP2_PROP_REVERSIBLE, o.reversible ? 1 : 0);
  set(JP2_PROP_OUTPUT_CONTEXT, reinterpret_cast<intptr_t>(&sink));
  set(JP2_PROP_OUTPUT, reinterpret_cast<intptr_t>(&Write));
  set(JP2_PROP_INPUT_CONTEXT, reinterpret_cast<intptr_t>(&source));
  set(JP2_PROP_INPUT, reinterpret_cast<intptr_t>(&GetRow));
  set(JP2_PROP_TARGET_SIZE, intptr_t(o.target));
  if (e.result == 0) e.result = m.compressImage(h);
  // Runs after failures as well, so that the coder's blocks go back through Release and liveBlocks
  // can return to zero.
  m.compressEnd(h);
  return e;
}

// What a decompression found.
struct Decoded {
  // Each status keeps -1 until its step has run, so after a failed start both resolution and image
  // are still -1.
  int32_t start = -1, resolution = -1, image = -1;
  intptr_t width = 0, height = 0, components = 0;
  uint32_t vertical = 0, horizontal = 0;
  Image img;
  // Cleared by PutRow when a row is skipped, repeated or out of range, and by Decode when a
  // successful decode delivered too few rows.
  bool rowsInOrder = true;
};

struct ByteSource {
  const std::vector<uint8_t>* bytes;
  size_t pos = 0;
  uint32_t chunk;
};

inline int32_t Read(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* s = static_cast<ByteSource*>(context);
  // The smallest of the room, the chunk limit and the remaining bytes wins. With 10 bytes left, a
  // chunk of 7 and a capacity of 4096, the calls return 7, 3 and then 0 for the end.
  const size_t n = std::min<size_t>({capacity, s->chunk, s->bytes->size() - s->pos});
  if (n) std::memcpy(buffer, s->bytes->data() + s->pos, n);
  s->pos += n;
  return int32_t(n);
}

struct RowSink {
  Decoded* out;
  uint32_t rows = 0;
  int abortAt;
};

inline int32_t PutRow(void* context, const uint8_t* row, uint32_t rowsSoFar) {
  auto* s = static_cast<RowSink*>(context);
  Image& img = s->out->img;
  // Rows must arrive as 1, 2, 3 and so on up to the height. A wrong number is only noted here, and
  // the decoding continues.
  if (rowsSoFar != s->rows + 1 || rowsSoFar > img.height) s->out->rowsInOrder = false;
  s->rows = rowsSoFar;
  // The abort comes before the copy, so with abortAt 5 only the first four rows reach the image.
  if (int(rowsSoFar) == s->abortAt) return 0;
  // The range check keeps a wrong row number from writing outside the pixels, and the copy
  // subtracts one because the numbers start at one.
  if (rowsSoFar >= 1 && rowsSoFar <= img.height)
    std::memcpy(img.pixels.data() + (rowsSoFar - 1) * img.RowSize(), row, img.RowSize());
  return 1;
}

struct DecodeOptions {
  uint32_t chunk = 1u << 30;  // bytes the read callback gives at most per call
  // Compared with rowsSoFar and therefore counted from one, while the field of the same name in
  // EncodeOptions counts from zero.
  int abortAtRow = -1;
  bool reload = false;  // unload and reload the module between header and image
};

// The call sequence of libquarn's decompression.
inline Decoded Decode(const std::vector<uint8_t>& bytes, const DecodeOptions& o = {}) {
  Decoded d;
  Module& m = M();
  ByteSource source{&bytes, 0, o.chunk};
  void* h = nullptr;
  d.start = m.decompressStart(&h, Alloc, nullptr, Release, nullptr, reinterpret_cast<void*>(&Read),
                              &source);
  // A failed start must also leave the handle null, and there is then nothing to end.
  if (d.start != 0) {
    EXPECT_EQ(h, nullptr);
    return d;
  }
  const uint32_t all = JP2_ALL_TILES;
  const uint16_t comps = JP2_ALL_COMPONENTS;
  if (m.decompressGetProp(h, JP2_PROP_IMAGE_WIDTH, &d.width, all, comps) != 0 ||
      m.decompressGetProp(h, JP2_PROP_IMAGE_HEIGHT, &d.height, all, comps) != 0 ||
      m.decompressGetProp(h, JP2_PROP_COMPONENTS, &d.components, all, comps) != 0)
    ADD_FAILURE() << "a property of an open decoder is missing";
  // The status is only recorded, not checked, so a file without a resolution can still be decoded.
  d.resolution = m.decompressGetResolution(h, &d.vertical, &d.horizontal, 0, JP2_UNIT_PER_METRE, 0);
  // The handle stays open across the reload. Because m refers to the shared Module, the calls
  // below go through the newly looked up pointers.
  if (o.reload) {
    m.Unload();
    if (!m.Load()) ADD_FAILURE() << "cannot reload the module";
  }
  d.img.width = uint32_t(d.width);
  d.img.height = uint32_t(d.height);
  d.img.components = int(d.components);
  // PutRow copies straight into this buffer, so it must have its full size before decompressImage
  // starts.
  d.img.pixels.assign(d.img.RowSize() * d.img.height, 0);
  RowSink sink{&d, 0, o.abortAtRow};
  m.decompressSetProp(h, JP2_PROP_PUT_ROW_CONTEXT, reinterpret_cast<intptr_t>(&sink));
  m.decompressSetProp(h, JP2_PROP_PUT_ROW, reinterpret_cast<intptr_t>(&PutRow));
  d.image = m.decompressImage(h);
  // Checked only after success, since a decode that was stopped has rightly delivered fewer rows.
  if (d.image == 0 && sink.rows != d.img.height) d.rowsInOrder = false;
  m.decompressEnd(h);
  return d;
}

// A box of a JP2 file as the tests' own walker sees it.
struct Box {
  std::string type;
  // Both offsets count from the start of the whole byte vector, not from the range being walked:
  // offset is where the header begins and bodyOffset where the content does.
  size_t offset = 0, bodyOffset = 0, size = 0;  // size of the body
};

// Reads four bytes with the most significant first, so 00 00 01 02 gives 258. The caller must make
// sure that four bytes are there.
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t Be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// The boxes of bytes[begin, end); fails the test when they do not tile it.
inline std::vector<Box> Boxes(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
  std::vector<Box> boxes;
  size_t pos = begin;
  while (pos < end) {
    // The shortest header is a four-byte length followed by a four-byte type.
    if (end - pos < 8) {
      ADD_FAILURE() << "a box header is cut at " << pos;
      break;
    }
    uint64_t length = Be32(&bytes[pos]);
    size_t head = 8;
    // A length of 1 says that the real length follows the type as 64 bits, which makes the header
    // 16 bytes long.
    if (length == 1) {
      length = uint64_t(Be32(&bytes[pos + 8])) << 32 | Be32(&bytes[pos + 12]);
      head = 16;
    }
    // The length includes the header, so anything shorter is refused, including 0. This also
    // guarantees that pos advances on every round and the loop ends. A box of length 20 with a
    // header of 8 has a body of 12.
    if (length < head || length > end - pos) {
      ADD_FAILURE() << "the box at " << pos << " does not fit";
      break;
    }
    Box b;
    b.type.assign(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
    b.offset = pos;
    b.bodyOffset = pos + head;
    b.size = size_t(length) - head;
    boxes.push_back(b);
    pos += size_t(length);
  }
  return boxes;
}

inline std::vector<std::string> Types(const std::vector<Box>& boxes) {
  std::vector<std::string> t;
  for (const Box& b : boxes) t.push_back(b.type);
  return t;
}

// The codestream inside a JP2 file (or the bytes themselves).
inline std::vector<uint8_t> Codestream(const std::vector<uint8_t>& file) {
  // A bare codestream starts with the marker byte FF, while a JP2 file starts with the length of
  // its first, small box, whose top byte is 0.
  if (file.size() < 2 || file[0] == 0xFF) return file;
  for (const Box& b : Boxes(file, 0, file.size())) {
    if (b.type == "jp2c")
      return std::vector<uint8_t>(file.begin() + long(b.bodyOffset),
                                  file.begin() + long(b.bodyOffset + b.size));
  }
  ADD_FAILURE() << "no codestream box";
  return {};
}

// Everything written to file handles 1 and 2 while it lives, read back
// by Text.
class OutputTrap {
 public:
  OutputTrap() {
    // Flushes text that is still buffered, so that it goes to the real output and not into the
    // trap.
    std::fflush(nullptr);
    file_ = TemporaryFile();
    if (!file_) {
      ADD_FAILURE() << "no temporary file for the output trap";
      return;
    }
    savedOut_ = JP2MOD_DUP(1);
    savedErr_ = JP2MOD_DUP(2);
    // Redirecting the handles themselves catches writes that bypass stdio as well. Both handles
    // share one file position, so output and error text follow each other and do not overwrite.
    JP2MOD_DUP2(JP2MOD_FILENO(file_), 1);
    JP2MOD_DUP2(JP2MOD_FILENO(file_), 2);
  }
  ~OutputTrap() {
    Restore();
    if (file_) std::fclose(file_);
  }
  // Ends the trapping: once it has been called, output goes to its old places again, and further
  // calls return the same text.
  std::string Text() {
    Restore();
    std::string text;
    if (!file_) return text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    // Negative when the trap never started or has already been undone, which lets both Text and
    // the destructor call this.
    if (savedOut_ < 0) return;
    // Must come before the handles are switched back, or text still in the stdio buffers would
    // miss the trap.
    std::fflush(nullptr);
    JP2MOD_DUP2(savedOut_, 1);
    JP2MOD_DUP2(savedErr_, 2);
    JP2MOD_CLOSE(savedOut_);
    JP2MOD_CLOSE(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
#if defined(_WIN32)
  // msvcrt's tmpfile makes its files in the drive's root and, under Wine,
  // fails now and then when programs run side by side; this one is named
  // after the process and deleted when closed ("D").
  static FILE* TemporaryFile() {
    // Tells apart several traps within one process, whose names would otherwise be equal.
    static std::atomic<unsigned> count{0};
    const std::wstring name = L"quarn-trap-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(count++) + L".tmp";
    return _wfopen((std::filesystem::temp_directory_path() / name).c_str(), L"w+bD");
  }
#else
  // The C library deletes this file by itself when it is closed.
  static FILE* TemporaryFile() { return std::tmpfile(); }
#endif
  FILE* file_ = nullptr;
  int savedOut_ = -1, savedErr_ = -1;
};

}  // namespace jp2mod
