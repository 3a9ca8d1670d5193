// The modal error box.
#include "window/error_box.hpp"

#include <QMessageBox>

#include "window/application.hpp"

namespace window {

// A widget needs the application object to exist first.
void DlgError(const std::string& title, const std::string& message) {
  if (Headless())
    return;
  Application();
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title),
                  QString::fromStdString(message), QMessageBox::Ok);
  // Shows the message literally, so angle brackets are never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

} // namespace window
