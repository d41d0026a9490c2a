#include "input_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (frame == 0xC1) {
      *error = name.string() + ": an extended-sequential JPEG image, which the driver drops (record baseline JPEG "
                               "images)";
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

StreamFolder::~StreamFolder() {
  if (held_ >= 0) close(held_);
  // Only an empty folder goes: nothing written into it is ever removed.
  for (const std::string& made : made_)
    if (rmdir(made.c_str()) != 0) break;
}

bool StreamFolder::Claim(const std::string& folder, const std::string& mjpegFrom, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Each missing folder is made one by one, so that only those this run made are ever removed.
  std::vector<fs::path> missing;
  for (fs::path p = fs::absolute(folder, ec).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path())
    missing.push_back(p);
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    // A link that leads nowhere is there, yet no folder: say so rather than "Not a directory".
    if (fs::is_symlink(*p, ec)) {
      *error = folder + ": " + (*p == missing.front() ? "" : p->string() + " is ") +
               "a symbolic link to '" + fs::read_symlink(*p, ec).string() + "', which leads to nothing";
      return false;
    }
    if (mkdir(p->c_str(), 0777) == 0) made_.insert(made_.begin(), p->string());
    else if (errno != EEXIST) {
      *error = folder + ": cannot be made (" + std::strerror(errno) + ")";
      return false;
    }
  }
  if (!fs::is_directory(folder, ec)) {
    *error = folder + ": " + std::strerror(ENOTDIR);
    return false;
  }
  // The claim is a lock on the folder itself, which the system lets go of however the run ends.
  // The folder a lock was taken on may have been removed and made again meanwhile: the claim is on
  // the folder the name leads to.
  for (;;) {
    held_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int reason = held_ < 0 || flock(held_, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    if (reason == EWOULDBLOCK) {
      made_.clear();  // the other run streams into it
      *error = folder + ": another run is streaming into it (stream to another folder)";
      return false;
    }
    if (reason) {
      *error = folder + ": cannot be claimed (" + std::strerror(reason) + ")";
      return false;
    }
    struct stat held {}, now {};
    if (fstat(held_, &held) == 0 && stat(folder.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      break;
    close(held_);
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
  const std::string file = folder + "/.kvzcam-capture-write-test-" + std::to_string(getpid());
  std::remove(file.c_str());
  if (!WriteBytes(file, probe.data(), probe.size(), error)) {
    *error = folder + ": cannot be written (" + error->substr(error->rfind(": ") + 2) + ")";
    return false;
  }
  std::remove(file.c_str());
  return true;
}

}  // namespace kvz::capture
