// UILogger: lines reach the view before the file, from any thread; odd bytes; a failing file;
// the user's selection; the headless stand-in for the view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "window/application.hpp"
#include "window/ui_logger.hpp"

namespace {

using namespace std::chrono_literals;

class UILoggerTest : public testing::Test {
protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The offscreen platform is already in the environment when window::Application() runs, so no
    // display is needed.
    window::Application();
    view = std::make_unique<QPlainTextEdit>();
    view->setReadOnly(true);
    view->setUndoRedoEnabled(false);
    // The directory is fresh, so the file starts empty and fileText() returns "" until a logger
    // writes.
    logFile.Reset(::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_TRUE(logFile.Valid());
  }
  // The loggers are locals of the test bodies and are gone by now; clearing the output keeps later
  // Logf calls away from them.
  void TearDown() override { platform::SetLogOutput(nullptr); }

  std::filesystem::path logPath() const { return dir.Path() / "log.txt"; }
  std::string fileText() const { return test_support::ReadFile(logPath()); }
  std::string viewText() const { return view->toPlainText().toStdString(); }

  // dir is declared first, so it is destroyed last: logFile is closed and view is deleted before
  // the directory is removed.
  test_support::TempDirType dir;
  std::unique_ptr<QPlainTextEdit> view;
  platform::UniqueFdType logFile;
};

// Tasks wait for the view's thread: while it runs no event loop nothing reaches the file, and
// once it does, the view and the file hold the same whole lines.
TEST_F(UILoggerTest, LinesFromOtherThreadsReachTheViewThenTheFile) {
  window::UILogger logger(view.get(), logFile.Get());
  platform::SetLogOutput(&logger);
  std::atomic<int> finished = 0;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 2; t++)
    tasks.emplace_back([t, &finished] {
      for (int i = 0; i < 20; i++)
        platform::Logf("task %d line %d", t, i);
      finished++;
    });

  // The 100 ms give both tasks time to call Logf; no events have been processed yet, so the file
  // must still be empty.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fileText(), "") << "a line reached the file before the view";

  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Each processEvents call runs for at most 10 ms, which lets queued lines reach the view; the
  // loop stops early once both tasks finish and gives up after 20 s.
  while (finished < 2 && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(finished, 2) << "tasks still waiting for the view";
  for (std::thread& t : tasks)
    t.join();

  const std::string file = fileText();
  EXPECT_EQ(viewText(), file);
  for (int t = 0; t < 2; t++)
    for (int i = 0; i < 20; i++) {
      std::string line = " task " + std::to_string(t) + " line " + std::to_string(i) + "\n";
      EXPECT_NE(file.find(line), std::string::npos) << line;
    }
}

TEST_F(UILoggerTest, AppendKeepsTheSelectionAndFollowsTheEnd) {
  // A descriptor of -1 means no file, so only the view is checked.
  window::UILogger logger(view.get(), -1);
  // At 120 pixels high, the 51 lines cannot fit, so the scroll bar gets a positive maximum
  // (checked below).
  view->resize(300, 120);
  ASSERT_TRUE(logger.Write("first line\n"));
  QTextCursor selection(view->document());
  selection.setPosition(0);
  // Anchor at 0 and position at 5 select the first five characters, "first".
  selection.setPosition(5, QTextCursor::KeepAnchor);
  view->setTextCursor(selection);

  for (int i = 0; i < 50; i++)
    ASSERT_TRUE(logger.Write("line " + std::to_string(i) + "\n"));
  EXPECT_EQ(view->textCursor().selectedText().toStdString(), "first");
  EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
  EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
  EXPECT_FALSE(view->document()->isUndoAvailable());
}

// Whatever the bytes, the view shows the line and the file gets them unchanged.
TEST_F(UILoggerTest, AnyBytesReachTheViewAndTheFileUnchanged) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string wantView;
  };
  // One logger, view and file serve every case, so wantView and wantFile accumulate across them;
  // each of \xff and the unfinished \xc3 becomes its own U+FFFD.
  const Case cases[] = {
      {"NUL byte", std::string("a\0b\n", 4), "a\uFFFDb\n"},
      {"invalid UTF-8", "x\xff\xc3y\n", "x\uFFFD\uFFFDy\n"},
      {"Cyrillic", "Порт 8089\n", "Порт 8089\n"},
      {"several lines", "one\ntwo\n", "one\ntwo\n"},
  };
  std::string wantView, wantFile;
  window::UILogger logger(view.get(), logFile.Get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = logger.Write(c.bytes);
    ASSERT_TRUE(n) << n.error().Text;
    // The count is of input bytes, not of shown characters: "a\0b\n" returns 4 even though the
    // view holds a replacement character.
    EXPECT_EQ(*n, c.bytes.size());
    wantView += c.wantView;
    wantFile += c.bytes;
    EXPECT_EQ(viewText(), wantView);
    EXPECT_EQ(fileText(), wantFile);
  }
}

// The file part: none, one that fails every write, and the headless stand-in for the view.
TEST_F(UILoggerTest, FileFailuresAndTheViewsStandIn) {
  // Every write to /dev/full fails with ENOSPC, whose text is checked below.
  platform::UniqueFdType full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  int standIn[2];
  // The pipe is non-blocking, so the read after each case returns -1 instead of hanging when
  // nothing was written; got <= 0 then compares as "".
  ASSERT_EQ(::pipe2(standIn, O_CLOEXEC | O_NONBLOCK), 0);
  platform::UniqueFdType standInRead(standIn[0]), standInWrite(standIn[1]);

  struct Case {
    std::string name;
    bool withView;
    int file;
    int standIn;
    bool wantError;
    std::string wantView, wantFile, wantStandIn;
  };
  // "headless" comes last because it is the only case that writes to logFile; the earlier cases
  // therefore expect an empty file.
  const Case cases[] = {
      {"no file", true, -1, -1, false, "abc\nabc\n", "", ""},
      {"file cannot be written", true, full.Get(), -1, true, "abc\nabc\n", "", ""},
      {"headless", false, logFile.Get(), standInWrite.Get(), false, "", "abc\nabc\n", "abc\nabc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one view, so it is cleared before each logger starts.
    view->clear();
    window::UILogger logger(c.withView ? view.get() : nullptr, c.file, c.standIn);
    for (int i = 0; i < 2; i++) { // a failure does not stop the next line
      auto n = logger.Write("abc\n");
      if (c.wantError) {
        ASSERT_FALSE(n);
        EXPECT_NE(n.error().Text.find("No space left on device"), std::string::npos)
            << n.error().Text;
      } else {
        ASSERT_TRUE(n) << n.error().Text;
        // 4 is the size of "abc\n".
        EXPECT_EQ(*n, 4u);
      }
    }
    EXPECT_EQ(viewText(), c.wantView);
    EXPECT_EQ(fileText(), c.wantFile);
    char buf[64];
    ssize_t got = ::read(standInRead.Get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), c.wantStandIn);
  }
}

} // namespace
