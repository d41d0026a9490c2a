// A frame through the processor under a snapshot of its device's settings read now, as the
// converter hands it one.
#pragma once
#include "postproc/processor/frame_processor.h"

namespace kvz {

inline UCHAR* ProcessWithSettingsNow(FrameProcessor& processor, FrameDevice* device, UCHAR* frame, LONG width,
                                     LONG height) {
  FrameSettings settings{};
  device->ReadFrameSettings(&settings);
  return processor.ProcessFrame(device, frame, width, height, settings);
}

}  // namespace kvz
