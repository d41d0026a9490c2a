#include "settings_file.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "run_control.h"

namespace kvz::capture {

// The settings file is held from load to save, so that a second run on it waits for this one
// instead of losing its settings or these. It is read and written back before the driver boots,
// so a settings file that cannot be kept (a folder, a read-only place, a full disk) is reported
// before anything runs. Only a file is read: a device such as /dev/null keeps nothing.
bool OpenSettings(const std::string& file, kernel::RegistryFile* settings, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    *error = file + ": is a folder, not a settings file";
    return false;
  }
  bool told = false;
  const auto wait = [&] {
    if (!told)
      std::fprintf(stderr, "kvzcam-capture: %s is in use by another run; waiting for it to end\n", file.c_str());
    told = true;
    return !StopSignalWithin(std::chrono::milliseconds(100));
  };
  if (!settings->Hold(file, wait, error)) {
    *error = file + (error->empty() ? ": stopped while waiting for it" : ": the settings cannot be saved: " + *error);
    return false;
  }
  if (!settings->Load(error)) {
    *error = file + ": " + *error;
    return false;
  }
  if (!settings->Save(error)) {
    *error = file + ": the settings cannot be saved: " + *error;
    return false;
  }
  return true;
}

}  // namespace kvz::capture
