/*
 * Checks when a running Qt event loop calls TApplicationEvents' OnIdle handler. It runs after
 * queued events are drained rather than between them, and again at once when the handler sets done
 * to false. It does not run while an error box from a failing call is open, and not at all once
 * the component is deleted. Each test runs a local QEventLoop through ExecBounded, whose 30-second
 * watchdog turns a loop that would hang into a failed assertion.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ApplicationEvents.h"
#include "platform/vcl/ErrorBox.h"
#include "tests/vcl/VclTestSupport.h"

using quorvel::rtl::Exception;
using quorvel::rtl::NativeFromAscii;
using quorvel::rtl::TComponent;
using namespace quorvel::vcl;

namespace {

// Runs `loop` with a watchdog; false when the watchdog had to end it.
bool ExecBounded(QEventLoop& loop) {
  bool expired = false;
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    expired = true;
    loop.quit();
  });
  watchdog.start(30000);
  loop.exec();
  return !expired;
}

using Idle = quorvel::vcl::testing::VclTest;

TEST_F(Idle, RunsWhenTheQueueHasBeenEmptiedNotBetweenQueuedEvents) {
  TApplicationEvents events(nullptr);
  QEventLoop loop;
  int handled = 0;
  std::vector<int> seenByIdle;
  events.SetOnIdle([&](TComponent* sender, bool& done) {
    EXPECT_EQ(sender, &events);
    // done starts each pass as true.
    EXPECT_TRUE(done);
    seenByIdle.push_back(handled);
    if (handled == 3) loop.quit();
  });
  for (int i = 0; i < 3; ++i)
    QMetaObject::invokeMethod(
        &loop, [&] { ++handled; }, Qt::QueuedConnection);
  ASSERT_TRUE(ExecBounded(loop));
  ASSERT_FALSE(seenByIdle.empty());
  EXPECT_EQ(seenByIdle.back(), 3);
  // Idle may run before the first queued event (0 handled) or after all three (3 handled), but
  // never in between.
  for (int n : seenByIdle) EXPECT_TRUE(n == 0 || n == 3) << n;
}

TEST_F(Idle, ADoneOfFalseRunsTheNextPassWithoutWaitingForAnEvent) {
  TApplicationEvents events(nullptr);
  QEventLoop loop;
  int passes = 0;
  // Setting done to false asks for another pass at once. The fifth pass quits instead.
  events.SetOnIdle([&](TComponent*, bool& done) {
    if (++passes == 5)
      loop.quit();
    else
      done = false;
  });
  // Nothing else is queued: without the extra passes only the watchdog would wake the loop.
  EXPECT_TRUE(ExecBounded(loop));
  EXPECT_EQ(passes, 5);
}

TEST_F(Idle, AFailingHandlerShowsOneBoxAtATimeAndIsNotRunWhileItIsOpen) {
  TApplicationEvents events(nullptr);
  QEventLoop loop;
  int calls = 0;
  int boxes = 0;
  std::vector<int> callsWhenClosing;
  events.SetOnIdle([&](TComponent*, bool&) {
    ++calls;
    throw Exception(NativeFromAscii("Idle failed"));
  });
  SetErrorBoxObserver([&](QMessageBox* box) {
    ++boxes;
    EXPECT_EQ(box->text(), "Idle failed.");
    // Let the box's own loop run a while (it passes "about to block" often) before closing.
    QTimer::singleShot(20, box, [&, box] {
      callsWhenClosing.push_back(calls);
      box->accept();
      if (boxes == 3) loop.quit();
    });
  });
  ASSERT_TRUE(ExecBounded(loop));
  EXPECT_EQ(callsWhenClosing, (std::vector<int>{1, 2, 3}));
}

TEST_F(Idle, AFreedEventsComponentGetsNoMorePasses) {
  auto* events = new TApplicationEvents(nullptr);
  int passes = 0;
  events->SetOnIdle([&](TComponent*, bool&) { ++passes; });
  delete events;
  QEventLoop loop;
  // Two nested zero-delay timers make the loop go through at least two turns, in which a surviving
  // handler would have been called.
  QTimer::singleShot(0, &loop, [&] { QTimer::singleShot(0, &loop, [&] { loop.quit(); }); });
  ASSERT_TRUE(ExecBounded(loop));
  EXPECT_EQ(passes, 0);
}

}  // namespace
