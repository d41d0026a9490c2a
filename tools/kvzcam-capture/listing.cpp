#include "listing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "camera_controls.h"
#include "ksmedia.h"
#include "pin_session.h"
#include "tool_machine.h"

namespace kvz::capture {

using ksclient::KsFilterClient;

namespace {

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

std::string PinLabel(KsFilterClient& filter, ULONG pin) {
  GUID category{};
  filter.PinCategory(pin, &category);
  if (category == PINNAME_VIDEO_CAPTURE) return "capture";
  if (category == PINNAME_VIDEO_STILL) return "still";
  return "bridge";
}

std::string IntervalText(int64_t interval) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.3fs (%.3f fps)", interval / 1e7,
                interval ? double(kHundredNsPerSecond) / double(interval) : 0.0);
  return text;
}

// The camera's sizes of the formats the driver delivers that the capture pin does not offer, each
// with the reason: on Windows 10 build 10587 and later the driver offers frames taller than 720
// lines as MJPG only.
std::string SizesNotOffered(const std::vector<CameraFormat>& cameraFormats, const std::vector<VideoRange>& offered,
                            const kernel::SystemVersion& version) {
  std::string lines;
  for (const CameraFormat& f : cameraFormats) {
    if (!f.skipped.empty() || (f.name != "YUY2" && f.name != "MJPG")) continue;
    const uint32_t subtype = SubtypeByName(f.name);
    for (const auto& [width, height] : f.sizes) {
      bool found = false;
      for (const VideoRange& r : offered) found |= r.subtype == subtype && r.width == width && std::abs(r.height) == height;
      if (found) continue;
      lines += "\t'" + f.name + "' " + std::to_string(width) + "x" + std::to_string(height) + " (";
      bool asMjpeg = false;  // the camera offers the size as MJPG, which the driver delivers
      for (const CameraFormat& m : cameraFormats)
        if (m.name == "MJPG" && m.skipped.empty())
          asMjpeg |= std::find(m.sizes.begin(), m.sizes.end(), std::make_pair(width, height)) != m.sizes.end();
      if (f.name == "YUY2" && height > 720 && !DriverTurnsPicture(version))
        lines += asMjpeg ? "taller than 720 lines: on Windows 10 build 10587 and later the driver offers it as MJPG "
                           "only)\n"
                         : "taller than 720 lines: on Windows 10 build 10587 and later the driver does not offer it)\n";
      else
        lines += "not offered by the driver)\n";
    }
  }
  return lines.empty() ? lines : "Camera sizes not offered:\n" + lines;
}

}  // namespace

void ListDevices(const CameraRig& rig, const std::string& camera) {
  for (const auto& link : ksclient::EnumerateInterfaces(KSCATEGORY_CAPTURE))
    std::printf("%s (simulated camera '%s'):\n\t%s\n\n", rig.Camera().Profile().name.c_str(), camera.c_str(),
                Utf8(link).c_str());
}

// Whether the camera's frame behind a range lists a continuous interval range (YUY2 and RGB24 come
// from the camera's YUY2 format).
bool Continuous(const std::vector<CameraFormat>& cameraFormats, const VideoRange& r) {
  const std::string source = r.subtype == SubtypeByName("MJPG") ? "MJPG" : "YUY2";
  for (const CameraFormat& f : cameraFormats)
    if (f.name == source && f.skipped.empty())
      for (const auto& [width, height] : f.continuousSizes)
        if (width == r.width && height == std::abs(r.height)) return true;
  return false;
}

// Each pin's formats as v4l2-ctl lists them: the format, its sizes, and every discrete interval
// with its rate (a range the pin lists no intervals for shows its ends).
void ListFormats(KsFilterClient& filter, const std::vector<CameraFormat>& cameraFormats,
                 const kernel::SystemVersion& version) {
  ULONG count = 0;
  filter.PinCount(&count);
  const PinIds pins = FindPins(filter);
  std::vector<VideoRange> captureRanges;
  for (ULONG pin = 0; pin < count; ++pin) {
    std::vector<Bytes> raw;
    if (!NT_SUCCESS(filter.PinDataRanges(pin, &raw)) || raw.empty()) continue;
    std::printf("Pin %u (%s):\n", pin, PinLabel(filter, pin).c_str());
    std::vector<VideoRange> ranges;
    for (const VideoRange& r : ParseVideoRanges(raw))
      if (!r.videoInfo2) ranges.push_back(r);
    if (static_cast<int>(pin) == pins.capture) captureRanges = ranges;
    std::vector<std::string> names;  // in the order the pin first lists them
    for (const VideoRange& r : ranges)
      if (std::find(names.begin(), names.end(), FormatName(r.subtypeGuid)) == names.end())
        names.push_back(FormatName(r.subtypeGuid));
    for (size_t n = 0; n < names.size(); ++n) {
      std::printf("\t[%zu]: '%s'\n", n, names[n].c_str());
      for (const VideoRange& r : ranges) {
        if (FormatName(r.subtypeGuid) != names[n]) continue;
        std::printf("\t\tSize: Discrete %dx%d\n", r.width, std::abs(r.height));
        // A still is one picture on a trigger: its range's frame interval means nothing.
        if (static_cast<int>(pin) == pins.still) continue;
        if (static_cast<int>(pin) == pins.capture && Continuous(cameraFormats, r)) {
          std::printf("\t\t\tInterval: Continuous %s - %s\n", IntervalText(r.minInterval).c_str(),
                      IntervalText(r.maxInterval).c_str());
          continue;
        }
        const std::vector<int64_t> listed = ListedIntervals(filter, static_cast<int>(pin), r);
        for (int64_t interval : listed) std::printf("\t\t\tInterval: Discrete %s\n", IntervalText(interval).c_str());
        if (listed.empty())
          std::printf("\t\t\tInterval: Stepwise %s - %s\n", IntervalText(r.minInterval).c_str(),
                      IntervalText(r.maxInterval).c_str());
      }
    }
  }
  std::printf("%s%s", SizesNotOffered(cameraFormats, captureRanges, version).c_str(),
              SkippedFormatsNote(cameraFormats).c_str());
}

void ListControls(KsFilterClient& filter) {
  for (const ControlName& c : KnownControls()) {
    ControlInfo info;
    if (!NT_SUCCESS(QueryControl(filter, c, &info))) continue;
    if (info.hasRange)
      std::printf("%31s (int)    : min=%d max=%d step=%d default=%d value=%d", c.name, info.minimum, info.maximum,
                  info.step, info.defaultValue, info.value);
    else
      std::printf("%31s (int)    : value=%d", c.name, info.value);
    // Where a value set would not reach the next run, the listing says so.
    if (c.leftToCamera && c.autoMode)
      std::printf("  (manual, %d, not kept between runs: the camera's own at each start)", c.autoOff);
    else if (c.leftToCamera)
      std::printf("  (not kept between runs: the camera's own at each start)");
    std::printf("\n");
  }
}

}  // namespace kvz::capture
