// The main window as built by Init: its composition, the About box, the icon and the address
// label's text; and a rendering of it to main_window.png beside this test's executable.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>

#include "platform/logger.hpp"
#include "window/application.hpp"
#include "window/listen_text.hpp"
#include "window/ui_logger.hpp"
#include "window/window.hpp"
#include "window/window_icon.hpp"

namespace {

// Matches the first ListenText case below, which is the text the label is expected to show.
const std::string listen = "Порт 8089, ip-адреса  192.168.1.20; 10.0.0.7";

// One window for the whole test process, as in the program; offscreen whatever the display.
window::WindowType& mainWindow() {
  // The lambda runs once for the whole process, and the window is never deleted, so every test
  // below shares its state.
  static window::WindowType* win = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* w = new window::WindowType;
    w->Init(listen, -1);
    // Init made the window's logger the process-wide sink; the tests log nothing through it.
    platform::SetLogOutput(nullptr);
    return w;
  }();
  return *win;
}

TEST(ListenText, PortAndAddressesAsTheLabelShowsThem) {
  struct Case {
    std::string port;
    std::vector<std::string> ips;
    std::string want;
  };
  const Case cases[] = {
      {"8089", {"192.168.1.20", "10.0.0.7"}, "Порт 8089, ip-адреса  192.168.1.20; 10.0.0.7"},
      {"8089", {"10.0.0.7"}, "Порт 8089, ip-адреса  10.0.0.7"},
      {" 90x",
       {"1.2.3.4", "1.2.3.4", "5.6.7.8"},
       "Порт  90x, ip-адреса  1.2.3.4; 1.2.3.4; 5.6.7.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(window::ListenText(c.port, c.ips), c.want);
  }
}

TEST(MainWindow, ComposedAsDescribed) {
  window::WindowType& win = mainWindow();
  QWidget* dlg = win.Dialog();
  EXPECT_FALSE(dlg->isVisible()); // Init leaves it hidden
  EXPECT_EQ(dlg->parentWidget(), nullptr);
  EXPECT_EQ(dlg->windowTitle().toStdString(),
            "Zelvarion | Утилита для компиляции сценариев на языке C | v0.1");
  EXPECT_EQ(dlg->minimumSize(), QSize(window::dialogWidth, window::dialogHeight));
  EXPECT_EQ(dlg->minimumSize(), QSize(500, 300));
  const Qt::WindowFlags flags = dlg->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  QList<QSize> iconSizes = dlg->windowIcon().availableSizes();
  // Sorting by width makes the comparison independent of the order in which availableSizes returns
  // them.
  std::sort(iconSizes.begin(), iconSizes.end(),
            [](QSize a, QSize b) { return a.width() < b.width(); });
  EXPECT_EQ(iconSizes, (QList<QSize>{{16, 16}, {32, 32}, {48, 48}}));

  auto* layout = qobject_cast<QVBoxLayout*>(dlg->layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->contentsMargins(), QMargins(9, 9, 9, 9));
  EXPECT_EQ(layout->spacing(), 6);
  ASSERT_EQ(layout->count(), 2);
  QWidget* topRow = layout->itemAt(0)->widget();
  EXPECT_EQ(layout->itemAt(1)->widget(), win.LogView());
  auto* rowLayout = qobject_cast<QHBoxLayout*>(topRow->layout());
  ASSERT_NE(rowLayout, nullptr);
  EXPECT_EQ(rowLayout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(rowLayout->spacing(), 6);
  EXPECT_EQ(rowLayout->alignment(), Qt::AlignRight | Qt::AlignTop);
  ASSERT_EQ(rowLayout->count(), 2);
  EXPECT_EQ(rowLayout->itemAt(0)->widget(), win.ListenLabel());
  EXPECT_EQ(rowLayout->itemAt(1)->widget(), win.AboutButton());

  EXPECT_EQ(win.ListenLabel()->text().toStdString(), listen);
  EXPECT_EQ(win.ListenLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(win.ListenLabel()->maximumWidth(), 380);
  EXPECT_EQ(win.AboutButton()->text().toStdString(), "О программе");
  EXPECT_EQ(win.AboutButton()->maximumWidth(), 120);
  EXPECT_TRUE(win.AboutButton()->isEnabled());
  EXPECT_FALSE(win.AboutButton()->isDefault());

  QPlainTextEdit* log = win.LogView();
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_TRUE(log->toPlainText().isEmpty());
  EXPECT_FALSE(log->isUndoRedoEnabled());
  // In Qt, a maximum block count of 0 means the log keeps every line.
  EXPECT_EQ(log->maximumBlockCount(), 0);
  EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(log->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(log->font().pointSize(), 11);
  // On failure, prints the family that was actually matched.
  EXPECT_TRUE(QFontInfo(log->font()).fixedPitch()) << QFontInfo(log->font()).family().toStdString();
  EXPECT_EQ(log->palette().color(QPalette::Base), QColor(0, 0, 0));
  EXPECT_EQ(log->palette().color(QPalette::Text), QColor(192, 192, 192));
}

// Writes main_window.png beside the test executable, so that the look can be checked by eye.
TEST(MainWindow, RendersWithItsColoursAndCyrillicText) {
  window::WindowType& win = mainWindow();
  QWidget* dlg = win.Dialog();
  QPlainTextEdit* log = win.LogView();
  window::AppendToLogView(log, "2025/03/05 14:03:07 Starting HTTP server on port 8089\n");
  window::AppendToLogView(log,
                          "2025/03/05 14:03:09 10.0.0.5 [error] Сценарий: ошибка в строке 3\n");
  dlg->show();
  QApplication::processEvents();
  EXPECT_GE(dlg->width(), 500);
  EXPECT_GE(dlg->height(), 300);

  const QImage shot = dlg->grab().toImage();
  // /proc/self/exe links to the running executable, so the image lands in its directory.
  const std::filesystem::path png =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "main_window.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(png.string())));

  // The viewport is mapped into dialog coordinates because the grab is of the whole dialog.
  const QRect viewport(log->viewport()->mapTo(dlg, QPoint(0, 0)), log->viewport()->size());
  // A point 4 pixels in from the bottom-right corner lies away from both lines of text and must
  // show the base colour.
  EXPECT_EQ(shot.pixelColor(viewport.bottomRight() - QPoint(4, 4)), QColor(0, 0, 0));
  bool textColour = false;
  // Both loops stop at the first pixel that exactly matches the text colour.
  for (int y = viewport.top(); y <= viewport.bottom() && !textColour; y++)
    for (int x = viewport.left(); x <= viewport.right() && !textColour; x++)
      textColour = shot.pixelColor(x, y) == QColor(192, 192, 192);
  EXPECT_TRUE(textColour) << "no pixel in the log view has the text colour";
  dlg->hide();
  // ComposedAsDescribed expects an empty log in the same shared window.
  log->clear();
}

TEST(MainWindow, AboutBoxIsAModalQuestionOwnedByTheWindow) {
  window::WindowType& win = mainWindow();
  win.Dialog()->show();
  struct {
    bool found = false;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* owner = nullptr;
    bool modal = false;
  } seen;
  // The timer fires every 10 ms, so after 500 tries, about 5 s, the test gives up on finding the
  // box.
  int tries = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box == nullptr || !box->isVisible())
        continue;
      seen = {true,        box->windowTitle(),  box->text(),
              box->icon(), box->parentWidget(), box->isModal()};
      // Clicking Ok closes the box, which ends its loop and lets the click below return.
      box->button(QMessageBox::Ok)->click();
      poll.stop();
      return;
    }
    if (++tries > 500) { // ends the box's loop too
      poll.stop();
      QCoreApplication::exit(1);
    }
  });
  poll.start(10);
  win.AboutButton()->click(); // returns once the box is dismissed
  win.Dialog()->hide();

  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.title.toStdString(), "О программе");
  EXPECT_EQ(seen.text.toStdString(),
            "Утилита для компиляции сценариев на языке C для контроллеров Zelvarion\n\n"
            "https://zelvarion.example");
  EXPECT_EQ(seen.icon, QMessageBox::Question);
  // The owner is the dialog itself, so the box is not top-level on its own.
  EXPECT_EQ(seen.owner, win.Dialog());
  EXPECT_TRUE(seen.modal);
}

TEST(WindowIcon, ResourceTwoLoadsOthersFailWithTheirId) {
  // The call makes sure the offscreen application exists before the QWidget below is created.
  mainWindow();
  struct Case {
    int id;
    std::string wantError;
  };
  const Case cases[] = {
      {2, ""},
      {7, "failed to load icon from resource ID 7: no resource :/icons/7/48.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    QWidget w;
    platform::Status got = window::setWindowIcon(&w, c.id);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Text;
      // The 3 sizes match the 16, 32 and 48 pixel icons checked on the main window.
      EXPECT_EQ(w.windowIcon().availableSizes().size(), 3);
    } else {
      ASSERT_FALSE(got);
      // The message names both the id and the missing resource path.
      EXPECT_EQ(got.error().Text, c.wantError);
    }
  }
}

} // namespace
