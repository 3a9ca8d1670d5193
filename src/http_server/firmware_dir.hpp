// The firmware directory: the stored linker script, the header bundle split into files, and the
// check of the linker script.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace http_server {

// Creates fwDir with its missing parents (0755) and stores data at path, byte for byte (0644).
// The file appears under its name only when complete. Fails with "failed to create directory
// %s: %v" or "failed to save %s: %v".
platform::Status saveFile(std::string_view data, const std::string& fwDir, const std::string& path);

// Splits the header bundle into one file per "#file" section directly inside fwDir, which must
// exist. Each file appears under its name only when its section is complete. Fails on a name
// that is not a plain file name, or with the failing open, write or rename and its path.
platform::Status splitHeaderToFiles(std::string_view data, const std::string& fwDir);

// True when the file at path can be read and contains "MEMORY", "SECTIONS" and "FLASH".
bool validateScriptLd(const std::string& path);

} // namespace http_server
