// The eleven functions of lwf_jp2.h: handles, properties and the calls into
// the coder and decoder. Every function catches whatever is thrown below it.
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "jp2/module/module.h"

#if defined(_WIN32)
// The bridge finds these functions by their plain names at run time, so each export needs C
// linkage; a C++ mangled name would not be found.
#define LWF_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the symbol in the dynamic table even when the module is built with
// hidden visibility.
#define LWF_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace lwf;

namespace {

// The largest width, height, tile side or offset a coder accepts. Held to 31 bits, every accepted
// value survives the cast to uint32_t unchanged.
constexpr intptr_t kMaxSide = 0x7FFFFFFF;

// Memory for a handle: from the caller's allocator when there is one.
void* TakeBlock(JP2_AllocProc alloc, JP2_FreeProc release, size_t size, size_t alignment,
                bool* own) {
  *own = alloc == nullptr;
  // Both sources are expected to give zero-filled memory. The size goes to the caller's allocator
  // as int32_t, which is enough for the two handle structs, the only blocks taken here.
  void* block = alloc ? alloc(int32_t(size)) : std::calloc(1, size);
  // Placement new needs a block aligned for Coder or Decoder, and a caller's allocator promises
  // nothing about that. A misaligned block goes back the way it came, and the caller of this
  // function sees the same null as for exhausted memory.
  if (block && reinterpret_cast<uintptr_t>(block) % alignment != 0) {
    // Not usable for the state.
    if (*own)
      std::free(block);
    else if (release)
      release(block);
    return nullptr;
  }
  return block;
}

// Undoes TakeBlock. own must be the value TakeBlock reported, since memory from calloc and memory
// from the caller's allocator have different release functions. When the caller gave an allocator
// but no release procedure, the block is left to the caller.
void GiveBlock(void* block, JP2_FreeProc release, bool own) {
  if (own)
    std::free(block);
  else if (release)
    release(block);
}

// Turns an opaque handle into a coder, or null when the handle is null or its magic field does not
// match. Start writes the magic and End clears it.
Coder* AsCoder(void* handle) {
  auto* c = static_cast<Coder*>(handle);
  return c && c->magic == kCoderMagic ? c : nullptr;
}

// The counterpart of AsCoder for decoders, with a magic constant of its own.
Decoder* AsDecoder(void* handle) {
  auto* d = static_cast<Decoder*>(handle);
  return d && d->magic == kDecoderMagic ? d : nullptr;
}

// Properties exist only for the image as a whole: naming a single tile or component makes the
// property functions return kBadArgument.
bool WholeImage(uint32_t tile, uint16_t component) {
  return tile == JP2_ALL_TILES && component == JP2_ALL_COMPONENTS;
}

// Runs the body of an exported function and turns exceptions into result codes, because none may
// travel through the C interface into the caller. The bodies also run caller callbacks, so
// anything can arrive here, hence the catch-all.
template <typename F>
int32_t Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (...) {
    return kInternalError;
  }
}

// Checks each value by itself and stores it only if it passes, so a refused property leaves the
// earlier value in place. Nothing here compares one property with another, except the colour space
// with the component count fixed at Start.
Result SetCoderProperty(Coder* c, int32_t id, intptr_t v) {
  auto inRange = [v](intptr_t lo, intptr_t hi) { return v >= lo && v <= hi; };
  switch (id) {
    // Zero is refused for a side. The bridge passes unsigned 32-bit sides, so a width of
    // 0x80000000 also fails here instead of being cut down.
    case JP2_PROP_WIDTH:
    case JP2_PROP_HEIGHT:
      if (!inRange(1, kMaxSide)) return kBadArgument;
      (id == JP2_PROP_WIDTH ? c->width : c->height) = uint32_t(v);
      return kOk;
    case JP2_PROP_BITS_PER_COMPONENT:
      if (v != 8) return kUnsupported;
      c->bits = 8;
      return kOk;
    // Unlike the image sides, a tile side may be 0 here.
    case JP2_PROP_TILE_WIDTH:
    case JP2_PROP_TILE_HEIGHT:
      if (!inRange(0, kMaxSide)) return kBadArgument;
      (id == JP2_PROP_TILE_WIDTH ? c->tileWidth : c->tileHeight) = uint32_t(v);
      return kOk;
    case JP2_PROP_LAYERS:
      if (!inRange(1, 32)) return kBadArgument;
      c->layers = uint32_t(v);
      return kOk;
    case JP2_PROP_IMAGE_X_OFFSET:
    case JP2_PROP_IMAGE_Y_OFFSET:
      if (!inRange(0, kMaxSide)) return kBadArgument;
      (id == JP2_PROP_IMAGE_X_OFFSET ? c->x0 : c->y0) = uint32_t(v);
      return kOk;
    // The component count decides the only value allowed: 10 for one component, 20 for three.
    // Setting it can therefore only confirm what Start stored.
    case JP2_PROP_COLOUR_SPACE:
      if (v != (c->components == 1 ? JP2_COLOUR_GREY : JP2_COLOUR_SRGB)) return kBadArgument;
      c->colour = uint32_t(v);
      return kOk;
    // The procedure travels as a pointer-sized integer and is cast back here. Null is refused for
    // the procedure, while its context may be null, as it is only handed back to the caller.
    case JP2_PROP_INPUT:
      if (!v) return kBadArgument;
      c->input = reinterpret_cast<Jp2GetRowProc>(v);
      return kOk;
    case JP2_PROP_INPUT_CONTEXT:
      c->inputContext = reinterpret_cast<void*>(v);
      return kOk;
    case JP2_PROP_OUTPUT:
      if (!v) return kBadArgument;
      c->output = reinterpret_cast<Jp2WriteProc>(v);
      return kOk;
    case JP2_PROP_OUTPUT_CONTEXT:
      c->outputContext = reinterpret_cast<void*>(v);
      return kOk;
    case JP2_PROP_FILE_FORMAT:
      if (!inRange(0, 1)) return kBadArgument;
      c->fileFormat = int32_t(v);
      return kOk;
    // The value is signed, so a negative one must be stopped before the cast, which would turn it
    // into a huge size.
    case JP2_PROP_TARGET_SIZE:
      if (v < 0) return kBadArgument;
      c->targetSize = uint64_t(v);
      return kOk;
    case JP2_PROP_REVERSIBLE:
      if (!inRange(0, 1)) return kBadArgument;
      c->reversible = int32_t(v);
      return kOk;
    default:
      return kUnknownProperty;
  }
}

