// The main window.
#include "window/window.hpp"
