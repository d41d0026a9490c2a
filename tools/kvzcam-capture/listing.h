// The listings: devices, each pin's formats with sizes and rates, and the controls, as v4l2-ctl
// prints them.
#pragma once

#include <string>
#include <vector>

#include "camera_formats.h"
#include "camera_rig.h"
#include "tool_machine.h"
#include "video_formats.h"

namespace kvz::capture {

void ListDevices(const CameraRig& rig, const std::string& camera);
void ListFormats(ksclient::KsFilterClient& filter, const std::vector<CameraFormat>& cameraFormats,
                 const kernel::SystemVersion& version);
void ListControls(ksclient::KsFilterClient& filter);
// Whether the camera's frame behind a range lists a continuous interval range.
bool Continuous(const std::vector<CameraFormat>& cameraFormats, const VideoRange& r);

}  // namespace kvz::capture
