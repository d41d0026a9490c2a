// The still stream's conversion on its own, with a stand-in for the pin's post-processing that
// checks the room it is given and leaves the offered picture: the still buffer holds the larger
// of the camera's and the offered picture and the RGB24 one, a still whose effects fail is
// delivered only at the camera's size, and a still of another length is given back.
#include "postproc/convert/still_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kvz/kernel_testing.h"
#include "postproc/base/frame_format.h"
#include "postproc/convert/yuy2_to_rgb24.h"
#include "postproc/processor/frame_processor_pins.h"
#include "simcam/mjpeg_encoder.h"
#include "support/effect_harness.h"

namespace kvz {
namespace {

// The still's effects: take the camera's picture from the start of the buffer and leave the
// offered one there, writing all of it (a scaled still's picture is the effects' own).
class FakeStillEffects final : public PinProcessing {
 public:
  NTSTATUS EnsureWorkBuffers(ULONG) override { return STATUS_SUCCESS; }
  VOID ReadFrameSettings(FrameSettings* settings) override { *settings = {}; }
  PictureUse PictureUseOf(const FrameSettings&) override { return PictureUse{false, true}; }
  PUCHAR ProcessFrame(PUCHAR frame, LONG, LONG, const FrameSettings&) override { return frame; }
  VOID SubmitFrame(const UCHAR*, ULONG, LONG, LONG, LONG, LONGLONG) override {}
  NTSTATUS SetFormats(ULONG, LONG, LONG, LONG, LONG) override { return STATUS_SUCCESS; }
  NTSTATUS RunStillEffects(PUCHAR frame, ULONG frameBytes, ULONG subtype, LONG sw, LONG sh, LONG w, LONG h) override {
    ++runs;
    const size_t camera = static_cast<size_t>(sw) * sh * 2, offered = static_cast<size_t>(w) * h * 2;
    EXPECT_GE(frameBytes, camera);
    EXPECT_GE(frameBytes, offered);
    EXPECT_EQ(expectedSubtype, subtype);
    EXPECT_TRUE(std::equal(cameraPicture.begin(), cameraPicture.end(), frame)) << "the camera's still is not there";
    if (NT_SUCCESS(status)) std::copy(effectsPicture.begin(), effectsPicture.end(), frame);
    return status;
  }
  VOID StartFlickerHold() override {}
  bool IsFlickerRedetectRequested() override { return false; }
  VOID ResetFlicker() override {}

  NTSTATUS status = STATUS_SUCCESS;
  ULONG expectedSubtype = 0;
  std::vector<uint8_t> cameraPicture, effectsPicture;
  int runs = 0;
};

// Rows in order on one converter, each still twice: the buffer is kept for a still of the same
// formats and replaced when they change, smaller or larger. A short buffer is written past its
// end: the pool's guard stops the test when it is freed.
TEST(StillConverter, BufferHoldsBothPicturesAndAFailedEffectDeliversOnlyTheCamerasSize) {
  const struct {
    const char* name;
    ULONG sw, sh, w, h;
    ULONG subtype;
    NTSTATUS effects;
    bool delivered;
    ULONG room;  // the still buffer's bytes
  } cases[] = {
      {"same size", 64, 48, 64, 48, kSubtypeYuy2, STATUS_SUCCESS, true, 6144},
      {"same size, effects fail: the camera's picture", 64, 48, 64, 48, kSubtypeYuy2, STATUS_UNSUCCESSFUL, true, 6144},
      {"same size, RGB24", 64, 48, 64, 48, kSubtypeRgb24, STATUS_SUCCESS, true, 6144 + 9216},
      {"scaled down", 64, 48, 32, 24, kSubtypeYuy2, STATUS_SUCCESS, true, 6144},
      {"scaled down, RGB24", 64, 48, 32, 24, kSubtypeRgb24, STATUS_SUCCESS, true, 6144 + 2304},
      {"scaled up, RGB24", 32, 24, 64, 48, kSubtypeRgb24, STATUS_SUCCESS, true, 6144 + 9216},
      {"scaled up", 32, 24, 64, 48, kSubtypeYuy2, STATUS_SUCCESS, true, 6144},
      {"width differs, effects fail", 64, 48, 32, 48, kSubtypeYuy2, STATUS_UNSUCCESSFUL, false, 6144},
      {"height differs, effects fail", 64, 48, 64, 24, kSubtypeYuy2, STATUS_UNSUCCESSFUL, false, 6144},
      {"height differs, RGB24, effects fail", 64, 48, 64, 24, kSubtypeRgb24, STATUS_UNSUCCESSFUL, false,
       6144 + 4608},
  };
  const auto before = kernel::PoolStatsForTag(StillConverter::kTagStill);
  FakeStillEffects effects;
  StillConverter converter(&effects);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    converter.SetFormats({kSubtypeYuy2, c.sw, c.sh, c.subtype, c.w, c.h, false});
    effects.status = c.effects;
    effects.expectedSubtype = c.subtype;
    effects.cameraPicture = test::PatternBytes(static_cast<size_t>(c.sw) * c.sh * 2, c.sw + c.h);
    effects.effectsPicture = test::PatternBytes(static_cast<size_t>(c.w) * c.h * 2, c.w * 3 + c.sh);
    const ULONG length = static_cast<ULONG>(effects.cameraPicture.size());
    effects.runs = 0;
    EXPECT_EQ(nullptr, converter.Convert(effects.cameraPicture.data(), length - 2));
    EXPECT_EQ(0, effects.runs) << "a still of another length reaches no effect";

    const std::vector<uint8_t>& yuy2 = NT_SUCCESS(c.effects) ? effects.effectsPicture : effects.cameraPicture;
    std::vector<uint8_t> expected = yuy2;
    if (c.subtype == kSubtypeRgb24) {
      expected.assign(static_cast<size_t>(c.w) * c.h * 3, 0);
      ConvertYuy2ToRgb24(yuy2.data(), expected.data(), c.w, c.h);
    }
    for (int still = 0; still < 2; ++still) {
      const UCHAR* out = converter.Convert(effects.cameraPicture.data(), length);
      EXPECT_EQ(1 + still, effects.runs);
      ASSERT_EQ(c.delivered, out != nullptr) << "still " << still;
      if (out) {
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out)) << "still " << still;
      }
      const auto now = kernel::PoolStatsForTag(StillConverter::kTagStill);
      EXPECT_EQ(before.liveBlocks + 1, now.liveBlocks);
      EXPECT_EQ(before.liveBytes + c.room, now.liveBytes);
    }
  }
  converter.Release();
  EXPECT_EQ(before.liveBlocks, kernel::PoolStatsForTag(StillConverter::kTagStill).liveBlocks);
  // Released, a still allocates afresh.
  effects.status = STATUS_SUCCESS;
  effects.runs = 0;
  EXPECT_NE(nullptr, converter.Convert(effects.cameraPicture.data(), static_cast<ULONG>(effects.cameraPicture.size())));
  EXPECT_EQ(1, effects.runs);
  EXPECT_EQ(before.liveBlocks + 1, kernel::PoolStatsForTag(StillConverter::kTagStill).liveBlocks);
  converter.Release();
}

