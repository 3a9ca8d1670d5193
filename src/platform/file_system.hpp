// File system operations with the product's modes and error texts: directories with their
// parents, whole-file writes, and the "does not exist" question.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/error.hpp"

namespace platform {

// Creates dir and its missing parents with mode; an existing directory is fine. Fails with the
// failing mkdir and its path.
Status MakeDirAll(const std::string& dir, mode_t mode);

// Writes all of bytes to fd, going on after short writes. Errors name path.
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// Creates path with mode (or empties it when it exists) and writes data as its whole content.
Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode);

// True only when asking for the status of path says that it, or a directory on its way, is
// missing. Any other failure (denied access) counts as present.
bool IsMissing(const std::string& path);

} // namespace platform
