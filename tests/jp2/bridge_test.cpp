// The JPEG 2000 bridge against the fake codec module (fake_module.c): the
// calls each function makes and their arguments, how a failing call or a
// missing function ends it, the argument checks, the memory callbacks, and
// the module staying loaded while a decoder is open.
#include <quarn/jp2.h>

#include "fake_module.h"
#include "jp2/lwf_jp2.h"
#include "staged.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// The fake module's record (see fake_module.h); exported for the module.
#if defined(_WIN32)
// The fake module finds it with GetProcAddress on the program.
extern "C" __declspec(dllexport) Jp2FakeState jp2Fake;
Jp2FakeState jp2Fake;
#else
// The module refers to jp2Fake without defining it, so the symbol has to be visible outside the
// program for the loader to bind both sides to this one object.
__attribute__((visibility("default"))) Jp2FakeState jp2Fake;
#endif

namespace {

namespace fs = std::filesystem;

// One call in a form that can be compared: the name, and the arguments widened to integers in the
// order the fake records them. The defaulted comparison also compares the number of arguments, so
// a call with one too many is unequal.
struct Call {
  std::string function;
  std::vector<uintptr_t> args;
  bool operator==(const Call&) const = default;
};

// GoogleTest picks this up by its name when a comparison fails. A call f with arguments 1 and 255
// prints as f(0x1, 0xff); the stream goes back to decimal afterwards, so later numbers in the
// message read normally.
void PrintTo(const Call& call, std::ostream* os) {
  *os << call.function << "(" << std::hex;
  for (size_t i = 0; i < call.args.size(); ++i) *os << (i ? ", 0x" : "0x") << call.args[i];
  *os << std::dec << ")";
}

std::vector<Call> Recorded() {
  std::vector<Call> calls;
  // callCount goes on counting when the array is full, while the fake stores no further calls, so
  // the count is capped before it is used as an index limit.
  const int32_t n = std::min<int32_t>(jp2Fake.callCount, JP2_FAKE_MAX_CALLS);
  for (int32_t i = 0; i < n; ++i) {
    const Jp2FakeCall& c = jp2Fake.calls[i];
    calls.push_back({c.function, std::vector<uintptr_t>(c.args, c.args + c.argCount)});
  }
  return calls;
}

// The count must not exceed the number of calls; nothing here checks it.
std::vector<Call> Prefix(const std::vector<Call>& calls, size_t count) {
  return std::vector<Call>(calls.begin(), calls.begin() + count);
}

uintptr_t U(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// The fake widens an unsigned 32-bit tile and an unsigned 16-bit component, so "all" arrives as
// 0xFFFFFFFF and 0xFFFF, not as a sign-extended -1.
constexpr uintptr_t kAll = 0xFFFFFFFF;  // tile
constexpr uintptr_t kAllComponents = 0xFFFF;
constexpr uintptr_t kPerMetre = 2;

// Stand-ins for the caller's callbacks and contexts: the fake never calls them.
char inputTag, outputTag, contextTag, firstTag, thirdTag;
// Each tag is a separate object, so each address differs and two swapped arguments show up as
// unequal calls. kFirst and kThird appear in no expected call: decoding only requires them to be
// non-null.
void* const kInput = &inputTag;
void* const kOutput = &outputTag;
void* const kContext = &contextTag;
void* const kFirst = &firstTag;
void* const kThird = &thirdTag;
// What a handle holds before a call that is to set it.
void* const kUntouched = reinterpret_cast<void*>(uintptr_t{0x5EED});

// The memory callbacks as the first Start call of the record got them.
struct Callbacks {
  uintptr_t alloc = 0, release = 0;
};

// Relies on the record having been cleared before the call under test, so that entry 0 is its
// Start. The positions differ because the decoder's Start also records the address of the handle,
// which moves the allocator from 1 to 2 and the releaser from 3 to 4.
Callbacks FromStart() {
  const Jp2FakeCall& start = jp2Fake.calls[0];
  if (std::strcmp(start.function, "JP2_Compress_Start") == 0) return {start.args[1], start.args[3]};
  return {start.args[2], start.args[4]};
}

Call CompressSetProp(void* h, uintptr_t id, uintptr_t value) {
  return {"JP2_Compress_SetProp", {U(h), id, value, kAll, kAllComponents}};
}
Call CompressEnd(void* h) {
  return {"JP2_Compress_End", {U(h)}};
}
// The slot is the address of the caller's own handle variable, which the bridge hands straight to
// Start. The 0 after it is what that variable held on entry; the zeros after the callbacks are
// their null parameters.
Call OpenCall(Jp2DecodeHandle* slot, Callbacks cb) {
  return {"JP2_Decompress_Start", {U(slot), 0, cb.alloc, 0, cb.release, 0, U(kInput), U(kContext)}};
}
Call GetProp(void* h, uintptr_t id) {
  return {"JP2_Decompress_GetProp", {U(h), id, 0, kAll, kAllComponents}};
}
// Only the handle and the three trailing numbers are compared; the fake does not record the two
// output pointers of this call.
Call GetResolution(void* h) {
  return {"JP2_Decompress_GetResolution", {U(h), 0, kPerMetre, 0}};
}
Call DecodeEnd(void* h) {
  return {"JP2_Decompress_End", {U(h)}};
}

// GetInfo's calls on a successful open.
std::vector<Call> OpenSequence(Jp2DecodeHandle* slot, void* h, Callbacks cb) {
  return {OpenCall(slot, cb), GetProp(h, 10), GetProp(h, 11), GetProp(h, 3), GetResolution(h)};
}

// Decompress's calls before End.
std::vector<Call> DecodeSequence(void* h) {
  // The context is set before the callback that goes with it, and the comparison holds the bridge
  // to that order.
  return {{"JP2_Decompress_SetProp", {U(h), 51, U(kContext)}},
          {"JP2_Decompress_SetProp", {U(h), 50, U(kOutput)}},
          {"JP2_Decompress_Image", {U(h)}}};
}

// Both resolutions stay 0 from the value initialisation, so a compression with this info makes no
// SetResolution call unless the test fills them in.
Jp2ImageInfo Info(uint32_t width, uint32_t height, int32_t bits, int32_t level = 50) {
  Jp2ImageInfo info{};
  info.width = width;
  info.height = height;
  info.bitsPerPixel = bits;
  info.level = level;
  return info;
}

class Jp2Fixture : public testing::Test {
 protected:
  void SetUp() override {
    // This zeroes the load counters too, which is sound only because TearDown requires that no
    // test leaves the module loaded. Reset must follow: a zeroed failAt would make the first call
    // the failing one.
    std::memset(&jp2Fake, 0, sizeof jp2Fake);
    Reset();
  }
  // Whatever a test did, it left no coder open, the module saw nothing but
  // its own coders and zero-filled blocks, and nothing is loaded.
  void TearDown() override {
    EXPECT_EQ(jp2Fake.liveHandles, 0);
    // The fake counts a bad handle when End gets null or a block that does not carry its mark.
    EXPECT_EQ(jp2Fake.badHandles, 0);
    EXPECT_EQ(jp2Fake.dirtyBlocks, 0);
    EXPECT_EQ(Resident(), 0);
  }

  // Clears the orders and the call record; the counters go on.
  static void Reset() {
    // Positions count from 0, so -1 matches no call.
    jp2Fake.failAt = -1;
    jp2Fake.failWith = 1;
    jp2Fake.failedStartMakesHandle = 0;
    SetLacking(nullptr);
    std::fill(std::begin(jp2Fake.decoderProps), std::end(jp2Fake.decoderProps), 0);
    jp2Fake.vertical = jp2Fake.horizontal = 0;
    ClearCalls();
  }
  // The function the fake module is to lack from now on (null: none). On
  // Windows a module that is loaded renames its export at once.
  static void SetLacking(const char* function) {
    // Elsewhere the resolver reads this field when the bridge looks a name up, so assigning it is
    // enough, even with the module already loaded.
    jp2Fake.lacking = function;
#if defined(_WIN32)
    const std::wstring module = (std::filesystem::path(QUARN_JP2_STAGE_DIR) / "lwf_jp2.dll").wstring();
    // GetModuleHandleW takes no reference, so this cannot keep the module loaded. If it is not
    // loaded there is nothing to do, as the module applies the order itself on loading.
    if (HMODULE loaded = GetModuleHandleW(module.c_str()))
      if (auto refresh = reinterpret_cast<void (*)()>(GetProcAddress(loaded, "JP2FAKE_Refresh"))) refresh();
#endif
  }
  // Restarts the positions that failAt is compared with, so failAt counts from the latest
  // clearing. Clearing lastHandle lets a test tell whether a Start made a coder since then.
  static void ClearCalls() {
    jp2Fake.callCount = 0;
    std::memset(jp2Fake.calls, 0, sizeof jp2Fake.calls);
    jp2Fake.lastHandle = nullptr;
  }
  // 1 while the module is loaded (however many references it has), else 0.
  static int32_t Resident() { return jp2Fake.loads - jp2Fake.unloads; }

  // Opens a decoder on a 640 x 480 RGB image; its calls stay in the record.
  static Jp2DecodeHandle Open(Jp2ImageInfo& info) {
    // Set here because Reset zeroes them. failAt is left alone, so a test can order a failure
    // before opening.
    jp2Fake.decoderProps[10] = 640;
    jp2Fake.decoderProps[11] = 480;
    jp2Fake.decoderProps[3] = 3;
    Jp2DecodeHandle h = kUntouched;
    // The slot recorded for this Start is the address of the local h, gone once this returns.
    // Tests that compare the whole opening sequence therefore call the function themselves with a
    // handle of their own.
    EXPECT_EQ(HBZGetJP2ImageInfo(kInput, &info, kContext, &h), 1);
    return h;
  }
  // Once the decoding calls have begun, this closes the decoder whether they succeed or fail, and
  // h must not be used again. After a refused argument or a missing function the decoder stays
  // open.
  static int32_t Decode(Jp2DecodeHandle h) {
    return HBZDecompressJP2(kFirst, kOutput, kThird, kContext, h);
  }
};

using Jp2Bridge = Jp2Fixture;
using Jp2Compress = Jp2Fixture;
using Jp2GetInfo = Jp2Fixture;
using Jp2Decompress = Jp2Fixture;

TEST_F(Jp2Bridge, CanSupportLoadsTheFakeBesideTheStagedLibraryAndUnloadsIt) {
  quarn::jp2_test::ExpectStagedLibraries();

  EXPECT_EQ(CanSupportJP2IO(), 1);
  EXPECT_EQ(jp2Fake.loads, 1) << "the fake module was not the one loaded";
  EXPECT_EQ(jp2Fake.unloads, 1);
  EXPECT_EQ(jp2Fake.callCount, 0);
  EXPECT_EQ(CanSupportJP2IO(), 1);
  // A second load shows that the answer is worked out anew on each call and that no reference is
  // kept in between.
  EXPECT_EQ(jp2Fake.loads, 2);
}

TEST_F(Jp2Bridge, MemoryCallbacksAreLibquarnsZeroFillingAllocatorAndItsReleaser) {
  Jp2ImageInfo info = Info(16, 16, 8);
  ASSERT_EQ(HBZCompressJP2(kInput, kOutput, &info, kContext), 1);
  const Callbacks coder = FromStart();
  // Empties the record so that the next FromStart reads the decoder's Start and not the coder's.
  Reset();
  Jp2DecodeHandle h = Open(info);
  const Callbacks decoder = FromStart();
  EXPECT_EQ(Decode(h), 1);

  EXPECT_EQ(decoder.alloc, coder.alloc);
  EXPECT_EQ(decoder.release, coder.release);
  const fs::path libquarn = quarn::jp2_test::FileHolding(reinterpret_cast<void*>(&CanSupportJP2IO));
  for (uintptr_t fn : {coder.alloc, coder.release})
    EXPECT_EQ(quarn::jp2_test::FileHolding(reinterpret_cast<void*>(fn)), libquarn);

  // The module is unloaded by now. The callbacks can still be called because their code lies in
  // libquarn, as just checked.
  const auto alloc = reinterpret_cast<JP2_AllocProc>(coder.alloc);
  const auto release = reinterpret_cast<JP2_FreeProc>(coder.release);
  for (int32_t size : {1, 24, 4096, 1 << 20}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(alloc(size));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + size, [](unsigned char b) { return b == 0; }));
    std::memset(block, 0xA5, static_cast<size_t>(size));  // the whole size is ours
    EXPECT_EQ(release(block), 0);
  }
  // The size is a signed 32-bit number. Converted to an unsigned size, -1 would become an enormous
  // request, so negative sizes have to give null.
  EXPECT_EQ(alloc(-1), nullptr);
  EXPECT_EQ(alloc(INT32_MIN), nullptr);
  EXPECT_EQ(release(nullptr), 0);
}

