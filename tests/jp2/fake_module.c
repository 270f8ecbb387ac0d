/* A fake codec module for the bridge tests, built as liblwf_jp2.so into a
 * folder of its own (see CMakeLists.txt). It codes nothing: each of the
 * eleven functions writes its name and arguments into jp2Fake (which the
 * test program defines) and returns 0, or jp2Fake.failWith when the call's
 * position is jp2Fake.failAt. Coders and decoders are small blocks from the
 * caller's allocator that End gives back through the caller's releaser.
 *
 * Each export is an indirect function: its resolver runs when the bridge
 * looks the name up (dlsym) and answers null for the function named by
 * jp2Fake.lacking, so one build can lack any one function (on Windows see
 * JP2FAKE_Refresh). Out-pointers are recorded by what they held on the way
 * in. */
#include "fake_module.h"
#include "jp2/lwf_jp2.h"

#include <stddef.h>
#include <string.h>

#if defined(_WIN32)
/* A DLL cannot leave jp2Fake for the loader to bind: it asks the program,
 * which exports it, once it is loaded. */
#include <windows.h>

static Jp2FakeState* FakeState(void) {
  static Jp2FakeState* state;
  if (!state) state = (Jp2FakeState*)(void*)GetProcAddress(GetModuleHandleW(NULL), "jp2Fake");
  return state;
}
#define jp2Fake (*FakeState())
#endif

#define FAKE_MAGIC 0x4A503246u

typedef struct FakeCoder {
  uint32_t magic;
  JP2_FreeProc release;
  unsigned char spare[40];
} FakeCoder;

static int32_t Record(const char* function, const uintptr_t* args, int32_t count) {
  const int32_t position = jp2Fake.callCount++;
  if (position < JP2_FAKE_MAX_CALLS) {
    Jp2FakeCall* call = &jp2Fake.calls[position];
    strncpy(call->function, function, sizeof call->function - 1);
    call->argCount = count;
    for (int32_t i = 0; i < count && i < JP2_FAKE_MAX_ARGS; ++i) call->args[i] = args[i];
  }
  return position == jp2Fake.failAt ? jp2Fake.failWith : 0;
}

#define RECORD(...)                                                         \
  Record(__func__ + 5 /* past "Fake_" */, (const uintptr_t[]){__VA_ARGS__}, \
         (int32_t)(sizeof((const uintptr_t[]){__VA_ARGS__}) / sizeof(uintptr_t)))
#define U(x) ((uintptr_t)(x))
#define S(x) ((uintptr_t)(intptr_t)(x))

static void* MakeCoder(JP2_AllocProc alloc, JP2_FreeProc release) {
  FakeCoder* coder = (FakeCoder*)alloc((int32_t)sizeof(FakeCoder));
  if (!coder) return NULL;
  const unsigned char* bytes = (const unsigned char*)coder;
  for (size_t i = 0; i < sizeof(FakeCoder); ++i)
    if (bytes[i] != 0) {
      ++jp2Fake.dirtyBlocks;
      break;
    }
  coder->magic = FAKE_MAGIC;
  coder->release = release;
  ++jp2Fake.liveHandles;
  jp2Fake.lastHandle = coder;
  return coder;
}

static void FreeCoder(void* handle) {
  FakeCoder* coder = (FakeCoder*)handle;
  if (!coder || coder->magic != FAKE_MAGIC) {
    ++jp2Fake.badHandles;
    return;
  }
  coder->magic = 0;
  --jp2Fake.liveHandles;
  coder->release(coder);
}

/* Start makes its coder on success, and on failure only when told to. */
static void StartCoder(void** handle, int32_t result, JP2_AllocProc alloc, JP2_FreeProc release) {
  if (result == 0 || jp2Fake.failedStartMakesHandle) *handle = MakeCoder(alloc, release);
}

static int32_t Fake_JP2_Compress_Start(void** handle, JP2_AllocProc alloc, void* allocParam,
                                       JP2_FreeProc release, void* releaseParam,
                                       uint16_t components) {
  const int32_t result =
      RECORD(U(*handle), U(alloc), U(allocParam), U(release), U(releaseParam), U(components));
  StartCoder(handle, result, alloc, release);
  return result;
}

static int32_t Fake_JP2_Compress_SetProp(void* handle, int32_t id, intptr_t value, uint32_t tile,
                                         uint16_t component) {
  return RECORD(U(handle), S(id), S(value), U(tile), U(component));
}

static int32_t Fake_JP2_Compress_SetResolution(void* handle, uint32_t vertical, uint32_t horizontal,
                                               int32_t kind, int32_t unit, int32_t reserved) {
  return RECORD(U(handle), U(vertical), U(horizontal), S(kind), S(unit), S(reserved));
}

static int32_t Fake_JP2_Compress_Image(void* handle) {
  return RECORD(U(handle));
}

static int32_t Fake_JP2_Compress_End(void* handle) {
  const int32_t result = RECORD(U(handle));
  FreeCoder(handle);
  return result;
}

