// The JPEG 2000 functions of <quarn/jp2.h>: thin sequences of calls into the
// codec module loaded at run time (see lwf_jp2.h).
//
// Every call loads the module by name (KivLibrary: first beside libkivutils,
// then through the dynamic loader's search path), looks up the functions it
// needs, drives them and unloads the module before it returns. A function the
// module lacks fails the call before anything in the module runs.
#include <quarn/jp2.h>

#include "jp2/lwf_jp2.h"

#include <kiv/library.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

// The record is shared with callers built elsewhere: 32-bit fields in their
// declared order.
static_assert(offsetof(Jp2ImageInfo, bitsPerPixel) == 8 && offsetof(Jp2ImageInfo, level) == 20 &&
              sizeof(Jp2ImageInfo) == 24);

namespace quarn::jp2 {
namespace {

constexpr const wchar_t* kModuleName = L"lwf_jp2";

// The memory the module takes from us: zero-filled blocks and their release.
void* Allocate(int32_t size) {
  return size < 0 ? nullptr : std::calloc(static_cast<size_t>(size), 1);
}

int32_t Release(void* block) {
  if (block) std::free(block);
  return 0;
}

template <typename Fn>
bool Find(const KivLibrary& lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(lib.Resolve(name));
  return fn != nullptr;
}

intptr_t PointerValue(const void* p) {
  return reinterpret_cast<intptr_t>(p);
}

// The most bytes the codestream may take: (raw size / 693) * (100 - level) +
// 500, level in 1..100, held at 0xFFFFFFFF. Computed in 64 bits, so that the
// raw size of a large image does not wrap; below 4 GiB of raw data the result
// is what 32-bit arithmetic gives.
uint32_t TargetSize(const Jp2ImageInfo& info, uint32_t components) {
  const uint64_t keep = static_cast<uint64_t>(100 - info.level);
  if (keep == 0) return 500;
  const uint64_t bytesPerSample = (static_cast<uint32_t>(info.bitsPerPixel) / components + 7) / 8;
  const uint64_t rowBytes = bytesPerSample * components * info.width;  // below 2^35
  uint64_t raw = 0;
  // Above 2^64 bytes the target is far above the cap, whatever the level.
  if (__builtin_mul_overflow(rowBytes, static_cast<uint64_t>(info.height), &raw))
    return 0xFFFFFFFFu;
  const uint64_t target = raw / 693 * keep + 500;  // raw / 693 < 2^55, keep < 100: no wrap
  return target > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(target);
}

// Keeping the module loaded while a decoder is open.
//
// A decoder made by HBZGetJP2ImageInfo outlives that call, whose loader
// unloads the module before returning; were that the last reference, the
// decoder's code would be gone by the time HBZDecompressJP2 runs it. So each
// open decoder holds one more load of the module (a KivLibrary of its own),
// filed here under its handle and dropped when HBZDecompressJP2 closes it. A
// decoder never closed keeps the module loaded until the process ends. This
// table is the library's only process-wide state.
struct Residents {
  std::mutex mutex;
  std::multimap<void*, std::unique_ptr<KivLibrary>> byDecoder;
};

Residents& TheResidents() {
  static Residents residents;
  return residents;
}

// Takes the extra load for an open decoder; false if it cannot be had.
bool HoldModule(void* decoder) noexcept {
  try {
    auto extra = std::make_unique<KivLibrary>(kModuleName, true);
    if (!extra->Load()) return false;
    Residents& residents = TheResidents();
    std::lock_guard<std::mutex> lock(residents.mutex);
    residents.byDecoder.emplace(decoder, std::move(extra));
    return true;
  } catch (...) {
    return false;
  }
}

// Drops the extra load of a decoder that was just closed.
void LetGoOfModule(void* decoder) {
  std::unique_ptr<KivLibrary> extra;
  Residents& residents = TheResidents();
  {
    std::lock_guard<std::mutex> lock(residents.mutex);
    const auto it = residents.byDecoder.find(decoder);
    if (it == residents.byDecoder.end()) return;
    extra = std::move(it->second);
    residents.byDecoder.erase(it);
  }
  // extra unloads here, outside the lock.
}

}  // namespace
}  // namespace quarn::jp2