// The calls of a compression, for a coder h: Start, the properties (with
// the resolution when given), Image, End.
struct CompressCase {
  uint32_t width, height;
  int32_t bits;
  uint32_t xResolution, yResolution;
  int32_t level;
  // The level is held to 1 to 100 and written back to the caller's info: 0 and -7 become 1, 250
  // becomes 100.
  int32_t levelAfter;
  // True only when both given resolutions are non-zero. The test is on the values before division:
  // 999 by 999 is still written, although both come out as 0 dots per metre.
  bool withResolution;
  uintptr_t vertical, horizontal;  // dots per metre, when withResolution
  // The division by 693 comes first and drops its remainder. For 3 x 2 at 24 bits, 18 raw bytes
  // give 0, and the level of 100 makes the factor 0 as well, which leaves 500.
  uintptr_t targetSize;
};

// End is left out so that the failure tests can cut the list at any call and then add End
// themselves. The first argument of Start is what the handle held on entry, not its address as
// with the decoder.
std::vector<Call> CompressSequence(const CompressCase& c, void* h, Callbacks cb) {
  const uintptr_t grey = c.bits == 8;
  std::vector<Call> calls = {
      {"JP2_Compress_Start", {0, cb.alloc, 0, cb.release, 0, grey ? 1u : 3u}},
      CompressSetProp(h, 2, c.height),
      CompressSetProp(h, 1, c.width),
      CompressSetProp(h, 4, 8),
      CompressSetProp(h, 20, grey ? 10 : 20),
      CompressSetProp(h, 12, 0),
      CompressSetProp(h, 13, 0)};
  // The optional call sits between properties 13 and 62, which is why the list is built in two
  // parts. The vertical resolution goes first, the reverse of the x, y order in the info.
  if (c.withResolution)
    calls.push_back(
        {"JP2_Compress_SetResolution", {U(h), c.vertical, c.horizontal, 0, kPerMetre, 0}});
  for (const Call& call : std::vector<Call>{CompressSetProp(h, 62, 1),
                                            CompressSetProp(h, 6, 16383),
                                            CompressSetProp(h, 7, 16383),
                                            CompressSetProp(h, 9, 1),
                                            CompressSetProp(h, 71, 0),
                                            CompressSetProp(h, 43, U(kContext)),
                                            CompressSetProp(h, 42, U(kOutput)),
                                            CompressSetProp(h, 41, U(kContext)),
                                            CompressSetProp(h, 40, U(kInput)),
                                            CompressSetProp(h, 63, c.targetSize),
                                            {"JP2_Compress_Image", {U(h)}}})
    calls.push_back(call);
  return calls;
}

