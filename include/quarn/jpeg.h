// JPEG compression and decompression of bitmaps exchanged row by row.
//
// Four plain functions with C linkage. None of them holds a bitmap whole:
// pixel rows, compressed bytes and marker data (EXIF block, ICC profile) all
// pass through the caller's callbacks, each called with an opaque context
// that the library never looks into. Every call sets up, runs and tears down
// its own codec; nothing is kept between calls, so independent calls may run
// on different threads at once. All callbacks run on the calling thread,
// during the call.
//
// Results: 1 for success, 0 for failure. Nothing is printed or logged; beyond
// the result, only HBZDecompressJPEGWithReport tells more (the decoder's
// warnings and why it failed). A call whose required callbacks are
// missing does no work and returns 1; with its callbacks but without its
// record it returns 0.
//
// Resolutions are dots per kilometre: dots per inch * 1,000,000 / 25.4, so
// 300 dots per inch is 11,811,023 (QUARN_JPEG_DPK_300_DPI).
//
// Pixel layouts of one row (pixels packed without gaps, top row first):
//   8 bits per pixel   1 byte gray
//   24 bits per pixel  3 bytes R, G, B
//   32 bits per pixel  4 bytes C, M, Y, K, as stored (no inversion)
//   other              bitsPerPixel / 8 bytes, no colour conversion
// Row buffers belong to the library and are reused for every row.
#pragma once

#include <quarn/export.h>

#include <stdint.h>

// Colour-space codes of the colorSpace fields.
enum {
  QUARN_JPEG_CS_UNKNOWN = 0,  // no conversion
  QUARN_JPEG_CS_GRAYSCALE = 1,
  QUARN_JPEG_CS_RGB = 2,
  QUARN_JPEG_CS_YCBCR = 3,
  QUARN_JPEG_CS_CMYK = 4,
  QUARN_JPEG_CS_YCCK = 5,
  QUARN_JPEG_CS_BG_RGB = 6,  // big-gamut RGB: reported, never decoded (result 0)
  QUARN_JPEG_CS_BG_YCC = 7   // big-gamut YCC: reported, never decoded (result 0)
};

// 300 dots per inch in the records' unit; also the resolution reported for
// files that state none.
#define QUARN_JPEG_DPK_300_DPI 11811023u

// Fills row (row index 0 = top) in the layout above; nonzero goes on, 0
// aborts the compression.
typedef int32_t (*JpegGetRowProc)(void* context, uint8_t* row, uint32_t rowIndex);
// Takes count (1 to 4096) bytes of the compressed file, in order; nonzero
// only if all were taken.
typedef int32_t (*JpegWriteProc)(void* context, const uint8_t* bytes, uint64_t count);
// Places up to capacity (always 4096) bytes of the JPEG data into buffer and
// returns how many; 0 means the data is exhausted. A negative result or one
// above capacity is a read failure (the call returns 0).
typedef int32_t (*JpegReadProc)(void* context, uint8_t* buffer, uint32_t capacity);
// Called once, with (context, 0, 0), before the first read: position the data
// at the start of the JPEG data. The result is ignored.
typedef int32_t (*JpegRewindProc)(void* context, int64_t offset, int32_t origin);
// Takes one decoded row; rowsSoFar counts this one (1 for the top row).
// Nonzero goes on, 0 aborts.
typedef int32_t (*JpegPutRowProc)(void* context, const uint8_t* row, uint32_t rowsSoFar);
// Fills buffer with the next count (at most 16128) bytes of an ICC profile or
// EXIF block being embedded. The result is ignored.
typedef int32_t (*JpegMarkerSourceProc)(void* context, uint8_t* buffer, int32_t count);
// Takes the next count (at most 4096) bytes of an ICC profile or EXIF block
// being read; returning anything but count stops header reading.
typedef int32_t (*JpegMarkerSinkProc)(void* context, const uint8_t* bytes, int32_t count);

// Parameters of HBZCompressJPEG; only read. Fields colorSpace to
// componentIds are not used.
typedef struct JpegCompressParams {
  uint32_t width;        // pixels; 1 to 65500
  uint32_t height;       // pixels; 1 to 65500
  int32_t bitsPerPixel;  // 8 gray, 24 RGB, 32 CMYK, other: bitsPerPixel / 8 plain components
  uint32_t xResolution;  // dots per kilometre
  uint32_t yResolution;  // dots per kilometre
  int32_t colorSpace;
  int32_t componentCount;
  int32_t componentIds[4];
  int32_t progressive;  // nonzero: progressive JPEG
  int32_t quality;      // 1..100; smaller counts as 1, larger as 100
  int32_t fullChroma;   // exactly 1: no chroma subsampling; else 2x2
  int32_t smoothing;    // input smoothing 0 (none) to 100
  uint8_t optimize;     // nonzero: optimised Huffman tables
  int32_t iccLength;    // bytes of ICC profile to embed; 0 or less: none
  void* iccContext;
  JpegMarkerSourceProc iccCallback;
  int32_t exifLength;  // bytes of EXIF block to embed (at most 65024 used); 0 or less: none
  void* exifContext;
  JpegMarkerSourceProc exifCallback;
} JpegCompressParams;

