// What compression and decompression share: the error trap that turns every
// fatal libjpeg error into a failed step, guarded calls of the caller's
// callbacks, the resolution conversions and the limits put on libjpeg.
//
// How a call is structured. libjpeg reports a fatal error by calling
// error_exit, which must not return. The trap's error_exit jumps back to
// RunTrapped, which then returns false. Everything between the setjmp in
// RunTrapped and the longjmp is jumped over without unwinding, so a step
// function, and every glue routine libjpeg calls (source and destination
// managers, marker handlers, the progress monitor), holds only plain data:
// no object with a destructor is alive in those frames. The exported
// functions keep their state in a plain record of their own frame, run the
// work as a few trapped steps, and free what the steps allocated afterwards.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <quarn/jpeg.h>

#include <jerror.h>
#include <jpeglib.h>

namespace quarn::jpeg {

// Compressed bytes move in blocks of this size in both directions.
constexpr size_t kBlockSize = 4096;

// The most memory libjpeg may take for one decompression. A file's declared
// size is not checked against its data, so without a bound a small hostile
// progressive file could make libjpeg ask for gigabytes of coefficient
// buffer. 1 GiB holds the coefficients of a 130-megapixel CMYK or a
// 350-megapixel 4:2:0 progressive image.
constexpr long kDecodeMemoryLimit = 1L << 30;

// The most scans a decompression reads. Each scan of a progressive file
// passes over the whole coefficient buffer, so a file repeating tiny scans
// costs time out of all proportion to its size; real encoders write a few
// dozen at most.
constexpr int kDecodeScanLimit = 1000;

// The code of the fatal error a decompression ends with when the data holds
// more than kDecodeScanLimit scans (a message of the trap's own table).
constexpr int kTooManyScans = 1000;

// libjpeg's standard error manager with a jump buffer behind it. Nothing is
// ever printed: output_message does nothing. Warnings are counted in
// mgr.num_warnings and, with a report attached, their texts and the text of
// a fatal error are written to it.
struct JpegErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  JpegDecodeReport* report;  // null: nothing reported
};

// Adds a warning's text to a report.
void AddWarning(JpegDecodeReport& report, const char* text) noexcept;

// Prepares the trap; the codec object's err field then points at trap.mgr.
// report, when not null, is cleared and receives what the codec tells.
void InitErrorTrap(JpegErrorTrap& trap, JpegDecodeReport* report = nullptr) noexcept;

// Runs step(state); false if a fatal libjpeg error ended it. The step and all
// it calls must keep objects with destructors out of their frames (see
// above).
bool RunTrapped(JpegErrorTrap& trap, void (*step)(void* state), void* state) noexcept;

// Calls a caller's callback so that an exception from it cannot travel into
// libjpeg's frames: it becomes the result onThrow.
template <class Fn, class... Args>
int32_t CallGuarded(int32_t onThrow, Fn fn, Args... args) noexcept {
  try {
    return fn(args...);
  } catch (...) {
    return onThrow;
  }
}

// Dots per kilometre to the dots-per-inch density of a JFIF or resolution
// marker. The + 1 moves values stored just below a whole number of dots per
// inch onto it (11,811,023 gives 300). Densities beyond the 16-bit field
// are held at 65535.
inline uint16_t DensityFromResolution(uint32_t dotsPerKm) noexcept {
  const double dpi = static_cast<double>(static_cast<uint64_t>(dotsPerKm) + 1) * 2.54 / 100000.0;
  return dpi >= 65535.0 ? uint16_t{65535} : static_cast<uint16_t>(dpi);
}

// A JFIF density (unit 1 dots per inch, 2 dots per centimetre, anything else
// no unit) to dots per kilometre; files without a unit count as 300 dots per
// inch. Results beyond 32 bits are held at the largest value.
inline uint32_t ResolutionFromDensity(int unit, unsigned density) noexcept {
  if (unit == 1) return static_cast<uint32_t>(static_cast<double>(density) * 1000000.0 / 25.4);
  if (unit == 2) {
    const uint64_t v = static_cast<uint64_t>(density) * 100000u;
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  }
  return 11811023u;
}

}  // namespace quarn::jpeg
