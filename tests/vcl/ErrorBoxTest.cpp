/*
 * Tests how exceptions reach the user as modal error boxes. The ErrorBoxes fixture's observer
 * records each box as it opens and, unless a test turns pressOk_ off, clicks OK from the event
 * loop. The tests cover the box's title, text, icon and single button, and silence for EAbort.
 * They also cover the "Application Error" box for thrown objects of other types, and worker
 * threads blocking only on their own box while the GUI thread keeps running. The remaining cases
 * are stopping the box service, and an exception escaping the main block ending the process with
 * code 1.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ErrorBox.h"
#include "tests/vcl/VclTestSupport.h"

using quorvel::rtl::EAbort;
using quorvel::rtl::Exception;
using quorvel::rtl::NativeFromAscii;
using quorvel::rtl::UnicodeString;
using namespace quorvel::vcl;
using quorvel::vcl::testing::RunUntil;

namespace {

// The host installs the handling as WebBroker's hook, a function of (sender, raised object).
static_assert(
    std::is_constructible_v<std::function<void(quorvel::rtl::TComponent*, std::exception_ptr)>,
                            decltype(&HandleApplicationException)>);

// QString holds UTF-16, so its size() code units copy straight into a UnicodeString.
UnicodeString FromQ(const QString& s) {
  return UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
}

struct SeenBox {
  UnicodeString caption;
  UnicodeString text;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  Qt::TextFormat format;
};

// Records each box as it opens and presses its OK button from the event loop,
// as a user would, so that the caller's own wait is what ends.
class ErrorBoxes : public quorvel::vcl::testing::VclTest {
 protected:
  void SetUp() override {
    VclTest::SetUp();
    SetErrorBoxObserver([this](QMessageBox* box) {
      seen_.push_back({FromQ(box->windowTitle()), FromQ(box->text()), box->icon(),
                       box->standardButtons(), box->textFormat()});
      // The click is posted with the box as context, so it runs once the box's own wait is
      // running, and it is dropped if the box is gone by then.
      if (pressOk_) QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
    });
  }
  std::vector<SeenBox> seen_;
  // Tests that inspect open boxes or press the button themselves set this to false, so that
  // callers stay blocked.
  bool pressOk_ = true;
};

TEST_F(ErrorBoxes, ShowsTheMessageWithTheErrorIconOneOkButtonAndTheTitle) {
  Application->SetTitle(u"Quorvelgui");
  Application->ShowException(Exception(NativeFromAscii("Port <b>busy</b>")));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].caption, u"Quorvelgui");
  // A full stop is added, and because the format is plain text the tags appear literally.
  EXPECT_EQ(seen_[0].text, u"Port <b>busy</b>.");
  EXPECT_EQ(seen_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(seen_[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(seen_[0].format, Qt::PlainText);
  // Once OK is pressed, no box remains open.
  EXPECT_TRUE(OpenErrorBoxes().empty());
}

TEST_F(ErrorBoxes, HandleExceptionShowsExceptionsButNotEAbort) {
  Application->HandleException(
      nullptr, std::make_exception_ptr(EAbort(NativeFromAscii("Operation aborted"))));
  EXPECT_TRUE(seen_.empty());
  Application->ShowException(EAbort(NativeFromAscii("Operation aborted")));
  EXPECT_TRUE(seen_.empty());

  Exception outer(NativeFromAscii("outer"));
  outer.SetInnerException(std::make_shared<Exception>(NativeFromAscii("inner")));
  Application->HandleException(nullptr, std::make_exception_ptr(outer));
  ASSERT_EQ(seen_.size(), 1u);
  // When there is an inner exception, its message is the one shown, not the outer one's.
  EXPECT_EQ(seen_[0].text, u"inner.");
}

TEST_F(ErrorBoxes, AnObjectThatIsNoExceptionGetsTheApplicationErrorBox) {
  Application->HandleException(nullptr, std::make_exception_ptr(std::runtime_error("not ours")));
  HandleApplicationException(nullptr, std::make_exception_ptr(42));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].caption, u"Application Error");
  // rfind at position 0 tests for a prefix; the module name that follows is not checked.
  EXPECT_EQ(seen_[0].text.rfind(u"Exception std::runtime_error in module ", 0), 0u)
      << quorvel::rtl::UnicodeToUtf8(seen_[0].text);
  EXPECT_EQ(seen_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(seen_[1].text.rfind(u"Exception int in module ", 0), 0u);
}

TEST_F(ErrorBoxes, AWorkerThreadWaitsForItsBoxWhileTheGuiThreadRuns) {
  // With no automatic click, the box stays open and the worker stays blocked inside the handler.
  pressOk_ = false;
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    HandleApplicationException(
        nullptr, std::make_exception_ptr(Exception(NativeFromAscii("From a server thread"))));
    returned = true;
  });
  ASSERT_TRUE(
      RunUntil([] { return OpenErrorBoxes().size() == 1 && OpenErrorBoxes()[0]->isVisible(); }));
  // The GUI thread still handles its events while the worker waits.
  bool ran = false;
  // The timer fires while the worker is still blocked, which shows that the GUI thread keeps
  // handling events.
  QTimer::singleShot(0, [&] { ran = true; });
  ASSERT_TRUE(RunUntil([&] { return ran; }));
  EXPECT_FALSE(returned);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].text, u"From a server thread.");

  // Only this click releases the worker.
  OpenErrorBoxes()[0]->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(RunUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(RunUntil([] { return OpenErrorBoxes().empty(); }));
}

TEST_F(ErrorBoxes, BoxesOfTwoThreadsAreOpenAtOnceAndEachReleasesOnlyItsCaller) {
  pressOk_ = false;
  std::atomic<bool> firstReturned{false};
  std::atomic<bool> secondReturned{false};
  std::thread first([&] {
    Application->ShowException(Exception(NativeFromAscii("first")));
    firstReturned = true;
  });
  ASSERT_TRUE(RunUntil([] { return OpenErrorBoxes().size() == 1; }));
  std::thread second([&] {
    Application->ShowException(Exception(NativeFromAscii("second")));
    secondReturned = true;
  });
  ASSERT_TRUE(RunUntil([] { return OpenErrorBoxes().size() == 2; }));
  std::vector<QMessageBox*> boxes = OpenErrorBoxes();
  EXPECT_TRUE(boxes[0]->isVisible());
  EXPECT_TRUE(boxes[1]->isVisible());
  EXPECT_EQ(FromQ(boxes[1]->text()), u"second.");

  // The older box is closed first although the newer one opened last.
  boxes[0]->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(RunUntil([&] { return firstReturned.load(); }));
  first.join();
  // The second caller stays blocked, because closing the first box released only the first caller.
  EXPECT_FALSE(secondReturned);
  ASSERT_EQ(OpenErrorBoxes().size(), 1u);
  OpenErrorBoxes()[0]->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(RunUntil([&] { return secondReturned.load(); }));
  second.join();
}

TEST_F(ErrorBoxes, AWorkerWithEAbortDoesNotWait) {
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    // EAbort shows no box, so the worker returns without anyone pressing anything.
    HandleApplicationException(nullptr, std::make_exception_ptr(EAbort(NativeFromAscii(""))));
    returned = true;
  });
  EXPECT_TRUE(RunUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ErrorBoxes, WhenTheServiceEndsOpenBoxesCloseAndLaterWorkersShowNone) {
  pressOk_ = false;
  std::atomic<bool> returned{false};
  bool shown = false;
  std::thread worker([&] {
    shown = ShowErrorBox(u"T", u"open while the loop ends");
    returned = true;
  });
  ASSERT_TRUE(RunUntil([] { return OpenErrorBoxes().size() == 1; }));
  // Stopping the service closes the open box and releases the thread waiting on it.
  StopErrorBoxService();
  EXPECT_TRUE(RunUntil([&] { return returned.load(); }));
  worker.join();
  // The box did appear, so ShowErrorBox reports true even though the service closed it.
  EXPECT_TRUE(shown);
  EXPECT_TRUE(OpenErrorBoxes().empty());

  std::thread late([&] { shown = ShowErrorBox(u"T", u"after the loop"); });
  late.join();  // returns at once: no GUI thread would show it
  EXPECT_FALSE(shown);
  // The late call never reached the observer.
  EXPECT_EQ(seen_.size(), 1u);
}

// The program's road: the units create the application; an exception that
// escapes the main block is shown in the "Application Error" box and ends the
// program with exit code 1.
void RaiseThroughTheMainBlock() {
  delete Application;  // the fixture's; the unit makes the program's own
  Application = nullptr;
  // The units' initialization creates the program's Application; exit code 3 marks a failure to do
  // so, distinct from the expected 1.
  const quorvel::rtl::TUnitInfo units[] = {quorvel::rtl::kSysUtilsUnit, kFormsUnit};
  quorvel::rtl::InitializeUnits(units, 2);
  if (!Application) std::exit(3);
  // The box's title and text go to standard error, where EXPECT_EXIT matches them, and the box is
  // accepted so that handling can finish.
  SetErrorBoxObserver([](QMessageBox* box) {
    std::fprintf(stderr, "box %s: %s\n", box->windowTitle().toUtf8().constData(),
                 box->text().toUtf8().constData());
    QTimer::singleShot(0, box, [box] { box->accept(); });
  });
  try {
    throw std::runtime_error("escaped");
  } catch (...) {
    quorvel::rtl::HandleUnhandledException(std::current_exception());
  }
}

TEST_F(ErrorBoxes, AnExceptionThatEscapesTheMainBlockIsShownAndEndsTheProgramWithCodeOne) {
  // The statement runs in a separate process, so deleting the fixture's Application there leaves
  // this process untouched.
  EXPECT_EXIT(RaiseThroughTheMainBlock(), ::testing::ExitedWithCode(1),
              "box Application Error: Exception std::runtime_error in module ");
}

}  // namespace
