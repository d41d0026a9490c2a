// The files and folders of the command line, checked before boot: the --mjpeg-from images and the
// --stream-to folder.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera_formats.h"
#include "capture_options.h"

namespace kvz::capture {

// The size of the MJPG stream the command asks for, as the camera's descriptor lists it (the
// driver offers its MJPEG sizes in that order); nothing when the camera offers no such size.
std::optional<std::pair<int, int>> MjpegStreamSize(const CaptureOptions& o, const std::vector<CameraFormat>& formats);
bool CheckJpegFolder(const std::string& folder, std::optional<std::pair<int, int>> size, std::string* error);
bool CheckStreamFolder(const std::string& folder, const std::string& mjpegFrom, std::string* error);

}  // namespace kvz::capture
