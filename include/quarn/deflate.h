// Deflate as plain functions: zlib pass-throughs, a callback-driven deflate
// engine, one-shot callback zlib streams and whole-file gzip conversion.
//
// Every function here has C linkage, throws nothing and reports failure only
// through its result: the HBZ_ pass-throughs return zlib's own codes, all the
// others return 0 for failure and 1 (or a count) for success. The data of the
// engine and of the callback streams are zlib-wrapped deflate streams
// (RFC 1950); the gzip functions read and write gzip files (RFC 1952). The
// header can be included from C as well as from C++.
//
// Callbacks are called on the caller's thread, from inside the call that was
// made, with the caller's opaque user value as their first argument. A
// callback that throws a C++ exception is treated as a callback that failed:
// a write callback as one that refused the data (answered 0), a read callback
// as one that delivered nothing (answered 0).
#pragma once

#include <quarn/export.h>

#include <stdint.h>
#include <wchar.h>
#include <zlib.h>

#ifdef __cplusplus
#include <kiv/com.h>
#elif defined(_WIN32)
// The host's spelling of an open file (a Windows HANDLE), as in <kiv/com.h>.
typedef void* HBZFileHandle;
#else
// The host's spelling of an open file (a POSIX file descriptor), as in <kiv/com.h>.
typedef int HBZFileHandle;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// zlib pass-throughs
//
// These forward their arguments and result unchanged to the zlib function of
// the same name without the prefix, so that a caller can drive a z_stream of
// its own with the library's copy of zlib. Nothing is added or checked on the
// way: zlib's version and stream-size checks apply, so pass ZLIB_VERSION and
// sizeof(z_stream) to the init functions. HBZ_inflateInit_ reads zlib-wrapped
// data with a 32 KiB window (window bits 15).
// ---------------------------------------------------------------------------
QUARN_API int HBZ_deflateInit_(z_streamp strm, int level, const char* version, int streamSize) QUARN_NOEXCEPT;
QUARN_API int HBZ_deflate(z_streamp strm, int flush) QUARN_NOEXCEPT;
QUARN_API int HBZ_deflateEnd(z_streamp strm) QUARN_NOEXCEPT;
QUARN_API int HBZ_inflateInit_(z_streamp strm, const char* version, int streamSize) QUARN_NOEXCEPT;
QUARN_API int HBZ_inflate(z_streamp strm, int flush) QUARN_NOEXCEPT;
QUARN_API int HBZ_inflateEnd(z_streamp strm) QUARN_NOEXCEPT;

// ---------------------------------------------------------------------------
// Callback shapes shared by the engine and the callback streams.
// ---------------------------------------------------------------------------

// Asked to place up to size bytes in buffer; returns how many it placed.
// 0 means that no more input exists. (HBZCompressPNG reads the answer
// differently; see there.)
typedef uint32_t (*CMP_ReadProc)(void* user, void* buffer, uint32_t size);
// Handed size bytes (possibly 0) to take; returns 0 to refuse them, any other
// value to accept them.
typedef uint32_t (*CMP_WriteProc)(void* user, const void* buffer, uint32_t size);

// ---------------------------------------------------------------------------
// The CMP_ engine
//
// An engine is idle, compressing or decompressing. CMP_Construct makes an
// idle one; a begin function starts an operation, the matching end function
// finishes it and makes the engine idle again, and the engine can then run
// any number of further operations, each with a fresh zlib stream and a fresh
// 64 KiB buffer. A begin, compress, decompress or end function called in the
// wrong state (or with a null engine) returns 0 and changes nothing.
//
// Compression: CMP_BeginCompress, any number of CMP_Compress, CMP_EndCompress.
// The compressed bytes leave through the write callback in whole blocks of
// 65536 bytes; only CMP_EndCompress hands out a shorter block, the last one,
// which is always handed out and may hold 0 bytes (when the output filled the
// buffer exactly). A stream whose whole output is shorter than 64 KiB is thus
// written by exactly one call, from CMP_EndCompress.
//
// Decompression: CMP_BeginDecompress, any number of CMP_Decompress,
// CMP_EndDecompress. The compressed bytes are pulled through the read callback
// in requests of 65536 bytes; the first request is made by CMP_BeginDecompress.
//
// A running operation should be ended before CMP_Destruct: only the end
// functions hand out the last block (compression) and drain the source
// (decompression). CMP_Destruct on a running engine releases its zlib state
// and buffer without calling any callback.
//
// An engine is used by one thread at a time.
// ---------------------------------------------------------------------------

