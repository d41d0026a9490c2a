// The selectors the driver names are the USB Video Class's own: each against the class
// definitions of the bus stand-in's uvc.h, written from the UVC tables independently.
#include <gtest/gtest.h>

#include "common/uvc_codes.h"
#include "uvc.h"

namespace kvz {
namespace {

TEST(UvcCodes, SelectorsAreTheClassDefinitions) {
  const struct {
    const char* name;
    USHORT ours;
    int uvc;
  } codes[] = {
      {"AE mode", kCtAutoExposureMode, CT_AE_MODE_CONTROL},
      {"AE priority", kCtAutoExposurePriority, CT_AE_PRIORITY_CONTROL},
      {"exposure time", kCtExposureTime, CT_EXPOSURE_TIME_ABSOLUTE_CONTROL},
      {"privacy", kCtPrivacy, CT_PRIVACY_CONTROL},
      {"backlight", kPuBacklight, PU_BACKLIGHT_COMPENSATION_CONTROL},
      {"brightness", kPuBrightness, PU_BRIGHTNESS_CONTROL},
      {"contrast", kPuContrast, PU_CONTRAST_CONTROL},
      {"gain", kPuGain, PU_GAIN_CONTROL},
      {"power line", kPuPowerLine, PU_POWER_LINE_FREQUENCY_CONTROL},
      {"hue", kPuHue, PU_HUE_CONTROL},
      {"saturation", kPuSaturation, PU_SATURATION_CONTROL},
      {"sharpness", kPuSharpness, PU_SHARPNESS_CONTROL},
      {"gamma", kPuGamma, PU_GAMMA_CONTROL},
      {"white balance", kPuWhiteBalanceTemperature, PU_WHITE_BALANCE_TEMPERATURE_CONTROL},
      {"white balance auto", kPuWhiteBalanceAuto, PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL},
      {"probe", kVsProbeControl, VS_PROBE_CONTROL},
      {"commit", kVsCommitControl, VS_COMMIT_CONTROL},
      {"still probe", kVsStillProbeControl, VS_STILL_PROBE_CONTROL},
      {"still commit", kVsStillCommitControl, VS_STILL_COMMIT_CONTROL},
      {"still trigger", kVsStillImageTriggerControl, VS_STILL_IMAGE_TRIGGER_CONTROL},
  };
  for (const auto& c : codes) EXPECT_EQ(c.uvc, c.ours) << c.name;
}

}  // namespace
}  // namespace kvz