// Header information (HBZGetInfoJPEG fills it) and decompression request
// (HBZDecompressJPEG reads it and rewrites the first five fields).
typedef struct JpegImageInfo {
  uint32_t width;
  uint32_t height;
  int32_t bitsPerPixel;  // 8 x the file's component count
  uint32_t xResolution;  // dots per kilometre
  uint32_t yResolution;
  int32_t colorSpace;       // QUARN_JPEG_CS_*; in: with overrideColorSpace
  int32_t componentCount;   // valid entries of componentIds (at most 4)
  int32_t componentIds[4];  // frame component identifiers, in frame order
  int32_t scaleDenom;       // decompression: 2, 4 or 8 decodes at 1/2, 1/4, 1/8; else full size
  int32_t hasIcc;           // out: ICC profile marker seen; in: nonzero = deliver it to iccCallback
  void* iccContext;         // must be non-null for the profile to be delivered
  JpegMarkerSinkProc iccCallback;
  int32_t hasExif;    // out: EXIF marker seen; in: nonzero = deliver it to exifCallback
  void* exifContext;  // must be non-null for the block to be delivered
  JpegMarkerSinkProc exifCallback;
  int32_t overrideColorSpace;  // decompression: nonzero = treat the file as colorSpace
} JpegImageInfo;

// Compresses a width x height bitmap, fetched one row at a time through
// getRow, into a JPEG file handed to write in blocks of 4096 bytes (the last
// one shorter). 8- and 24-bit input gets a JFIF marker; 32-bit input gets a
// resolution block (APP13) and an Adobe marker (APP14) instead; an EXIF block
// (APP1) and an ICC profile (APP2 markers of up to 64512 bytes each) are
// embedded when their lengths are positive and their callbacks present.
// Missing getRow or write: returns 1 and does nothing. Failure (bad
// parameters, getRow or write returning 0, ...): 0; the blocks already
// written stay written, the trailer is not.
QUARN_EXTERN_C QUARN_API int32_t HBZCompressJPEG(JpegGetRowProc getRow, JpegWriteProc write,
                                                 const JpegCompressParams* params,
                                                 void* context) QUARN_NOEXCEPT;

// Decodes the JPEG data that read delivers and hands the image to putRow, one
// row at a time, at full size or scaled by info->scaleDenom. rewind is called
// first. Before the first row, width, height, bitsPerPixel and the two
// resolutions of *info are set (after scaling). The EXIF block and the ICC
// profile go to their sinks when hasExif / hasIcc ask for them. Rows are
// gray, RGB (YCbCr converted), CMYK (YCCK converted) or, for other component
// counts, the components unconverted. Data that ends early is completed by
// the decoder and still gives 1. Missing read, putRow or rewind: returns 1
// and does nothing. Failure: 0 (bad data, a sink that refuses, putRow
// returning 0, a big-gamut colour space, too much memory needed).
QUARN_EXTERN_C QUARN_API int32_t HBZDecompressJPEG(JpegReadProc read, JpegPutRowProc putRow,
                                                   JpegRewindProc rewind, JpegImageInfo* info,
                                                   void* context) QUARN_NOEXCEPT;

// Size of the texts of a JpegDecodeReport, terminating zero included.
#define QUARN_JPEG_MESSAGE_SIZE 200

// What HBZDecompressJPEGWithReport tells beside its result. The decoder
// warns where it reads past damaged or incomplete data (data that ends early,
// bytes where a marker should be, a broken stretch of a scan) and carries
// on; the image still comes out, with the damaged part filled in. Texts are
// the decoder's own one-line English messages ("Premature end of JPEG
// file", "Corrupt JPEG data: 97 extraneous bytes before marker 0xd9"),
// zero-terminated, without a newline; an unused text is empty.
typedef struct JpegDecodeReport {
  uint32_t warningCount;                       // warnings given (held at UINT32_MAX)
  char firstWarning[QUARN_JPEG_MESSAGE_SIZE];  // the first of them
  char lastWarning[QUARN_JPEG_MESSAGE_SIZE];   // the last (the first too when there was one)
  // Result 0: the decoder's reason when it gave up on the data (not a JPEG
  // file, an unsupported feature, too much memory needed, a read callback
  // that failed). Empty on success and when a callback or sink ended the
  // call by refusing.
  char error[QUARN_JPEG_MESSAGE_SIZE];
} JpegDecodeReport;

// HBZDecompressJPEG, with the decoder's warnings and its reason for failing
// written to *report (cleared first; null: not written). Unlike
// HBZDecompressJPEG, once the last row is delivered the data is read on up
// to the end-of-image marker, so that what lies between the last scan and
// that marker is looked at as a standalone decoder looks at it; damage
// found there, even damage the decoder cannot go past, is one more warning
// and leaves the result 1. Results, callbacks and the record otherwise as
// for HBZDecompressJPEG (missing callbacks: 1, nothing done, the report
// cleared).
QUARN_EXTERN_C QUARN_API int32_t HBZDecompressJPEGWithReport(
    JpegReadProc read, JpegPutRowProc putRow, JpegRewindProc rewind, JpegImageInfo* info,
    void* context, JpegDecodeReport* report) QUARN_NOEXCEPT;

// Reads the header of the JPEG data that read delivers and fills width,
// height, bitsPerPixel, the resolutions, hasIcc, hasExif, colorSpace,
// componentCount and componentIds of *info (other fields are untouched).
// The EXIF block goes to info->exifCallback when it and info->exifContext are
// set. rewind is called first. Missing read or rewind: returns 1 and does
// nothing. A sink that refuses stops the header reading with result 1 and the
// fields known so far.
QUARN_EXTERN_C QUARN_API int32_t HBZGetInfoJPEG(JpegReadProc read, JpegRewindProc rewind,
                                                JpegImageInfo* info, void* context) QUARN_NOEXCEPT;
