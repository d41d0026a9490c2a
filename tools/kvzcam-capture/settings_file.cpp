#include "settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "run_control.h"

namespace kvz::capture {

// The settings file is held from load to save, so that a second run on it waits for this one
// instead of losing its settings or these. It is read and written back before the driver boots,
// so a settings file that cannot be kept (a folder, a read-only place, a full disk) is reported
// before anything runs. Only a regular file is read, and /dev/null taken for a file that keeps
// nothing: anything else (a named pipe, `<(...)`, a device) could hold the run in its first open
// and keeps no settings. A read-only file is the user's word that it is not to change; every run
// writes the settings back, so it is refused whatever the command.
bool OpenSettings(const std::string& file, kernel::RegistryFile* settings, std::string* error) {
  struct stat is {}, null {};
  error->clear();
  if (stat(file.c_str(), &is) == 0) {
    const bool isNull = S_ISCHR(is.st_mode) && stat("/dev/null", &null) == 0 && is.st_rdev == null.st_rdev;
    if (S_ISDIR(is.st_mode)) *error = "--registry " + file + ": is a folder, not a settings file";
    else if (!S_ISREG(is.st_mode) && !isNull)
      *error = "--registry " + file + ": " + (S_ISFIFO(is.st_mode) ? "a pipe" : "not a regular file") +
               ", not a settings file (give a file, or /dev/null to keep nothing)";
    else if (S_ISREG(is.st_mode) && (access(file.c_str(), W_OK) != 0 || !(is.st_mode & 0222)))
      *error = "--registry " + file + ": is read-only, and every run writes the settings back into it (make it "
                                      "writable, or give another file)";
    if (!error->empty()) return false;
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