static int32_t Fake_JP2_Decompress_Start(void** handle, JP2_AllocProc alloc, void* allocParam,
                                         JP2_FreeProc release, void* releaseParam, void* input,
                                         void* inputContext) {
  const int32_t result = RECORD(U(handle), U(*handle), U(alloc), U(allocParam), U(release),
                                U(releaseParam), U(input), U(inputContext));
  StartCoder(handle, result, alloc, release);
  return result;
}

static int32_t Fake_JP2_Decompress_GetProp(void* handle, int32_t id, intptr_t* value, uint32_t tile,
                                           uint16_t component) {
  const int32_t result = RECORD(U(handle), S(id), S(*value), U(tile), U(component));
  if (result == 0 && id >= 0 && id < JP2_FAKE_MAX_PROPS) *value = jp2Fake.decoderProps[id];
  return result;
}

static int32_t Fake_JP2_Decompress_GetResolution(void* handle, uint32_t* vertical,
                                                 uint32_t* horizontal, int32_t kind, int32_t unit,
                                                 int32_t reserved) {
  const int32_t result = RECORD(U(handle), S(kind), S(unit), S(reserved));
  *vertical = jp2Fake.vertical;
  *horizontal = jp2Fake.horizontal;
  return result;
}

static int32_t Fake_JP2_Decompress_SetProp(void* handle, int32_t id, intptr_t value) {
  return RECORD(U(handle), S(id), S(value));
}

static int32_t Fake_JP2_Decompress_Image(void* handle) {
  return RECORD(U(handle));
}

static int32_t Fake_JP2_Decompress_End(void* handle) {
  const int32_t result = RECORD(U(handle));
  FreeCoder(handle);
  return result;
}

#if defined(_WIN32)
/* PE has no indirect functions: the exports are plain, and the function
 * named by jp2Fake.lacking is hidden from GetProcAddress by renaming it in
 * the module's own export table (its last letter becomes '~', which keeps
 * the names sorted for the loader's binary search). That happens on every
 * load and whenever the program calls JP2FAKE_Refresh. */
#define EXPORT(name) \
  __declspec(dllexport) __typeof__(Fake_##name) name __attribute__((alias("Fake_" #name)));

#define FAKE_MAX_NAMES 16

__declspec(dllexport) void JP2FAKE_Refresh(void) {
  static char lastLetters[FAKE_MAX_NAMES];  /* of the names as built */
  static int seen;
  HMODULE self = NULL;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCWSTR)(void*)&JP2FAKE_Refresh, &self))
    return;
  unsigned char* base = (unsigned char*)self;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY* where = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const IMAGE_EXPORT_DIRECTORY* exports = (const IMAGE_EXPORT_DIRECTORY*)(base + where->VirtualAddress);
  const DWORD* names = (const DWORD*)(base + exports->AddressOfNames);
  const DWORD count = exports->NumberOfNames < FAKE_MAX_NAMES ? exports->NumberOfNames : FAKE_MAX_NAMES;
  for (DWORD i = 0; i < count; ++i) {
    char* name = (char*)(base + names[i]);
    const size_t length = strlen(name);
    char built[64];
    if (length < 2 || length >= sizeof built) continue;
    if (!seen) lastLetters[i] = name[length - 1];
    memcpy(built, name, length + 1);
    built[length - 1] = lastLetters[i];
    const int hide = jp2Fake.lacking != NULL && strcmp(jp2Fake.lacking, built) == 0;
    const char letter = hide ? '~' : lastLetters[i];
    if (name[length - 1] == letter) continue;
    DWORD was = 0;
    if (!VirtualProtect(name, length, PAGE_READWRITE, &was)) continue;
    name[length - 1] = letter;
    VirtualProtect(name, length, was, &was);
  }
  seen = 1;
}
#else
static int Lacks(const char* name) {
  return jp2Fake.lacking != NULL && strcmp(jp2Fake.lacking, name) == 0;
}

#define EXPORT(name)                                                  \
  static name##_Fn Find_##name(void) {                                \
    return Lacks(#name) ? NULL : &Fake_##name;                        \
  }                                                                   \
  __attribute__((visibility("default"))) __typeof__(Fake_##name) name \
      __attribute__((ifunc("Find_" #name)));
#endif

EXPORT(JP2_Compress_Start)
EXPORT(JP2_Compress_SetProp)
EXPORT(JP2_Compress_SetResolution)
EXPORT(JP2_Compress_Image)
EXPORT(JP2_Compress_End)
EXPORT(JP2_Decompress_Start)
EXPORT(JP2_Decompress_GetProp)
EXPORT(JP2_Decompress_GetResolution)
EXPORT(JP2_Decompress_SetProp)
EXPORT(JP2_Decompress_Image)
EXPORT(JP2_Decompress_End)

/* Whether the module is loaded at all: the loader runs these once per real
 * load and unload, not per reference. */
__attribute__((constructor)) static void OnLoad(void) {
  ++jp2Fake.loads;
#if defined(_WIN32)
  JP2FAKE_Refresh();
#endif
}
__attribute__((destructor)) static void OnUnload(void) {
  ++jp2Fake.unloads;
}