// Gives each run a fresh info, since compressing overwrites the level.
Jp2ImageInfo InfoOf(const CompressCase& c) {
  Jp2ImageInfo info = Info(c.width, c.height, c.bits, c.level);
  info.xResolution = c.xResolution;
  info.yResolution = c.yResolution;
  return info;
}

// Target sizes: (raw bytes / 693) * (100 - level) + 500.
const CompressCase kCompressCases[] = {
    // 3,000,000 / 693 = 4329; * 50 + 500. 72 by 300 dpi: y first, in dots per metre.
    {1000, 1000, 24, 2834645, 11811023, 50, 50, true, 11811, 2834, 216950},
    // 307,200 / 693 = 443; * 99 + 500. No x resolution: none written.
    {640, 480, 8, 0, 11811023, 0, 1, false, 0, 0, 44357},
    {3, 2, 24, 11811023, 0, 250, 100, false, 0, 0, 500},
    // Dots per kilometre are cut down to whole dots per metre, to 0 if need be.
    {7, 5, 8, 1999, 3000, 1, 1, true, 3, 1, 500},
    {1, 1, 8, 999, 999, 100, 100, true, 0, 0, 500},
    // 30,000,000,000 bytes: 43,290,043 * 99 + 500 (in 32 bits the raw size
    // would wrap to 4,230,196,224 and give 604,314,221).
    {100000, 100000, 24, 0, 0, -7, 1, false, 0, 0, 4285714757u},
    // 173,160,173 * 99 + 500 is above 32 bits: held.
    {200000, 200000, 24, 0, 0, 1, 1, false, 0, 0, 0xFFFFFFFFu},
    // A raw size beyond 64 bits: held, and still 500 at level 100.
    {0xFFFFFFFFu, 0xFFFFFFFFu, 24, 0, 0, 99, 99, false, 0, 0, 0xFFFFFFFFu},
    {0xFFFFFFFFu, 0xFFFFFFFFu, 24, 0, 0, INT32_MAX, 100, false, 0, 0, 500},
};

