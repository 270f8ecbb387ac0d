// JPEG 2000 through a codec module loaded at run time.
//
// The coding is done by the module liblwf_jp2.so, found beside libquarn.so
// (then on the dynamic loader's search path), which each call loads, drives
// and unloads; without it every function returns 0. The module ships with
// Quarn. Pixels and coded bytes never pass through libquarn: the caller's
// callbacks are handed to the module, which calls them on the calling
// thread, during the call.
//
// Results: 1 for success, 0 for failure; nothing is printed.
//
// Pixel rows are packed as for the JPEG functions: 8 bits per pixel is one
// byte of grey, 24 bits three bytes R, G, B; top row first. Resolutions are
// dots per kilometre (300 dots per inch is 11,811,023).
#pragma once

#include <quarn/export.h>

#include <stdint.h>

// An image: its size, pixels, resolution and level; given for compression, filled in by
// HBZGetJP2ImageInfo.
typedef struct Jp2ImageInfo {
  uint32_t width;        // pixels
  uint32_t height;       // pixels
  int32_t bitsPerPixel;  // 8 (grey) or 24 (RGB)
  uint32_t xResolution;  // dots per kilometre; 0 for none
  uint32_t yResolution;
  int32_t level;  // compression: 1 (about a seventh of the raw size) to 100 (about 500 bytes)
} Jp2ImageInfo;

// A decoder opened by HBZGetJP2ImageInfo and closed by HBZDecompressJP2.
typedef void* Jp2DecodeHandle;

// The callbacks, passed to the functions below as opaque pointers.
//
// Fills row (row index 0 = top); nonzero goes on, 0 aborts the compression.
typedef int32_t (*Jp2GetRowProc)(void* context, uint8_t* row, uint32_t rowIndex);
// Takes count bytes of the coded file, in order; nonzero only if all were taken.
typedef int32_t (*Jp2WriteProc)(void* context, const uint8_t* bytes, uint64_t count);
// Places up to capacity bytes of the coded file into buffer and returns how
// many; 0 at the end. A negative result or one above capacity is a failure.
typedef int32_t (*Jp2ReadProc)(void* context, uint8_t* buffer, uint32_t capacity);
// Takes one decoded row; rowsSoFar counts this one (1 for the top row).
// Nonzero goes on, 0 aborts.
typedef int32_t (*Jp2PutRowProc)(void* context, const uint8_t* row, uint32_t rowsSoFar);

// 1 when the codec module can be loaded.
QUARN_EXTERN_C QUARN_API int32_t CanSupportJP2IO(void) QUARN_NOEXCEPT;

// Compresses the image that input (a Jp2GetRowProc) delivers row by row into
// a JP2 file that output (a Jp2WriteProc) takes; both get context. info gives
// the size, 8 or 24 bits per pixel, the resolution (written when both values
// are nonzero) and the level, which is clamped to 1..100 and written back.
QUARN_EXTERN_C QUARN_API int32_t HBZCompressJP2(void* input, void* output, Jp2ImageInfo* info,
                                                void* context) QUARN_NOEXCEPT;

// Opens a decoder on the JP2 file or codestream that input (a Jp2ReadProc,
// with inputContext) delivers and fills info with its width, height,
// bitsPerPixel (8 times the component count) and resolution (0 when the
// file states none); level is left as it was. *handle receives the decoder,
// which stays open for HBZDecompressJP2 (null after a failure).
QUARN_EXTERN_C QUARN_API int32_t HBZGetJP2ImageInfo(void* input, Jp2ImageInfo* info,
                                                    void* inputContext,
                                                    Jp2DecodeHandle* handle) QUARN_NOEXCEPT;

// Decodes the image of an open decoder, handing its rows to output (a
// Jp2PutRowProc, with outputContext), and closes the decoder, whatever the
// result (unless the module cannot be loaded: it then stays open). first and
// third must not be null; they are not otherwise used.
QUARN_EXTERN_C QUARN_API int32_t HBZDecompressJP2(void* first, void* output, void* third,
                                                  void* outputContext,
                                                  Jp2DecodeHandle handle) QUARN_NOEXCEPT;
