// The face work flags word: each change touches only the bits it names.
#include <gtest/gtest.h>

#include "common/face_services.h"

namespace kvz {
namespace {

TEST(FaceWorkFlags, EachChangeTouchesOnlyItsBits) {
  FaceWorkFlags flags;
  flags.Set(kFaceWorkDetect);
  flags.Set(kFaceWorkExposure);
  flags.Set(kFaceWorkExposure);  // already set: the word stays as it is
  EXPECT_EQ(kFaceWorkDetect | kFaceWorkExposure, flags.Read());
  flags.Clear(kFaceWorkDetect);
  EXPECT_EQ(kFaceWorkExposure, flags.Read());
  flags.Clear(kFaceWorkExposure);
  EXPECT_EQ(0, flags.Read());
  flags.Set(kFaceWorkDetect | kFaceWorkExposure);
  flags.ClearAll();
  EXPECT_EQ(0, flags.Read());
}

}  // namespace
}  // namespace kvz