TEST_F(Jp2Compress, CallSequenceAndArguments) {
  for (const CompressCase& c : kCompressCases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << " x " << c.bits << ", level " << c.level);
    Reset();
    // Reset does not touch the load counters, so each case compares with the count at its own
    // start.
    const int32_t loadsBefore = jp2Fake.loads;
    Jp2ImageInfo info = InfoOf(c);
    EXPECT_EQ(HBZCompressJP2(kInput, kOutput, &info, kContext), 1);
    EXPECT_EQ(info.level, c.levelAfter);
    // The coder has already been released here; the pointer serves only as a number to compare
    // with the record.
    void* h = jp2Fake.lastHandle;
    ASSERT_NE(h, nullptr);
    std::vector<Call> expected = CompressSequence(c, h, FromStart());
    expected.push_back(CompressEnd(h));
    EXPECT_EQ(Recorded(), expected);
    EXPECT_EQ(jp2Fake.loads, loadsBefore + 1);
    EXPECT_EQ(Resident(), 0);
  }
}

TEST_F(Jp2Compress, FailingCallEndsTheSequenceClosesTheCoderAndUnloads) {
  const CompressCase& c = kCompressCases[0];  // with a resolution
  // Only the length matters, so a null handle and empty callbacks will do. With the resolution it
  // is 7 + 1 + 11 = 19 calls, at positions 0 to 18, and End comes at 19.
  const size_t count = CompressSequence(c, nullptr, {}).size();
  // Both signs are tried because every non-zero result must count as a failure.
  for (int32_t failWith : {1, -1}) {
    for (size_t at = 0; at < count; ++at) {
      SCOPED_TRACE(testing::Message() << "call " << at << " returns " << failWith);
      Reset();
      jp2Fake.failAt = static_cast<int32_t>(at);
      jp2Fake.failWith = failWith;
      Jp2ImageInfo info = InfoOf(c);
      EXPECT_EQ(HBZCompressJP2(kInput, kOutput, &info, kContext), 0);
      void* h = jp2Fake.lastHandle;
      // The failing call is itself recorded, hence the + 1. With at = 7, SetResolution fails:
      // eight calls are expected, then End, and none of the properties that would have followed.
      std::vector<Call> expected = Prefix(CompressSequence(c, h, FromStart()), at + 1);
      if (at > 0) expected.push_back(CompressEnd(h));  // Start failed: no coder to close
      EXPECT_EQ(Recorded(), expected);
      EXPECT_EQ(jp2Fake.liveHandles, 0);
      EXPECT_EQ(Resident(), 0);
    }
  }
  // What End returns does not count.
  Reset();
  jp2Fake.failAt = static_cast<int32_t>(count);
  Jp2ImageInfo info = InfoOf(c);
  EXPECT_EQ(HBZCompressJP2(kInput, kOutput, &info, kContext), 1);
  EXPECT_EQ(jp2Fake.callCount, static_cast<int32_t>(count + 1));
  // A Start that fails after making its coder still has it closed.
  Reset();
  jp2Fake.failAt = 0;
  jp2Fake.failedStartMakesHandle = 1;
  EXPECT_EQ(HBZCompressJP2(kInput, kOutput, &info, kContext), 0);
  ASSERT_EQ(jp2Fake.callCount, 2);
  EXPECT_EQ(Recorded()[1], CompressEnd(jp2Fake.lastHandle));
}