// An MJPEG still is decoded to YUY2 at the camera's size (into whole 16 x 8 blocks) before its
// effects; one that does not decode to that size reaches none. Dark above, light below: the
// bottom-up RGB24 starts light and ends dark.
TEST(StillConverter, MjpegStillIsDecodedBeforeItsEffects) {
  const struct {
    ULONG pw, ph, sw, sh;  // the picture encoded, the camera still's size
    bool jpeg;
    ULONG room;  // the still buffer's bytes, 0: dropped
  } cases[] = {{16, 16, 16, 16, true, 512 + 768}, {24, 12, 24, 12, true, 1024 + 864},
               {16, 16, 32, 16, true, 0}, {16, 16, 16, 16, false, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> picture(static_cast<size_t>(c.pw) * c.ph * 2);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = i % 2 ? 128 : (i < picture.size() / 2 ? 40 : 200);
    const std::vector<uint8_t> still = c.jpeg ? simcam::EncodeYuy2AsJpeg(picture, c.pw, c.ph, 90, false) : picture;
    FakeStillEffects effects;
    effects.expectedSubtype = kSubtypeRgb24;
    StillConverter converter(&effects);
    converter.SetFormats({kSubtypeMjpg, c.sw, c.sh, kSubtypeRgb24, c.sw, c.sh, false});
    const auto before = kernel::PoolStatsForTag(StillConverter::kTagStill);
    const UCHAR* out = converter.Convert(still.data(), static_cast<ULONG>(still.size()));
    EXPECT_EQ(c.room ? 1 : 0, effects.runs) << c.pw << "x" << c.sh;
    ASSERT_EQ(c.room != 0, out != nullptr) << c.pw << "x" << c.sh;
    if (out) {
      EXPECT_NEAR(214, out[0], 6);
      EXPECT_NEAR(28, out[(c.sh - 1) * c.sw * 3], 6);
      EXPECT_EQ(before.liveBytes + c.room, kernel::PoolStatsForTag(StillConverter::kTagStill).liveBytes);
    }
    converter.Release();
  }
}

// A still buffer past 4 GiB (a format file may add any size) is not allocated: the still is
// dropped, the effects never run.
TEST(StillConverter, StillPastFourGigabytesIsDropped) {
  FakeStillEffects effects;
  StillConverter converter(&effects);
  // 40960 x 32768 YUY2 and 32768 x 16384 RGB24 need exactly 4 GiB.
  converter.SetFormats({kSubtypeYuy2, 40960, 32768, kSubtypeRgb24, 32768, 16384, false});
  const UCHAR frame[16] = {};
  EXPECT_EQ(nullptr, converter.Convert(frame, 40960u * 32768u * 2u));
  EXPECT_EQ(0, effects.runs);
  converter.Release();
}

}  // namespace
}  // namespace kvz
