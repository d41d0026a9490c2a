#include "input_checks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "frame_files.h"
#include "video_formats.h"

namespace kvz::capture {

std::optional<std::pair<int, int>> MjpegStreamSize(const CaptureOptions& o, const std::vector<CameraFormat>& formats) {
  for (const CameraFormat& f : formats)
    if (f.name == "MJPG" && f.skipped.empty())
      for (const auto& size : f.sizes)
        if ((!o.width || size.first == *o.width) && (!o.height || size.second == *o.height)) return size;
  return std::nullopt;
}

// The files of the --mjpeg-from folder in the order the camera sends them, each checked as a JPEG
// image the driver passes on as a frame of `size`: a bad one is named here, not found later as a
// stream that delivers nothing.
bool CheckJpegFolder(const std::string& folder, std::optional<std::pair<int, int>> size, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *error = folder + (fs::exists(folder, ec) ? ": is not a folder" : ": no such folder");
    return false;
  }
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string ext = it->path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (it->is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) names.push_back(it->path());
  }
  std::sort(names.begin(), names.end());
  for (const fs::path& name : names) {
    std::ifstream in(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) {
      *error = name.string() + ": not a JPEG image (no start-of-image marker)";
      return false;
    }
    // The markers up to the first scan: the start-of-frame's kind, and its size when whole.
    uint8_t frame = 0;
    int width = 0, height = 0;
    for (size_t i = 2; !frame && i + 1 < bytes.size() && at(i) == 0xFF;) {
      const uint8_t marker = at(i + 1);
      if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
        i += marker == 0xFF ? 1 : 2;
        continue;
      }
      if (marker == 0xDA || marker == 0xD9) break;
      if (i + 3 >= bytes.size()) break;
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        frame = marker;
        if (i + 8 < bytes.size()) {
          height = at(i + 5) << 8 | at(i + 6);
          width = at(i + 7) << 8 | at(i + 8);
        }
        break;
      }
      i += 2 + (at(i + 2) << 8 | at(i + 3));
    }
    if (!frame) {
      *error = name.string() + ": not a JPEG image (no start-of-frame marker)";
      return false;
    }
    if (frame == 0xC2) {
      *error = name.string() + ": a progressive JPEG image, which the driver drops (record baseline JPEG images)";
      return false;
    }
    if (frame > 0xC1) {
      *error = name.string() + ": a lossless or arithmetic-coded JPEG image, which the driver drops (record baseline "
                               "JPEG images)";
      return false;
    }
    if (bytes.rfind("\xFF\xD9") == std::string::npos) {
      *error = name.string() + ": a truncated JPEG image (no end-of-image marker)";
      return false;
    }
    if (size && width && height && (width != size->first || height != size->second)) {
      *error = name.string() + ": a " + std::to_string(width) + "x" + std::to_string(height) +
               " JPEG image, which the driver drops from a " + std::to_string(size->first) + "x" +
               std::to_string(size->second) + " MJPG stream (ask for its size with --set-fmt-video)";
      return false;
    }
  }
  return true;
}

// The frames folder takes files, before anything streams: an existing folder takes a file and
// holds no frames of an earlier run (which this run would overwrite in part and mix with its own)
// and is not the --mjpeg-from folder; a new one can be made. It is made when the stream starts.
bool CheckStreamFolder(const std::string& folder, const std::string& mjpegFrom, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    // Made to see that it can be, and removed again with every folder made for it.
    fs::path first = fs::absolute(folder, ec);
    while (first.has_parent_path() && first.parent_path() != first && !fs::exists(first.parent_path(), ec))
      first = first.parent_path();
    fs::create_directories(folder, ec);
    if (ec) {
      *error = folder + ": cannot be made (" + ec.message() + ")";
      return false;
    }
    fs::remove_all(first, ec);
    return true;
  }
  if (!fs::is_directory(folder, ec)) {
    *error = folder + ": " + std::strerror(ENOTDIR);
    return false;
  }
  if (!mjpegFrom.empty() && fs::equivalent(folder, mjpegFrom, ec)) {
    *error = folder + ": is the --mjpeg-from folder, whose recorded frames the stream would overwrite (stream to "
                      "another folder)";
    return false;
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("frame-", 0) == 0 || name.rfind("still-", 0) == 0) {
      *error = folder + ": holds the frames of an earlier run (" + name +
               "), which this run would overwrite or mix with its own (stream to a new or empty folder)";
      return false;
    }
  }
  const Bytes probe(1, 0);
  const std::string file = folder + "/.kvzcam-capture-write-test";
  if (!WriteBytes(file, probe.data(), probe.size(), error)) {
    *error = folder + ": cannot be written (" + error->substr(error->rfind(": ") + 2) + ")";
    return false;
  }
  std::remove(file.c_str());
  return true;
}

}  // namespace kvz::capture