// The level of 250 is out of range on purpose: an accepted call turns it into 100, so finding 250
// afterwards shows that a refused call left the info alone. The control row shows that the shared
// values are good, so each refusal comes from the one thing its row changes.
TEST_F(Jp2Compress, ArgumentChecksLoadNothing) {
  struct Case {
    const char* what;
    void* input;
    void* output;
    bool withInfo;
    Jp2ImageInfo info;
    int32_t result;
  };
  const Case cases[] = {
      {"valid (control)", kInput, kOutput, true, Info(4, 4, 24, 250), 1},
      {"no input", nullptr, kOutput, true, Info(4, 4, 24, 250), 0},
      {"no output", kInput, nullptr, true, Info(4, 4, 24, 250), 0},
      {"no info", kInput, kOutput, false, {}, 0},
      {"32 bits", kInput, kOutput, true, Info(4, 4, 32, 250), 0},
      {"16 bits", kInput, kOutput, true, Info(4, 4, 16, 250), 0},
      {"0 bits", kInput, kOutput, true, Info(4, 4, 0, 250), 0},
      {"-8 bits", kInput, kOutput, true, Info(4, 4, -8, 250), 0},
      {"width 0", kInput, kOutput, true, Info(0, 4, 8, 250), 0},
      {"height 0", kInput, kOutput, true, Info(4, 0, 8, 250), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    const int32_t loadsBefore = jp2Fake.loads;
    Jp2ImageInfo info = c.info;
    EXPECT_EQ(HBZCompressJP2(c.input, c.output, c.withInfo ? &info : nullptr, kContext), c.result);
    if (c.result == 1) {
      EXPECT_EQ(jp2Fake.loads, loadsBefore + 1);
      EXPECT_EQ(info.level, 100);
    } else {
      EXPECT_EQ(jp2Fake.loads, loadsBefore);
      EXPECT_EQ(jp2Fake.callCount, 0);
      EXPECT_EQ(info.level, c.info.level);
    }
  }
}

TEST_F(Jp2GetInfo, CallSequenceAndImageInfo) {
  struct Case {
    // Wider than the info's fields: 0x100000002 is cut to 2, and -4294967289, which is 7 - 2^32,
    // to 7. The bits per pixel are 8 for each component, so 4 give 32.
    intptr_t width, height, components;  // as the decoder reports them
    uint32_t infoWidth, infoHeight;
    int32_t bits;
  };
  const Case cases[] = {
      {640, 480, 3, 640, 480, 24},
      {1, 1, 1, 1, 1, 8},
      // Only the low 32 bits count.
      {intptr_t{0x100000002}, intptr_t{-4294967289}, 4, 2, 7, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.components);
    Reset();
    jp2Fake.decoderProps[10] = c.width;
    jp2Fake.decoderProps[11] = c.height;
    jp2Fake.decoderProps[3] = c.components;
    // Odd starting values show which fields are written: the 9s must be replaced, while the level
    // of 77 must survive.
    Jp2ImageInfo info = Info(9, 9, 9, 77);
    Jp2DecodeHandle h = kUntouched;
    ASSERT_EQ(HBZGetJP2ImageInfo(kInput, &info, kContext, &h), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, jp2Fake.lastHandle);
    // Start found the handle cleared; each property read found its value cleared.
    EXPECT_EQ(Recorded(), OpenSequence(&h, h, FromStart()));
    EXPECT_EQ(info.width, c.infoWidth);
    EXPECT_EQ(info.height, c.infoHeight);
    EXPECT_EQ(info.bitsPerPixel, c.bits);
    EXPECT_EQ(info.level, 77);
    EXPECT_EQ(jp2Fake.liveHandles, 1);
    // Closes this case's decoder; otherwise it would hold the module and be counted as live in the
    // next case.
    EXPECT_EQ(Decode(h), 1);
  }
}

TEST_F(Jp2GetInfo, ResolutionIsCopiedOrZeroed) {
  struct Case {
    bool fails;
    uint32_t vertical, horizontal;  // as the decoder reports them
    // The decoder reports vertical first, so x comes from the second value and y from the first.
    uint32_t x, y;
  };
  const Case cases[] = {
      {false, 11811023, 2834645, 2834645, 11811023},
      {false, 0, 5, 5, 0},
      {true, 11811023, 2834645, 0, 0},  // the fake writes them even so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vertical << ", " << c.horizontal << " fails " << c.fails);
    Reset();
    jp2Fake.vertical = c.vertical;
    jp2Fake.horizontal = c.horizontal;
    if (c.fails) {
      // Start is at position 0 and the three property reads at 1 to 3, so 4 is GetResolution. Its
      // failure does not fail the open; the resolution is just reported as 0.
      jp2Fake.failAt = 4;
      jp2Fake.failWith = -2;
    }
    Jp2ImageInfo info{};
    // Non-zero beforehand, so that a 0 afterwards proves the field was written.
    info.xResolution = info.yResolution = 0xDEAD;
    Jp2DecodeHandle h = Open(info);
    EXPECT_EQ(jp2Fake.callCount, 5);
    EXPECT_EQ(info.xResolution, c.x);
    EXPECT_EQ(info.yResolution, c.y);
    // The record was not cleared, so these calls start at position 5 and the failure ordered for 4
    // cannot strike again.
    EXPECT_EQ(Decode(h), 1);
  }
}

TEST_F(Jp2GetInfo, FailureClosesTheDecoderNullsTheHandleAndUnloads) {
  struct Case {
    int32_t failAt;
    bool startMakesHandle;
  };
  // Position 4 is absent because a failing resolution read still leaves the decoder open.
  const Case cases[] = {{0, false}, {0, true}, {1, false}, {2, false}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "call " << c.failAt << ", failing Start makes a handle " << c.startMakesHandle);
    Reset();
    jp2Fake.decoderProps[10] = jp2Fake.decoderProps[11] = jp2Fake.decoderProps[3] = 1;
    jp2Fake.failAt = c.failAt;
    jp2Fake.failWith = 1 - 2 * c.failAt;  // 1, -1, -3, -5
    jp2Fake.failedStartMakesHandle = c.startMakesHandle;
    Jp2ImageInfo info{};
    Jp2DecodeHandle h = kUntouched;
    EXPECT_EQ(HBZGetJP2ImageInfo(kInput, &info, kContext, &h), 0);
    EXPECT_EQ(h, nullptr);
    void* made = jp2Fake.lastHandle;
    std::vector<Call> expected = Prefix(OpenSequence(&h, made, FromStart()), c.failAt + 1);
    // A decoder is closed if one exists, whichever call failed. When Start fails without making
    // one, the sequence ends with Start.
    if (made) expected.push_back(DecodeEnd(made));
    EXPECT_EQ(Recorded(), expected);
    // Confirms that the fake made a handle exactly where the case meant it to, so the check on End
    // above cannot pass by accident.
    EXPECT_EQ(made != nullptr, c.failAt > 0 || c.startMakesHandle);
    EXPECT_EQ(jp2Fake.liveHandles, 0);
    EXPECT_EQ(Resident(), 0) << "no hold on the module for a decoder that is not open";
  }
}

