// The JPEG 2000 functions with no codec module to be found: every one
// returns 0 and leaves what it was given as it was.
#include <quarn/jp2.h>

#include "staged.h"

#include <gtest/gtest.h>
#include <kiv/library.h>

#include <cstring>

namespace {

TEST(Jp2NoModule, EveryFunctionReturnsZeroAndLeavesItsArguments) {
  // The staged copies of the libraries, where no module is to be found.
  quarn::jp2_test::ExpectStagedLibraries();
  KivLibrary probe(L"lwf_jp2", true);
  ASSERT_FALSE(probe.Load()) << "a module was found: "
                             << KivPlatform::ToNarrow(probe.GetPath().view());

  EXPECT_EQ(CanSupportJP2IO(), 0);

  char input, output, context, first, third;
  Jp2ImageInfo info{640, 480, 24, 11811023, 11811023, 250};
  const Jp2ImageInfo before = info;
  EXPECT_EQ(HBZCompressJP2(&input, &output, &info, &context), 0);
  EXPECT_EQ(info.level, 250) << "the level is only clamped once the module is there";

  void* const untouched = &third;
  Jp2DecodeHandle handle = untouched;
  EXPECT_EQ(HBZGetJP2ImageInfo(&input, &info, &context, &handle), 0);
  EXPECT_EQ(handle, untouched);
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);

  EXPECT_EQ(HBZDecompressJP2(&first, &output, &third, &context, untouched), 0);
}

}  // namespace
