// What the command asks of the camera (control sets and gets, the stream's format, rate and still),
// resolved and checked whole before anything is set, so that a command that fails changes nothing.
#pragma once

#include <optional>
#include <vector>

#include "camera_controls.h"
#include "camera_formats.h"
#include "capture_options.h"
#include "video_formats.h"

namespace kvz::capture {

struct ControlValue {
  const ControlName* control;
  int32_t value;
};
struct StreamPlan {
  VideoRange range;
  std::optional<int64_t> interval;
  std::optional<VideoRange> still;  // the still pin's range, for --still
  int captureId = -1;
  int stillId = -1;
};
struct CommandPlan {
  std::vector<ControlValue> sets;
  std::optional<StreamPlan> stream;
};

// Every control name and value of the command (sets and gets), each checked as the camera
// describes it.
int ResolveControls(ksclient::KsFilterClient& filter, const CaptureOptions& o, CommandPlan* plan);
// The capture pin's range, the frame interval and the still pin's range the command asks for.
int ResolveStream(ksclient::KsFilterClient& filter, const CaptureOptions& o,
                  const std::vector<CameraFormat>& cameraFormats, StreamPlan* plan);
// With `sayWhatIsNotKept`, each value set that holds for this run only says so.
int SetControls(ksclient::KsFilterClient& filter, const CommandPlan& plan, bool sayWhatIsNotKept = false);
int GetControls(ksclient::KsFilterClient& filter, const CaptureOptions& o);
// Whether the command line turns the picture (--rotate, or the rotate control).
bool AsksForRotation(const CaptureOptions& o);

}  // namespace kvz::capture