TEST_F(Jp2GetInfo, ArgumentChecksLoadNothingAndLeaveTheHandle) {
  Jp2ImageInfo info = Info(9, 9, 9, 77);
  Jp2DecodeHandle h = kUntouched;
  EXPECT_EQ(HBZGetJP2ImageInfo(nullptr, &info, kContext, &h), 0);
  EXPECT_EQ(HBZGetJP2ImageInfo(kInput, nullptr, kContext, &h), 0);
  EXPECT_EQ(HBZGetJP2ImageInfo(kInput, &info, kContext, nullptr), 0);
  // The arguments are checked before the handle is cleared. A failure after the module is loaded
  // sets it to null instead.
  EXPECT_EQ(h, kUntouched);
  EXPECT_EQ(info.width, 9u);
  EXPECT_EQ(jp2Fake.loads, 0);
  EXPECT_EQ(jp2Fake.callCount, 0);
}

TEST_F(Jp2Decompress, CallSequenceThenEnd) {
  Jp2ImageInfo info{};
  Jp2DecodeHandle h = Open(info);
  // Drops the five opening calls, so the record starts with the decoding.
  ClearCalls();
  EXPECT_EQ(Decode(h), 1);
  std::vector<Call> expected = DecodeSequence(h);
  expected.push_back(DecodeEnd(h));
  EXPECT_EQ(Recorded(), expected);
}

