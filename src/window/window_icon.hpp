// The window's icon, from the icon resources built into the executable.
#pragma once

#include "platform/error.hpp"

class QWidget;

namespace window {

// The icon resource that the main window shows.
inline constexpr int iconResourceId = 2;

// Loads icon resource resourceID (its 48, 32 and 16 pixel images, 32 bits per pixel) and sets it
// as hwnd's icon. Fails with "failed to load icon from resource ID <id>: <reason>".
platform::Status setWindowIcon(QWidget* hwnd, int resourceID);

} // namespace window