// Reads the whole coded file from the caller's read procedure into memory
// from malloc.
Result ReadAll(Jp2ReadProc read, void* context, uint8_t** data, size_t* size) {
  // Each read asks for up to 1 MiB, and the loop keeps at least that much room free before it
  // calls read.
  constexpr uint32_t kChunk = 1 << 20;
  size_t used = 0, capacity = 0;
  uint8_t* buffer = nullptr;
  for (;;) {
    // The buffer starts at 4 MiB and doubles. With full chunks, four reads fill it and the fifth
    // pass grows it to 8 MiB; after short reads it grows as soon as less than 1 MiB is left.
    if (capacity - used < kChunk) {
      // Tested before doubling, so a doubled buffer stays under twice kMaxCodedBytes.
      if (capacity >= kMaxCodedBytes) {
        std::free(buffer);
        return kTooLarge;
      }
      const size_t grown = capacity ? capacity * 2 : size_t{4} * kChunk;
      // A failed realloc leaves the old block allocated, so the result goes into a separate
      // pointer and the old block can still be freed.
      auto* bigger = static_cast<uint8_t*>(std::realloc(buffer, grown));
      if (!bigger) {
        std::free(buffer);
        return kNoMemory;
      }
      buffer = bigger;
      capacity = grown;
    }
    const int32_t got = read(context, buffer + used, kChunk);
    // A negative count is the reader's failure. A count above the chunk asked for cannot be true
    // and would push used past the filled part of the buffer.
    if (got < 0 || uint32_t(got) > kChunk) {
      std::free(buffer);
      return kReadFailed;
    }
    // Zero bytes mean the end of the input; a short read does not, and the loop goes on.
    if (got == 0) break;
    used += size_t(got);
    if (used > kMaxCodedBytes) {
      std::free(buffer);
      return kTooLarge;
    }
  }
  *data = buffer;
  *size = used;
  // Ownership of the buffer passes to the caller, who must use free. On the error returns data and
  // size are left untouched.
  return kOk;
}

// The coded file comes from realloc in ReadAll, so it goes to free and never to the caller's
// release procedure. The release pointer and the ownership flag live inside the decoder and must
// be copied out before the destructor ends it.
void FreeDecoder(Decoder* d) {
  std::free(d->data);
  const JP2_FreeProc release = d->release;
  const bool own = d->ownMemory;
  d->~Decoder();
  GiveBlock(d, release, own);
}

}  // namespace