TEST_F(Jp2Decompress, FailureStillClosesTheDecoder) {
  const size_t count = DecodeSequence(nullptr).size();
  for (size_t at = 0; at <= count; ++at) {  // at == count: End, whose result does not count
    SCOPED_TRACE(testing::Message() << "call " << at);
    Reset();
    Jp2ImageInfo info{};
    Jp2DecodeHandle h = Open(info);
    ClearCalls();
    // Set only after opening and clearing, so that position 0 is the first decoding call and not
    // Start.
    jp2Fake.failAt = static_cast<int32_t>(at);
    jp2Fake.failWith = at % 2 ? 9 : -9;
    EXPECT_EQ(Decode(h), at == count ? 1 : 0);
    // There are 3 calls before End. With at = 0 only the first is kept; at = 2 and at = 3 both
    // keep all three, since in the last case it is End that returns the error.
    std::vector<Call> expected = Prefix(DecodeSequence(h), std::min(at + 1, count));
    expected.push_back(DecodeEnd(h));
    EXPECT_EQ(Recorded(), expected);
    EXPECT_EQ(jp2Fake.liveHandles, 0);
    EXPECT_EQ(Resident(), 0);
  }
}

TEST_F(Jp2Decompress, ArgumentChecksRefuseAndLeaveTheDecoderOpen) {
  Jp2ImageInfo info{};
  Jp2DecodeHandle h = Open(info);
  ClearCalls();
  EXPECT_EQ(HBZDecompressJP2(nullptr, kOutput, kThird, kContext, h), 0);
  EXPECT_EQ(HBZDecompressJP2(kFirst, nullptr, kThird, kContext, h), 0);
  EXPECT_EQ(HBZDecompressJP2(kFirst, kOutput, nullptr, kContext, h), 0);
  EXPECT_EQ(HBZDecompressJP2(kFirst, kOutput, kThird, kContext, nullptr), 0);
  EXPECT_EQ(jp2Fake.callCount, 0);
  EXPECT_EQ(jp2Fake.liveHandles, 1);
  EXPECT_EQ(Resident(), 1);
  // The same handle still decodes after four refusals, and this call also closes it for TearDown.
  EXPECT_EQ(HBZDecompressJP2(kFirst, kOutput, kThird, nullptr, h), 1) << "a null context is fine";
}

TEST_F(Jp2Decompress, ModuleStaysLoadedWhileADecoderIsOpen) {
#if defined(_WIN32)
  const std::wstring module = (std::filesystem::path(QUARN_JP2_STAGE_DIR) / "lwf_jp2.dll").wstring();
  const auto loaded = [&] { return GetModuleHandleW(module.c_str()) != nullptr; };
#else
  const std::string module = std::string(QUARN_JP2_STAGE_DIR) + "/liblwf_jp2.so";
  const auto loaded = [&] {
    // RTLD_NOLOAD finds the module only if it is already loaded, but a hit adds a reference.
    // Without the dlclose, the probe itself would keep the module loaded and the last check would
    // fail.
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib) dlclose(lib);
    return lib != nullptr;
  };
