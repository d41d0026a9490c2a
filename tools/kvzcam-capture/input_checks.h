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

// The --stream-to folder, claimed for this run before boot: a second run told the same folder is
// refused while this one holds it, so two runs never write into one recording. A missing folder
// is made for the claim; unless a stream starts in it, it is removed again when the run ends, so a
// refused command leaves none behind.
class StreamFolder {
 public:
  StreamFolder() = default;
  StreamFolder(const StreamFolder&) = delete;
  StreamFolder& operator=(const StreamFolder&) = delete;
  ~StreamFolder();

  // Claims the folder and checks that it takes the frames: it holds no frames of an earlier run
  // (which this run would overwrite in part and mix with its own), is not the --mjpeg-from folder,
  // and takes a file.
  bool Claim(const std::string& folder, const std::string& mjpegFrom, std::string* error);
  // A stream started: the folders made for it stay.
  void Keep() { made_.clear(); }

 private:
  int held_ = -1;
  std::vector<std::string> made_;  // the folders made for the claim, deepest first
};

}  // namespace kvz::capture