LWF_EXPORT int32_t JP2_Compress_Start(void** handle, JP2_AllocProc alloc, void* allocParam,
                                      JP2_FreeProc release, void* releaseParam,
                                      uint16_t components) {
  (void)allocParam;
  (void)releaseParam;
  return Guarded([&]() -> int32_t {
    // The handle is nulled before anything can fail, so a caller can tell from it whether there is
    // something to end; the bridge does so after a failed compression.
    if (!handle) return kBadArgument;
    *handle = nullptr;
    if (components != 1 && components != 3) return kUnsupported;
    bool own = false;
    void* block = TakeBlock(alloc, release, sizeof(Coder), alignof(Coder), &own);
    if (!block) return kNoMemory;
    // The block holds no object until this line. The empty braces value-initialise the coder, and
    // the lines below set the fields that need other starting values.
    auto* c = new (block) Coder{};
    c->magic = kCoderMagic;
    c->release = release;
    c->ownMemory = own;
    c->components = components;
    // Starting values for properties a caller may leave unset: 8 bits, the colour space that fits
    // the component count, one quality layer and a JP2 file around the codestream.
    c->bits = 8;
    c->colour = components == 1 ? JP2_COLOUR_GREY : JP2_COLOUR_SRGB;
    c->layers = 1;
    c->fileFormat = 1;
    *handle = c;
    return kOk;
  });
}

LWF_EXPORT int32_t JP2_Compress_SetProp(void* handle, int32_t id, intptr_t value, uint32_t tile,
                                        uint16_t component) {
  return Guarded([&]() -> int32_t {
    Coder* c = AsCoder(handle);
    if (!c || !WholeImage(tile, component)) return kBadArgument;
    return SetCoderProperty(c, id, value);
  });
}

LWF_EXPORT int32_t JP2_Compress_SetResolution(void* handle, uint32_t vertical, uint32_t horizontal,
                                              int32_t kind, int32_t unit, int32_t reserved) {
  return Guarded([&]() -> int32_t {
    Coder* c = AsCoder(handle);
    // kind indexes the arrays below, so it must be checked first. Zero densities are refused here;
    // on the reading side PerKilometre rejects a zero numerator too.
    if (!c || (kind != kCaptureResolution && kind != kDisplayResolution) ||
        unit != JP2_UNIT_PER_METRE || reserved != 0 || vertical == 0 || horizontal == 0)
      return kBadArgument;
    // Capture and display resolution have separate slots, so both can be set; a second call with
    // the same kind replaces the first.
    c->resolutionSet[kind] = true;
    c->vertical[kind] = vertical;
    c->horizontal[kind] = horizontal;
    return kOk;
  });
}

LWF_EXPORT int32_t JP2_Compress_Image(void* handle) {
  return Guarded([&]() -> int32_t {
    Coder* c = AsCoder(handle);
    if (!c) return kBadArgument;
    // The coder stays open whatever the result, and End is still needed.
    return Compress(*c);
  });
}

LWF_EXPORT int32_t JP2_Compress_End(void* handle) {
  return Guarded([&]() -> int32_t {
    Coder* c = AsCoder(handle);
    if (!c) return kBadArgument;
    // Copied out first, because the destructor ends the object that holds them and GiveBlock needs
    // them afterwards.
    const JP2_FreeProc release = c->release;
    const bool own = c->ownMemory;
    c->magic = 0;
    c->~Coder();
    GiveBlock(c, release, own);
    return kOk;
  });
}

LWF_EXPORT int32_t JP2_Decompress_Start(void** handle, JP2_AllocProc alloc, void* allocParam,
                                        JP2_FreeProc release, void* releaseParam, void* input,
                                        void* inputContext) {
  (void)allocParam;
  (void)releaseParam;
  return Guarded([&]() -> int32_t {
    if (!handle) return kBadArgument;
    *handle = nullptr;
    if (!input) return kBadArgument;
    bool own = false;
    void* block = TakeBlock(alloc, release, sizeof(Decoder), alignof(Decoder), &own);
    if (!block) return kNoMemory;
    auto* d = new (block) Decoder{};
    d->magic = kDecoderMagic;
    d->release = release;
    d->ownMemory = own;
    // The whole input is read during Start and the read procedure is not kept, so the caller's
    // source is no longer needed once Start returns.
    Result r = ReadAll(reinterpret_cast<Jp2ReadProc>(input), inputContext, &d->data, &d->size);
    if (r == kOk) {
      // An inner catch is needed although Guarded catches as well: there the decoder would be out
      // of reach, while here the exception becomes a result code and the cleanup below still runs.
      try {
        r = ReadHeader(d);
      } catch (const std::bad_alloc&) {
        r = kNoMemory;
      } catch (...) {
        r = kInternalError;
      }
    }
    // The handle is still null at this point, so the caller has nothing to end and the decoder
    // must be freed here.
    if (r != kOk) {
      d->magic = 0;
      FreeDecoder(d);
      return r;
    }
    *handle = d;
    return kOk;
  });
}

