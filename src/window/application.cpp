// The GUI toolkit's application object and the choice of its platform.
#include "window/application.hpp"

#include <QApplication>
#include <cstdlib>
#include <string>

namespace window {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Qt tries the platforms of a ";"-separated list in turn; offscreen last is the fallback for a
// named display that cannot be opened.
void choosePlatform() {
  if (isSet("QT_QPA_PLATFORM"))
    return;
  std::string platforms;
  if (isSet("WAYLAND_DISPLAY"))
    platforms += "wayland;";
  if (isSet("DISPLAY"))
    platforms += "xcb;";
  platforms += "offscreen";
  ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

} // namespace

QApplication& Application() {
  static QApplication* app = [] {
    choosePlatform();
    // QApplication keeps references to both for its whole life.
    static int argc = 1;
    static char programName[] = "zelvarion-ccompiler";
    static char* argv[] = {programName, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool Headless() {
  if (QCoreApplication::instance() == nullptr && !isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") &&
      !isSet("WAYLAND_DISPLAY"))
    return true;
  Application();
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

} // namespace window