typedef struct CMP_Engine CMP_Engine;

// Byte counts of the current or last operation: for compression, bytes taken
// in and compressed bytes produced (including those not yet handed to the
// write callback); for decompression, compressed bytes taken in and bytes
// produced. Reset by each begin, kept after the end; they wrap at 2^32.
typedef struct CMP_CompStats {
  uint32_t totalIn;
  uint32_t totalOut;
} CMP_CompStats;

// A new idle engine holding the two callbacks and the user value, or null
// when memory runs out. The read callback is needed for decompression, the
// write callback for compression.
QUARN_API CMP_Engine* CMP_Construct(CMP_ReadProc readProc, CMP_WriteProc writeProc, void* user) QUARN_NOEXCEPT;

// Starts a compression at a level from 0 to 9 (zlib's default, -1, is
// refused). 1 on success; 0 when the engine is not idle, for a level out of
// range, or when zlib or the buffer cannot be set up (the engine stays idle).
QUARN_API uint32_t CMP_BeginCompress(CMP_Engine* engine, int32_t level) QUARN_NOEXCEPT;

// Compresses size bytes at data. Every full 64 KiB block of output is handed
// to the write callback at once. Returns the answer of the last write callback
// call, 1 when no block was written, and 0 on failure: a write callback that
// refused a block (the call stops there), or zlib reporting an error, which
// includes zlib's "no progress possible" answer for a call with 0 bytes that
// follows an earlier CMP_Compress. After a failure the engine is still
// compressing; the bytes of this call that zlib had not yet taken are dropped
// (CMP_GetCompStats tells how many were taken), so the data pointer is never
// used after the call returns. Call CMP_EndCompress to end the run.
QUARN_API uint32_t CMP_Compress(CMP_Engine* engine, const void* data, uint32_t size) QUARN_NOEXCEPT;

// Finishes the compressed stream: the remaining full blocks and then the
// last, shorter block (possibly of 0 bytes) go to the write callback. Returns
// the answer of the last write callback call, 0 when a write was refused.
// Whether it succeeds or a write is refused, the engine is idle afterwards,
// with zlib's state and the buffer released. If an earlier CMP_Compress left a
// refused block behind, that full block is offered to the write callback again
// first; when it is refused again, the run ends with 0.
// The only other failure is zlib reporting an error; then the result is 0 and
// the engine stays compressing with its resources.
QUARN_API uint32_t CMP_EndCompress(CMP_Engine* engine) QUARN_NOEXCEPT;

// Starts a decompression: sets up zlib, then asks the read callback for up to
// 65536 bytes (0 bytes is accepted here). 1 on success; 0 when the engine is
// not idle or zlib or the buffer cannot be set up.
QUARN_API uint32_t CMP_BeginDecompress(CMP_Engine* engine) QUARN_NOEXCEPT;

// Decompresses into the size bytes at destination, pulling input through the
// read callback in requests of 65536 bytes as needed. A request is either
// filled completely (the result is size) or the result is 0: on corrupt data,
// on data that need a preset dictionary, or when the read callback answers 0
// before the room is filled, also when that happens just after the end of the
// compressed stream (the bytes stored up to then are in destination, but the
// count is not returned). The one shorter, nonzero result comes at the end of
// the compressed stream when the source still delivers bytes after it; those
// bytes are discarded. After a 0 the engine is still decompressing and
// CMP_EndDecompress ends it.
QUARN_API uint32_t CMP_Decompress(CMP_Engine* engine, void* destination, uint32_t size) QUARN_NOEXCEPT;

// Ends a decompression. It first drains the source: the read callback is
// called again and again until it answers 0, and what it delivers is
// discarded (so a source that never answers 0 keeps it waiting). Returns 1,
// or 0 when the engine was not decompressing.
QUARN_API uint32_t CMP_EndDecompress(CMP_Engine* engine) QUARN_NOEXCEPT;

// Frees the engine (null is ignored). See above: end a running operation
// first; a running one is abandoned without its last block or drain.
QUARN_API void CMP_Destruct(CMP_Engine* engine) QUARN_NOEXCEPT;

// Copies the counts of the current or last operation into *stats; 0 and 0
// before the first begin. Nothing happens for a null engine or record.
QUARN_API void CMP_GetCompStats(CMP_Engine* engine, CMP_CompStats* stats) QUARN_NOEXCEPT;