LWF_EXPORT int32_t JP2_Decompress_GetProp(void* handle, int32_t id, intptr_t* value, uint32_t tile,
                                          uint16_t component) {
  return Guarded([&]() -> int32_t {
    Decoder* d = AsDecoder(handle);
    if (!d || !value || !WholeImage(tile, component)) return kBadArgument;
    // The numbers for bits, colour space and file format are shared with the coder, but the image
    // sides have their own, 10 and 11. Asking a decoder for JP2_PROP_WIDTH gives kUnknownProperty.
    switch (id) {
      case JP2_PROP_COMPONENTS:
        *value = d->channels;
        return kOk;
      case JP2_PROP_IMAGE_WIDTH:
        *value = d->width;
        return kOk;
      case JP2_PROP_IMAGE_HEIGHT:
        *value = d->height;
        return kOk;
      case JP2_PROP_BITS_PER_COMPONENT:
        *value = 8;
        return kOk;
      case JP2_PROP_COLOUR_SPACE:
        *value = d->colour;
        return kOk;
      case JP2_PROP_FILE_FORMAT:
        *value = d->layout.jp2 ? 1 : 0;
        return kOk;
      default:
        return kUnknownProperty;
    }
  });
}

LWF_EXPORT int32_t JP2_Decompress_GetResolution(void* handle, uint32_t* vertical,
                                                uint32_t* horizontal, int32_t kind, int32_t unit,
                                                int32_t reserved) {
  return Guarded([&]() -> int32_t {
    Decoder* d = AsDecoder(handle);
    if (!d || !vertical || !horizontal ||
        (kind != kCaptureResolution && kind != kDisplayResolution) || unit != JP2_UNIT_PER_METRE ||
        reserved != 0)
      return kBadArgument;
    const StoredResolution* r = &d->layout.resolution[kind];
    // A file that stores only a display resolution answers a capture request with it. The reverse
    // does not hold: a display request never falls back to the capture values.
    if (kind == kCaptureResolution && !r->present) r = &d->layout.resolution[kDisplayResolution];
    if (!r->present) return kNoResolution;
    // Both directions are converted into locals first, so the caller's variables change only when
    // the pair is usable. A stored 11811 per metre is returned as 11811000 per kilometre.
    uint32_t v = 0, h = 0;
    if (!PerKilometre(r->vNum, r->vDen, r->vExp, &v) ||
        !PerKilometre(r->hNum, r->hDen, r->hExp, &h))
      return kCorrupt;
    *vertical = v;
    *horizontal = h;
    return kOk;
  });
}

LWF_EXPORT int32_t JP2_Decompress_SetProp(void* handle, int32_t id, intptr_t value) {
  return Guarded([&]() -> int32_t {
    Decoder* d = AsDecoder(handle);
    if (!d) return kBadArgument;
    // Only the row procedure and its context can be set on a decoder. They may come in either
    // order, but both belong before JP2_Decompress_Image.
    switch (id) {
      case JP2_PROP_PUT_ROW:
        if (!value) return kBadArgument;
        d->putRow = reinterpret_cast<Jp2PutRowProc>(value);
        return kOk;
      case JP2_PROP_PUT_ROW_CONTEXT:
        d->putRowContext = reinterpret_cast<void*>(value);
        return kOk;
      default:
        return kUnknownProperty;
    }
  });
}

LWF_EXPORT int32_t JP2_Decompress_Image(void* handle) {
  return Guarded([&]() -> int32_t {
    Decoder* d = AsDecoder(handle);
    if (!d) return kBadArgument;
    // Decoding does not close the handle; JP2_Decompress_End must follow on success and on
    // failure.
    return Decompress(*d);
  });
}

LWF_EXPORT int32_t JP2_Decompress_End(void* handle) {
  return Guarded([&]() -> int32_t {
    Decoder* d = AsDecoder(handle);
    if (!d) return kBadArgument;
    // Cleared before the memory is given back, as in JP2_Compress_End.
    d->magic = 0;
    FreeDecoder(d);
    return kOk;
  });
}

// The definitions above must keep the shapes the bridge resolves.
static_assert(std::is_same_v<decltype(&JP2_Compress_Start), JP2_Compress_Start_Fn>);
// The bridge casts each resolved address to one of these types, so neither its compiler nor the
// linker would notice a changed parameter list. These checks turn such a change into a build
// error.
static_assert(std::is_same_v<decltype(&JP2_Compress_SetProp), JP2_Compress_SetProp_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Compress_SetResolution), JP2_Compress_SetResolution_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Compress_Image), JP2_Compress_Image_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Compress_End), JP2_Compress_End_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Decompress_Start), JP2_Decompress_Start_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Decompress_GetProp), JP2_Decompress_GetProp_Fn>);
static_assert(
    std::is_same_v<decltype(&JP2_Decompress_GetResolution), JP2_Decompress_GetResolution_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Decompress_SetProp), JP2_Decompress_SetProp_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Decompress_Image), JP2_Decompress_Image_Fn>);
static_assert(std::is_same_v<decltype(&JP2_Decompress_End), JP2_Decompress_End_Fn>);
