// What the run says once the stream has stopped: the summary line, where the frames went, and the
// face-exposure windows the driver sent.
#pragma once

#include <cstdint>

#include "capture_options.h"
#include "simcam/sim_camera.h"

namespace kvz::capture {

struct StreamTally {
  uint32_t frames = 0;
  int64_t dropped = 0;
  int64_t span = 0;  // 100-ns units from the first frame to the last
  uint64_t bytes = 0;
  bool writeFailed = false;
  bool stillNotWritten = false;  // the still image came but its file could not be written
  int64_t stillSlots = 0;         // frames of the stream the camera gave to the still image (not in `dropped`)
};

void PrintSummary(const CaptureOptions& o, const StreamTally& t);
void PrintFaceWindows(simcam::SimCamera& camera);

}  // namespace kvz::capture
