#include "simcam/recorded_frames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace kvz::simcam {

namespace fs = std::filesystem;

namespace {

bool IsJpegName(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

RecordedFrames::~RecordedFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ahead_.valid()) ahead_.wait();
}

size_t RecordedFrames::ImageOf(uint64_t frameNumber) const {
  return frameNumber < leadIn_ ? 0 : static_cast<size_t>((frameNumber - leadIn_) % files_.size());
}

std::vector<uint8_t> RecordedFrames::Read(size_t image) const {
  std::vector<uint8_t> bytes;
  FILE* in = std::fopen(files_[image].c_str(), "rb");
  if (!in) return bytes;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  if (std::ferror(in)) bytes.clear();
  std::fclose(in);
  return bytes;
}

std::vector<uint8_t> RecordedFrames::Frame(uint64_t frameNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t image = ImageOf(frameNumber);
  std::vector<uint8_t> bytes;
  if (ahead_.valid()) {
    std::vector<uint8_t> read = ahead_.get();
    if (aheadImage_ == image) bytes = std::move(read);
  }
  if (aheadImage_ != image) bytes = Read(image);
  aheadImage_ = ImageOf(frameNumber + 1);
  ahead_ = std::async(std::launch::async, [this, next = aheadImage_] { return Read(next); });
  return bytes;
}

std::shared_ptr<const RecordedFrames> LoadJpegFolder(const std::string& folder, std::string* error, uint32_t leadIn) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && IsJpegName(it->path())) names.push_back(it->path());
  if (ec) {
    *error = folder + ": " + ec.message();
    return nullptr;
  }
  if (names.empty()) {
    *error = folder + ": no .jpg files";
    return nullptr;
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const fs::path& name : names) files.push_back(name.string());
  return std::make_shared<RecordedFrames>(std::move(files), leadIn);
}

}  // namespace kvz::simcam
