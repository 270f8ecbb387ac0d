// The interface of the JPEG 2000 codec module liblwf_jp2.so: what the
// bridge in libquarn resolves by name and calls, and what the module in
// jp2/module/ implements. Plain C functions; each returns 0 for success
// (the results of the two End functions are not used).
//
// A coder or decoder is an opaque handle that Start makes and End frees.
// Properties are set (and, on a decoder, read) by number; the values are
// pointer-sized. The tile and component arguments of the property and
// resolution functions are 0xFFFFFFFF and 0xFFFF for "all"; the unit code
// of the resolution functions is 2, dots per metre on the way in. See
// jp2/module/README.md for what every property means to the module.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Memory the module may take from its caller: a zero-filled block of size
// bytes, and its release (0 on success). The param arguments of Start are
// reserved (0).
typedef void* (*JP2_AllocProc)(int32_t size);
typedef int32_t (*JP2_FreeProc)(void* block);

// Property numbers of a coder.
enum {
  JP2_PROP_WIDTH = 1,
  JP2_PROP_HEIGHT = 2,
  JP2_PROP_BITS_PER_COMPONENT = 4,
  JP2_PROP_TILE_WIDTH = 6,
  JP2_PROP_TILE_HEIGHT = 7,
  JP2_PROP_LAYERS = 9,  // quality layers
  JP2_PROP_IMAGE_X_OFFSET = 12,
  JP2_PROP_IMAGE_Y_OFFSET = 13,
  JP2_PROP_COLOUR_SPACE = 20,  // 10 grey, 20 sRGB
  JP2_PROP_INPUT = 40,         // a Jp2GetRowProc
  JP2_PROP_INPUT_CONTEXT = 41,
  JP2_PROP_OUTPUT = 42,  // a Jp2WriteProc
  JP2_PROP_OUTPUT_CONTEXT = 43,
  JP2_PROP_FILE_FORMAT = 62,  // 1: a JP2 file (0: a bare codestream)
  JP2_PROP_TARGET_SIZE = 63,  // bytes the codestream may take at most
  JP2_PROP_REVERSIBLE = 71,   // 0: the irreversible 9/7 wavelet, 1: the reversible 5/3
};

// Property numbers of a decoder.
enum {
  JP2_PROP_COMPONENTS = 3,
  JP2_PROP_IMAGE_WIDTH = 10,
  JP2_PROP_IMAGE_HEIGHT = 11,
  JP2_PROP_PUT_ROW = 50,  // a Jp2PutRowProc
  JP2_PROP_PUT_ROW_CONTEXT = 51,
};

enum { JP2_COLOUR_GREY = 10, JP2_COLOUR_SRGB = 20 };
enum { JP2_ALL_TILES = 0xFFFFFFFFu, JP2_ALL_COMPONENTS = 0xFFFF };
enum { JP2_UNIT_PER_METRE = 2 };

typedef int32_t (*JP2_Compress_Start_Fn)(void** handle, JP2_AllocProc alloc, void* allocParam,
                                         JP2_FreeProc release, void* releaseParam,
                                         uint16_t components);
typedef int32_t (*JP2_Compress_SetProp_Fn)(void* handle, int32_t id, intptr_t value, uint32_t tile,
                                           uint16_t component);
// vertical and horizontal: dots per unit (unit 2: per metre).
typedef int32_t (*JP2_Compress_SetResolution_Fn)(void* handle, uint32_t vertical,
                                                 uint32_t horizontal, int32_t kind, int32_t unit,
                                                 int32_t reserved);
typedef int32_t (*JP2_Compress_Image_Fn)(void* handle);
typedef int32_t (*JP2_Compress_End_Fn)(void* handle);

// input is a Jp2ReadProc.
typedef int32_t (*JP2_Decompress_Start_Fn)(void** handle, JP2_AllocProc alloc, void* allocParam,
                                           JP2_FreeProc release, void* releaseParam, void* input,
                                           void* inputContext);
typedef int32_t (*JP2_Decompress_GetProp_Fn)(void* handle, int32_t id, intptr_t* value,
                                             uint32_t tile, uint16_t component);
// vertical and horizontal receive the resolution in dots per kilometre.
typedef int32_t (*JP2_Decompress_GetResolution_Fn)(void* handle, uint32_t* vertical,
                                                   uint32_t* horizontal, int32_t kind,
                                                   int32_t unit, int32_t reserved);
typedef int32_t (*JP2_Decompress_SetProp_Fn)(void* handle, int32_t id, intptr_t value);
typedef int32_t (*JP2_Decompress_Image_Fn)(void* handle);
typedef int32_t (*JP2_Decompress_End_Fn)(void* handle);

#ifdef __cplusplus
}
#endif
