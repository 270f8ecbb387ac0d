// The HBZ_ exports: zlib's own entry points under the library's names, for
// callers that drive a z_stream themselves with the library's copy of zlib.
// Arguments and results pass unchanged.
#include <quarn/deflate.h>

extern "C" {

int HBZ_deflateInit_(z_streamp strm, int level, const char* version, int streamSize) noexcept {
  return deflateInit_(strm, level, version, streamSize);
}

int HBZ_deflate(z_streamp strm, int flush) noexcept { return deflate(strm, flush); }

int HBZ_deflateEnd(z_streamp strm) noexcept { return deflateEnd(strm); }

int HBZ_inflateInit_(z_streamp strm, const char* version, int streamSize) noexcept {
  return inflateInit_(strm, version, streamSize);
}

int HBZ_inflate(z_streamp strm, int flush) noexcept { return inflate(strm, flush); }

int HBZ_inflateEnd(z_streamp strm) noexcept { return inflateEnd(strm); }

}  // extern "C"
