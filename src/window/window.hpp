// The main window, its log view and the error box.
#pragma once
