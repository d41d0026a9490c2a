// The stream: the capture pin run for the frames asked, each written to its file, and the still.
#pragma once

#include "command_plan.h"
#include "input_checks.h"
#include "simcam/sim_camera.h"

namespace kvz::capture {

int Stream(ksclient::KsFilterClient& filter, const CaptureOptions& o, const CommandPlan& plan,
           const simcam::SimCamera& camera, StreamFolder& folder);

}  // namespace kvz::capture
