#include "summary.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "kvz/kernel_testing.h"
#include "run_control.h"
#include "video_formats.h"

namespace kvz::capture {

void PrintSummary(const CaptureOptions& o, const StreamTally& t) {
  const double seconds = double(t.span) / kHundredNsPerSecond;
  const std::string still = t.stillSlots ? " (and " + std::to_string(t.stillSlots) + " frame" +
                                               (t.stillSlots > 1 ? "s'" : "'s") + " time given to the still image)"
                                         : "";
  std::printf("Summary: %s%u frames, %" PRId64 " dropped%s, %.2f fps measured, %" PRIu64 " bytes\n",
              StopSignal() ? "stopped after " : "", t.frames, t.dropped, still.c_str(),
              t.frames > 1 && seconds > 0 ? (t.frames - 1) / seconds : 0.0, t.bytes);
  if (!o.streamTo.empty() && t.frames && !t.writeFailed)
    std::printf("Frames written to %s%s\n", o.streamTo.c_str(), t.stillNotWritten ? "; the still image was not" : "");
}

// The face-exposure windows the camera received (vendor unit, selector 27), as the driver sent
// them while its face detection followed the scene's face.
void PrintFaceWindows(simcam::SimCamera& camera) {
  unsigned sent = 0, cleared = 0;
  std::vector<uint8_t> last;
  for (const simcam::LoggedRequest& r : camera.Log()) {
    if (r.kind != simcam::RequestKind::kControl || r.setup.bRequest != 0x01 || r.setup.wValue != 0x1B00 ||
        r.data.size() != 15)
      continue;
    const std::vector<uint8_t> place(r.data.begin() + 7, r.data.end());
    if (r.data[0] == 0) ++cleared;
    else ++sent;
    if (place == last) continue;  // the same place again
    last = place;
    if (r.data[0] == 0)
      std::printf("face window at %.1f s: off\n", static_cast<double>(r.time) / 1e7);
    else
      std::printf("face window at %.1f s: x %d y %d, %d x %d\n", static_cast<double>(r.time) / 1e7,
                  place[0] << 8 | place[1], place[2] << 8 | place[3], place[4] << 8 | place[5], place[6] << 8 | place[7]);
  }
  std::printf("Face windows: %u sent, %u switched off\n", sent, cleared);
}

}  // namespace kvz::capture
