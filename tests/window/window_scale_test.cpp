// The main window's minimum size follows the monitor's scale: 500 × 300 at 96 DPI is 750 × 450
// device pixels at 150 %.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

#include "platform/logger.hpp"
#include "window/application.hpp"
#include "window/window.hpp"

namespace {

TEST(MainWindow, MinimumSizeScalesWithTheMonitor) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_SCALE_FACTOR", "1.5", 1);
  // Both variables are set before the window exists, so it is built offscreen at a scale of 1.5.
  window::WindowType win;
  win.Init("Порт 8089, ip-адреса  10.0.0.7", -1);
  platform::SetLogOutput(nullptr);
  QWidget* dlg = win.Dialog();
  dlg->show();
  QApplication::processEvents();
  ASSERT_DOUBLE_EQ(dlg->windowHandle()->devicePixelRatio(), 1.5);
  // The logical minimum of 500 × 300 times the ratio of 1.5 gives 750 × 450 device pixels.
  const QSize devicePixels = dlg->minimumSize() * dlg->windowHandle()->devicePixelRatio();
  EXPECT_EQ(devicePixels, QSize(750, 450));
  // The grab is in device pixels, so it must be at least that large.
  const QPixmap shot = dlg->grab();
  EXPECT_GE(shot.width(), 750);
  EXPECT_GE(shot.height(), 450);
  dlg->hide();
}

} // namespace
