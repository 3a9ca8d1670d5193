// The modal error box that start-up shows before it ends the process.
#pragma once

#include <string>

namespace window {

// Shows a modal message box with no owner window, the given title and text, an OK button and the
// error icon, and returns when the user has dismissed it. Headless, it shows nothing and returns
// at once (the caller has written the text to standard error already).
void DlgError(const std::string& title, const std::string& message);

} // namespace window