#endif
  Jp2ImageInfo info{};
  Jp2DecodeHandle a = Open(info);
  EXPECT_EQ(Resident(), 1);
  EXPECT_TRUE(loaded());
  // Opened while a is still open, so the module must outlive the closing of either one alone.
  Jp2DecodeHandle b = Open(info);
  ASSERT_NE(a, b);
  EXPECT_EQ(jp2Fake.loads, 1) << "loaded once, kept since";

  EXPECT_EQ(Decode(a), 1);
  EXPECT_EQ(Resident(), 1) << "b still holds it";
  EXPECT_TRUE(loaded());
  EXPECT_EQ(Decode(b), 1);
  EXPECT_EQ(Resident(), 0);
  EXPECT_FALSE(loaded());
  EXPECT_EQ(jp2Fake.loads, 1);
}

TEST_F(Jp2Bridge, MissingFunctionFailsOnlyTheCallsThatNeedItBeforeCallingAnything) {
  // Separate bits, because one function can be needed by more than one operation. Opening needs
  // End since it has to close the decoder when a later call fails.
  enum { kCompress = 1, kOpen = 2, kDecode = 4 };
  const struct {
    const char* function;
    int neededBy;
  } cases[] = {
      {"JP2_Compress_Start", kCompress},         {"JP2_Compress_SetProp", kCompress},
      {"JP2_Compress_SetResolution", kCompress}, {"JP2_Compress_Image", kCompress},
      {"JP2_Compress_End", kCompress},           {"JP2_Decompress_Start", kOpen},
      {"JP2_Decompress_GetProp", kOpen},         {"JP2_Decompress_GetResolution", kOpen},
      {"JP2_Decompress_End", kOpen | kDecode},   {"JP2_Decompress_SetProp", kDecode},
      {"JP2_Decompress_Image", kDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    Reset();
    SetLacking(c.function);
    // Support depends only on the module loading, so a missing function does not change the
    // answer.
    EXPECT_EQ(CanSupportJP2IO(), 1);

    Jp2ImageInfo info = Info(8, 8, 24, 250);
    int32_t loadsBefore = jp2Fake.loads;
    const bool compresses = !(c.neededBy & kCompress);
    EXPECT_EQ(HBZCompressJP2(kInput, kOutput, &info, kContext), compresses ? 1 : 0);
    // The module is loaded even when the compression then fails, because its names can only be
    // looked up once it is there.
    EXPECT_EQ(jp2Fake.loads, loadsBefore + 1);
    if (!compresses) {
      EXPECT_EQ(jp2Fake.callCount, 0);
      EXPECT_EQ(info.level, 250) << "not even the level is touched";
    }
    EXPECT_EQ(Resident(), 0);

    ClearCalls();
    loadsBefore = jp2Fake.loads;
    jp2Fake.decoderProps[10] = jp2Fake.decoderProps[11] = jp2Fake.decoderProps[3] = 1;
    Jp2DecodeHandle h = kUntouched;
    const bool opens = !(c.neededBy & kOpen);
    EXPECT_EQ(HBZGetJP2ImageInfo(kInput, &info, kContext, &h), opens ? 1 : 0);
    EXPECT_EQ(jp2Fake.loads, loadsBefore + 1);
    if (!opens) {
      EXPECT_EQ(jp2Fake.callCount, 0);
      EXPECT_EQ(h, nullptr) << "cleared once the module is loaded";
      EXPECT_EQ(Resident(), 0);
      // No decoder was opened, so there is nothing to decode or close.
      continue;
    }
    ClearCalls();
    const bool decodes = !(c.neededBy & kDecode);
    EXPECT_EQ(Decode(h), decodes ? 1 : 0);
    if (!decodes) {
      // Still open, and still holding the module: it can be decoded later.
      EXPECT_EQ(jp2Fake.callCount, 0);
      EXPECT_EQ(jp2Fake.liveHandles, 1);
      EXPECT_EQ(Resident(), 1);
      // The same handle works once the function is back, so decoding looks its functions up at
      // each call and does not depend on what was found when the decoder was opened.
      SetLacking(nullptr);
      EXPECT_EQ(Decode(h), 1);
    }
    EXPECT_EQ(jp2Fake.liveHandles, 0);
    EXPECT_EQ(Resident(), 0);
  }
}

}  // namespace
