// A recorded camera: the JPEG files of a folder, which the simulated camera sends in name order
// (and then again from the first) as its MJPEG frames in place of its own test picture. Each image
// is read when its frame is due, the next one read ahead meanwhile, so the memory a replay takes
// does not grow with the recording's length.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvz::simcam {

class RecordedFrames {
 public:
  // `leadIn` frames of the first image come before the replay proper (a host that drops the first
  // frames of a stream then gets the folder's first image first).
  RecordedFrames(std::vector<std::string> files, uint32_t leadIn) : files_(std::move(files)), leadIn_(leadIn) {}
  ~RecordedFrames();

  size_t size() const { return files_.size(); }
  // The bytes of the camera's frame `frameNumber`, counted from 0; empty when its file can no longer
  // be read. The image of the next frame is read ahead on a thread of its own, so the camera's
  // frame thread waits for the disk only when a read takes longer than a frame interval.
  std::vector<uint8_t> Frame(uint64_t frameNumber) const;

 private:
  size_t ImageOf(uint64_t frameNumber) const;
  std::vector<uint8_t> Read(size_t image) const;

  const std::vector<std::string> files_;
  const uint32_t leadIn_;
  mutable std::mutex mutex_;
  mutable size_t aheadImage_ = SIZE_MAX;  // the image ahead_ reads
  mutable std::future<std::vector<uint8_t>> ahead_;
};

// Every *.jpg and *.jpeg file of folder (case-insensitive extension), sorted by name; none is read
// yet. Null with *error set when the folder cannot be read or holds no such file.
std::shared_ptr<const RecordedFrames> LoadJpegFolder(const std::string& folder, std::string* error,
                                                     uint32_t leadIn = 0);

}  // namespace kvz::simcam
