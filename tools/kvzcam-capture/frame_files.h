// Delivered frames as files a person can open: PNG for YUY2 and RGB24 frames, the JPEG stream as
// delivered for MJPG, or the raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_options.h"
#include "video_formats.h"

namespace kvz::capture {

// 8-bit RGB, top row first, from packed YUY2 (BT.601, studio range).
std::vector<uint8_t> Yuy2ToRgb(const uint8_t* yuy2, int width, int height);
// 8-bit RGB, top row first, from bottom-up BGR24.
std::vector<uint8_t> BottomUpBgrToRgb(const uint8_t* bgr, int width, int height);

bool WritePng(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height, std::string* error);
bool WriteBytes(const std::string& path, const uint8_t* data, size_t size, std::string* error);

// The frames of a stream as files in the --stream-to folder (none without one).
class FrameSink {
 public:
  FrameSink(const CaptureOptions& o) : dir_(o.streamTo), raw_(o.raw) {}
  // Writes one frame or still (`stem` is its name without extension) as the command asks.
  bool Write(const std::string& stem, const VideoFormat& f, const Bytes& data, std::string* error) const;

 private:
  std::string dir_;
  bool raw_;
};

}  // namespace kvz::capture