// ---------------------------------------------------------------------------
// One-shot callback zlib streams
//
// Each call runs one whole compression or decompression of one zlib stream,
// keeping nothing afterwards. They return 1 for success and 0 for failure.
// The answers of the write callbacks are ignored: a refusing write callback
// does not stop the operation. Output handed to the write callback before a
// failure stays delivered.
//
// Compressed output goes to the write callback in blocks of 65536 bytes,
// then one last block of the rest, which may hold 0 bytes.
// ---------------------------------------------------------------------------

// Compresses size bytes at data at a level from 0 to 9. 0 without calling the
// callback when the write callback is null, the level is out of range (zlib's
// default, -1, too) or size is not positive.
QUARN_API int32_t HBZCompressBlockPNG(CMP_WriteProc writeProc, int32_t level, const void* data, int32_t size,
                                      void* user) QUARN_NOEXCEPT;

// Compresses data that the read callback delivers in chunks of chunkSize
// bytes. The read callback is handed a buffer of exactly chunkSize bytes and
// its answer, read as a signed 32-bit value, is a signal rather than a count:
//   0         no further chunk exists (the buffer is not used);
//   positive  a full chunk was delivered and more may follow;
//   negative  a full chunk was delivered and it is the last one.
// Every nonzero answer has the whole chunk compressed, whatever the number
// (so a source must fill the whole buffer). A source that answers 0 at once
// yields a complete, empty zlib stream. Refuses (0, no callback called) a
// null write callback, a level outside 0 to 9 and a chunk size that is not
// positive.
QUARN_API int32_t HBZCompressPNG(CMP_ReadProc readProc, CMP_WriteProc writeProc, int32_t level, int32_t chunkSize,
                                 void* user) QUARN_NOEXCEPT;

// Decompresses the zlib stream that the read callback delivers (requests of
// up to 65536 bytes; 0 means the input is exhausted) and hands the data to the
// write callback in pieces of exactly chunkSize bytes, except the last piece,
// which holds the rest and may hold 0 bytes. Fails (0) for a chunk size that
// is not positive, when the input ends before the end of the zlib stream,
// on corrupt data and on data that need a preset dictionary; the full pieces
// decoded before the failure have been handed out, the partial one has not.
// Input after the end of the zlib stream is not asked for.
QUARN_API int32_t HBZDecompressPNG(CMP_ReadProc readProc, CMP_WriteProc writeProc, int32_t chunkSize,
                                   void* user) QUARN_NOEXCEPT;

// ---------------------------------------------------------------------------
// Gzip files
// ---------------------------------------------------------------------------

// Compresses the whole source file into one gzip member (zlib's default level
// and strategy, a header without name or time) written to the destination.
// Both are open file descriptors (on Windows file HANDLEs, for which
// "descriptor" below reads "handle"; a closed one is closed with
// CloseHandle); the source must be readable and must report
// its size (a regular file), the destination writable. Both are used from
// their first byte: the function seeks both to offset 0 (a destination that
// cannot seek, such as a pipe, is written where it stands).
//
// The destination must be empty: nothing truncates it, so bytes of an earlier,
// longer content would stay behind the gzip member.
//
// Descriptors: the source is never closed. The destination is closed by the
// function once the gzip file has been opened on it, that is, on every return
// except the early ones below, whatever the result; do not close it again.
// It stays open, with nothing written, when the result is 0 because either
// descriptor is invalid, the source is empty (or reports size 0), or zlib
// cannot set up the gzip file.
//
// Returns 1 when every byte of the source (as many as its size said at the
// start) was compressed and the gzip file was closed with its trailer
// written; 0 otherwise: a short or failed read of the source, or a write that
// failed, also one that failed only when the buffered output was written out
// at the close.
QUARN_API int32_t HBZFileCompressGZIP(HBZFileHandle source, HBZFileHandle destination) QUARN_NOEXCEPT;

// Decompresses the gzip file at the source path into a new file at the
// destination path (an existing file there is emptied first). On Windows the
// paths are UTF-16 and go to the system's wide calls as they are. Several
// concatenated members decompress to the concatenation of their data; bytes
// after the last member that do not begin another member are ignored. A
// source that is not gzip data at all is copied unchanged (result 1).
//
// Returns 1 on success; 0 when a path is null, when the source cannot be
// opened or is empty (then no destination file is made), when the destination
// cannot be created, on corrupt data, on a member that is cut short and on a
// write failure. After a failure that comes once the destination exists, the
// destination holds what was decoded up to then (the caller may delete it).
// The source and destination must name different files.
QUARN_API int32_t HBZFileDeCompressGZIP(const wchar_t* source, const wchar_t* destination) QUARN_NOEXCEPT;

#ifdef __cplusplus
}  // extern "C"
#endif
