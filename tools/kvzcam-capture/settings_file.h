// The settings file: the registry text file the driver's settings persist in.
#pragma once

#include <string>

#include "kvz/registry_testing.h"

namespace kvz::capture {

bool OpenSettings(const std::string& file, kernel::RegistryFile* settings, std::string* error);

}  // namespace kvz::capture
