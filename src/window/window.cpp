// The main window.
#include "window/window.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <unistd.h>

#include "platform/logger.hpp"
#include "platform/product.hpp"
#include "window/application.hpp"
#include "window/quit_signals.hpp"
#include "window/window_icon.hpp"

namespace window {
namespace {

// These caps keep the label and the button from widening the top row; the log view below takes the
// remaining space.
constexpr int labelMaxWidth = 380;
constexpr int buttonMaxWidth = 120;
constexpr int logFontPoints = 11;

// The About button's text, which is also the About box's title.
const char* const aboutCaption = "О программе";
const char* const aboutText = "Утилита для компиляции сценариев на языке C для контроллеров "
                              "Zelvarion\n\nhttps://zelvarion.example";

// "Consolas" where it is installed, else the system's monospace font, at the same size.
QFont logFont() {
  // The named family is checked first. The fallback also forces normal weight and upright style,
  // which the system's fixed font may not have.
  if (QFontDatabase::families().contains(QStringLiteral("Consolas")))
    return QFont(QStringLiteral("Consolas"), logFontPoints);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(logFontPoints);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

// The About box, modal to owner. It logs nothing: a task holding the logger's lock may be
// waiting for this thread.
void showAbout(QWidget* owner) {
  // exec runs a nested event loop. Log appends that other threads queue with a blocking call are
  // therefore still delivered while the box is open.
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(aboutCaption),
                  QString::fromUtf8(aboutText), QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

QPlainTextEdit* makeLogView(QWidget* parent) {
  auto* view = new QPlainTextEdit(parent);
  view->setReadOnly(true);
  // The view is read-only but selectable by mouse and keyboard, so lines can be copied but not
  // edited.
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // With undo off, AppendToLogView's inserts leave no undo history, which would otherwise grow
  // with every line.
  view->setUndoRedoEnabled(false);
  // Long lines are not wrapped and scroll sideways instead.
  view->setLineWrapMode(QPlainTextEdit::NoWrap);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  view->setMaximumBlockCount(0); // no limit: old lines are never dropped
  view->setFont(logFont());
  QPalette palette = view->palette();
  palette.setColor(QPalette::Base, QColor(0, 0, 0));
  palette.setColor(QPalette::Text, QColor(192, 192, 192));
  view->setPalette(palette);
  return view;
}

} // namespace

// The application object must exist before any widget is built; it also picks the offscreen
// platform when no display is named.
void WindowType::Init(const std::string& listen, int logFileHandler) {
  Application();

  // A caption with the system menu and the close button only: no minimize, no maximize.
  dlg = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dlg->setWindowTitle(QString::fromUtf8(platform::productTitle));
  dlg->setMinimumSize(dialogWidth, dialogHeight);
  auto* layout = new QVBoxLayout(dlg);
  layout->setContentsMargins(9, 9, 9, 9);
  layout->setSpacing(6);

  auto* topRow = new QWidget(dlg);
  auto* rowLayout = new QHBoxLayout(topRow);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(6);
  // The label and the button sit together in the top-right corner.
  rowLayout->setAlignment(Qt::AlignRight | Qt::AlignTop);

  lblListen = new QLabel(QString::fromStdString(listen), topRow);
  lblListen->setTextFormat(Qt::PlainText);
  lblListen->setMaximumWidth(labelMaxWidth);
  rowLayout->addWidget(lblListen);

  btnAbout = new QPushButton(QString::fromUtf8(aboutCaption), topRow);
  btnAbout->setMaximumWidth(buttonMaxWidth);
  btnAbout->setAutoDefault(false);
  // The lambda captures the window pointer rather than this, and the connection is tied to dlg,
  // which also owns the button.
  QObject::connect(btnAbout, &QPushButton::clicked, dlg, [owner = dlg] { showAbout(owner); });
  rowLayout->addWidget(btnAbout);

  log = makeLogView(dlg);
  layout->addWidget(topRow);
  layout->addWidget(log);

  // Once installed, a signal that arrives before Show only leaves a byte in the pipe, and the loop
  // acts on it when it runs.
  if (platform::Status made = CloseOnSignals(dlg); !made)
    platform::Fatalf("Error creating main window: %s", made.error().Text.c_str());

  // The logger is not yet set up, so the text is written straight to standard error; _Exit ends
  // with status 2 without running exit handlers.
  if (platform::Status icon = setWindowIcon(dlg, iconResourceId); !icon) {
    std::string text = icon.error().Text + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::_Exit(2);
  }

  // Headless, the view is bypassed and its lines go to standard error. The file descriptor stays
  // with the caller.
  if (Headless())
    logger = std::make_unique<UILogger>(nullptr, logFileHandler, STDERR_FILENO);
  else
    logger = std::make_unique<UILogger>(log, logFileHandler);
  // From here on every log line passes through logger, which this object holds so it lives as long
  // as the window.
  platform::SetLogOutput(logger.get());
}

void WindowType::Show() {
  if (!Headless())
    dlg->show();
  // exec returns when the signal notifier calls exit or the last visible window closes; headless,
  // no window is shown, so a signal ends it.
  QApplication::exec();
}

} // namespace window