int32_t CanSupportJP2IO(void) noexcept {
  using namespace quarn::jp2;
  try {
    KivLibrary lib(kModuleName, true);
    if (!lib.Load()) return 0;
    lib.Unload();
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t HBZCompressJP2(void* input, void* output, Jp2ImageInfo* info, void* context) noexcept {
  using namespace quarn::jp2;
  try {
    if (output == nullptr || input == nullptr || info == nullptr) return 0;
    if (info->bitsPerPixel != 8 && info->bitsPerPixel != 24) return 0;
    if (info->width == 0 || info->height == 0) return 0;

    KivLibrary lib(kModuleName, true);
    if (!lib.Load()) return 0;
    JP2_Compress_Start_Fn start;
    JP2_Compress_SetProp_Fn setProp;
    JP2_Compress_SetResolution_Fn setResolution;
    JP2_Compress_Image_Fn image;
    JP2_Compress_End_Fn end;
    if (!Find(lib, "JP2_Compress_Start", start) || !Find(lib, "JP2_Compress_SetProp", setProp) ||
        !Find(lib, "JP2_Compress_SetResolution", setResolution) ||
        !Find(lib, "JP2_Compress_Image", image) || !Find(lib, "JP2_Compress_End", end))
      return 0;

    info->level = std::clamp<int32_t>(info->level, 1, 100);
    const uint16_t components = info->bitsPerPixel == 8 ? 1 : 3;
    const uint32_t targetSize = TargetSize(*info, components);

    void* handle = nullptr;
    const auto set = [&](int32_t id, intptr_t value) {
      return setProp(handle, id, value, JP2_ALL_TILES, JP2_ALL_COMPONENTS) == 0;
    };
    // The resolution goes in only when both values are there, in dots per metre.
    const auto setDensity = [&] {
      if (info->xResolution == 0 || info->yResolution == 0) return true;
      return setResolution(handle, info->yResolution / 1000, info->xResolution / 1000, 0,
                           JP2_UNIT_PER_METRE, 0) == 0;
    };
    const bool done =
        start(&handle, Allocate, nullptr, Release, nullptr, components) == 0 &&
        set(JP2_PROP_HEIGHT, info->height) && set(JP2_PROP_WIDTH, info->width) &&
        set(JP2_PROP_BITS_PER_COMPONENT, info->bitsPerPixel / components) &&
        set(JP2_PROP_COLOUR_SPACE, components == 1 ? JP2_COLOUR_GREY : JP2_COLOUR_SRGB) &&
        set(JP2_PROP_IMAGE_X_OFFSET, 0) && set(JP2_PROP_IMAGE_Y_OFFSET, 0) && setDensity() &&
        set(JP2_PROP_FILE_FORMAT, 1) && set(JP2_PROP_TILE_WIDTH, 16383) &&
        set(JP2_PROP_TILE_HEIGHT, 16383) && set(JP2_PROP_LAYERS, 1) &&
        set(JP2_PROP_REVERSIBLE, 0) && set(JP2_PROP_OUTPUT_CONTEXT, PointerValue(context)) &&
        set(JP2_PROP_OUTPUT, PointerValue(output)) &&
        set(JP2_PROP_INPUT_CONTEXT, PointerValue(context)) &&
        set(JP2_PROP_INPUT, PointerValue(input)) && set(JP2_PROP_TARGET_SIZE, targetSize) &&
        image(handle) == 0;
    if (done) {
      end(handle);
      lib.Unload();
      return 1;
    }
    if (handle) end(handle);
    if (lib.IsLoaded()) lib.Unload();
    return 0;
  } catch (...) {
    return 0;
  }
}

int32_t HBZGetJP2ImageInfo(void* input, Jp2ImageInfo* info, void* inputContext,
                           Jp2DecodeHandle* handle) noexcept {
  using namespace quarn::jp2;
  try {
    if (input == nullptr || info == nullptr || handle == nullptr) return 0;

    KivLibrary lib(kModuleName, true);
    if (!lib.Load()) return 0;
    *handle = nullptr;
    JP2_Decompress_Start_Fn start;
    JP2_Decompress_GetProp_Fn getProp;
    JP2_Decompress_GetResolution_Fn getResolution;
    JP2_Decompress_End_Fn end;
    if (!Find(lib, "JP2_Decompress_Start", start) ||
        !Find(lib, "JP2_Decompress_GetProp", getProp) ||
        !Find(lib, "JP2_Decompress_GetResolution", getResolution) ||
        !Find(lib, "JP2_Decompress_End", end))
      return 0;

    intptr_t value = 0;
    const auto get = [&](int32_t id) {
      value = 0;
      return getProp(*handle, id, &value, JP2_ALL_TILES, JP2_ALL_COMPONENTS) == 0;
    };
    bool open = start(handle, Allocate, nullptr, Release, nullptr, input, inputContext) == 0;
    if (open && (open = get(JP2_PROP_IMAGE_WIDTH))) info->width = static_cast<uint32_t>(value);
    if (open && (open = get(JP2_PROP_IMAGE_HEIGHT))) info->height = static_cast<uint32_t>(value);
    if (open && (open = get(JP2_PROP_COMPONENTS)))
      info->bitsPerPixel = static_cast<int32_t>(8u * static_cast<uint32_t>(value));
    if (open) {
      // A file without a resolution is no failure: it reads as 0.
      uint32_t vertical = 0, horizontal = 0;
      if (getResolution(*handle, &vertical, &horizontal, 0, JP2_UNIT_PER_METRE, 0) == 0) {
        info->xResolution = horizontal;
        info->yResolution = vertical;
      } else {
        info->xResolution = info->yResolution = 0;
      }
      open = HoldModule(*handle);
    }
    if (open) {
      lib.Unload();
      return 1;
    }
    if (*handle) {
      end(*handle);
      *handle = nullptr;
    }
    if (lib.IsLoaded()) lib.Unload();
    return 0;
  } catch (...) {
    return 0;
  }
}

int32_t HBZDecompressJP2(void* first, void* output, void* third, void* outputContext,
                         Jp2DecodeHandle handle) noexcept {
  using namespace quarn::jp2;
  try {
    if (output == nullptr || first == nullptr || third == nullptr || handle == nullptr) return 0;

    // Without the module the decoder cannot be closed either: it stays open,
    // and keeps its hold on the module.
    KivLibrary lib(kModuleName, true);
    if (!lib.Load()) return 0;
    JP2_Decompress_SetProp_Fn setProp;
    JP2_Decompress_Image_Fn image;
    JP2_Decompress_End_Fn end;
    if (!Find(lib, "JP2_Decompress_SetProp", setProp) ||
        !Find(lib, "JP2_Decompress_Image", image) || !Find(lib, "JP2_Decompress_End", end))
      return 0;

    const bool done = setProp(handle, JP2_PROP_PUT_ROW_CONTEXT, PointerValue(outputContext)) == 0 &&
                      setProp(handle, JP2_PROP_PUT_ROW, PointerValue(output)) == 0 &&
                      image(handle) == 0;
    end(handle);
    LetGoOfModule(handle);
    if (lib.IsLoaded()) lib.Unload();
    return done ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
