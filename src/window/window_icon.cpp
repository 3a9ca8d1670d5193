// The window's icon from the executable's Qt resources.
#include "window/window_icon.hpp"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWidget>

// The resources live in a static library: nothing would pull them into the executable unless
// something names their initialiser. The macro declares it, so it must stay outside a namespace.
static void initWindowResources() {
  Q_INIT_RESOURCE(window);
}

namespace window {

platform::Status setWindowIcon(QWidget* hwnd, int resourceID) {
  initWindowResources();
  QIcon icon;
  for (int size : {48, 32, 16}) {
    const QString path = QStringLiteral(":/icons/%1/%2.png").arg(resourceID).arg(size);
    const std::string name = path.toStdString();
    if (!QFile::exists(path))
      return platform::Fail(platform::Errorf("failed to load icon from resource ID %d: %s",
                                             resourceID, ("no resource " + name).c_str()));
    QImage image(path);
    if (image.isNull() || image.width() != size || image.height() != size || image.depth() != 32)
      return platform::Fail(platform::Errorf(
          "failed to load icon from resource ID %d: %s", resourceID,
          ("resource " + name + " is not a " + std::to_string(size) + " pixel 32-bit image")
              .c_str()));
    icon.addPixmap(QPixmap::fromImage(image));
  }
  hwnd->setWindowIcon(icon);
  return {};
}

} // namespace window
