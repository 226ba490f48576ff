#include "platform/vcl/Application.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QObject>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/FdWrite.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/ApplicationEvents.h"
#include "platform/vcl/ApplicationIcon.h"
#include "platform/vcl/ErrorBox.h"
#include "platform/vcl/Form.h"

namespace quorvel::vcl {

TApplication* Application = nullptr;
rtl::TProcedure InitProc = nullptr;

namespace {

// QApplication keeps references to argc and argv for its whole life.
int gArgc = 1;
char* gArgv[] = {nullptr, nullptr};

bool gExitProcAdded = false;

// The exit procedure Run registers: frees what the application owns before
// any unit is finalised.
void DoneApplication() {
  if (Application) {
    Application->FreeComponents();
  }
}

UnicodeString ToUnicode(const QString& s) {
  return UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
}

std::string ProgramPathOrEmpty() {
  try {
    return rtl::ProgramPath();
  } catch (...) {
    return {};
  }
}

// Writes the exception report on standard error where no box can be shown.
void ReportOnStandardError(const std::exception_ptr& e, void* address) {
  if (e) {
    rtl::ShowException(e, address);
  }
}

rtl::TExceptProc gPreviousExceptProc = nullptr;

// Opening the window system: Qt ends the process with an abort when it cannot
// open a display. A window program says so in one line instead and ends with
// exit code 1, before anything of its own (a server) has started.

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Which display the program tried, as the environment names it.
std::string DisplayAsked() {
  std::string asked;
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const std::string value = EnvironmentValue(name);
    if (value.empty()) continue;
    asked += (asked.empty() ? "" : ", ") + std::string(name) + "=\"" + value + "\"";
  }
  return asked;
}

[[noreturn]] void EndWithoutDisplay(const std::string& why) {
  const std::string line = rtl::ExtractFileName(ProgramPathOrEmpty()) + ": " + why +
                           "; QT_QPA_PLATFORM=offscreen runs the program without one\n";
  rtl::WriteToFd(STDERR_FILENO, line);
  rtl::Halt(1);
}

// Qt's messages while it opens the display: held back, so that a failure
// shows only our line; written out as Qt would once the display is open.
std::vector<std::string> gHeldMessages;

void HoldQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) EndWithoutDisplay("cannot open the display (" + DisplayAsked() + ")");
  gHeldMessages.push_back(qFormatLogMessage(type, context, message).toStdString() + "\n");
}

std::unique_ptr<QApplication> OpenDisplay() {
  if (DisplayAsked().empty())
    EndWithoutDisplay(
        "cannot open a display: none of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM is set");
  const QtMessageHandler previous = qInstallMessageHandler(&HoldQtMessage);
  auto application = std::make_unique<QApplication>(gArgc, gArgv);
  qInstallMessageHandler(previous);
  for (const std::string& line : gHeldMessages) rtl::WriteToFd(STDERR_FILENO, line);
  gHeldMessages.clear();
  return application;
}

// The last-chance handler of a windowed program (its parameters are the hook's).
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void GuiExceptProc(std::exception_ptr e, void* address) {
  if (!ShowApplicationErrorBox(e, address)) {
    ReportOnStandardError(e, address);
  }
  rtl::Halt(1);
}

}  // namespace

UnicodeString TitleFromFileName(std::string_view path) {
  std::string name = rtl::ExtractFileName(path);
  if (size_t dot = name.find('.'); dot != std::string::npos) {
    name.resize(dot);
  }
  UnicodeString wide = rtl::Utf8ToUnicode(name);
  if (wide.empty()) {
    return wide;
  }
  QString s = QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
  const qsizetype first = s.at(0).isHighSurrogate() && s.size() > 1 ? 2 : 1;
  return ToUnicode(s.left(first) + s.mid(first).toLower());
}

TApplication::TApplication(rtl::TComponent* owner) : rtl::TComponent(owner) {
  if (!QCoreApplication::instance()) {
    static std::string arg0;  // QApplication keeps it; only the first application makes one
    arg0 = ProgramPathOrEmpty();
    if (arg0.empty()) {
      arg0 = "quorvel";
    }
    gArgv[0] = arg0.data();
    qtApplication_ = OpenDisplay();
  }
  // The main form's closing ends the loop, not the last window's.
  QApplication::setQuitOnLastWindowClosed(false);
  title_ = TitleFromFileName(ProgramPathOrEmpty());
  try {
    LoadApplicationIcon(rtl::TResourceTable::Program(), "MAINICON");
  } catch (const rtl::Exception&) {
    // A program whose resource table cannot be read still runs, without an icon.
  }
  idleContext_ = std::make_unique<QObject>();
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   idleContext_.get(), [this] { Idle(); });
  StartErrorBoxService();
}

TApplication::~TApplication() {
  StopErrorBoxService();
  FreeComponents();
  for (TApplicationEvents* events : events_) {
    events->application_ = nullptr;
  }
  events_.clear();
  idleContext_.reset();
  qtApplication_.reset();
}

void TApplication::Initialize() {
  if (InitProc) {
    InitProc();
  }
}

void TApplication::InstanceCreated(rtl::TComponent* instance) {
  auto* form = dynamic_cast<TForm*>(instance);
  if (!form) {
    return;
  }
  form->AfterConstruction();
  if (!mainForm_) {
    mainForm_ = form;
  }
}

void TApplication::DiscardInstance(rtl::TComponent* instance) { FreeComponent(instance); }

void TApplication::Run() {
  if (!gExitProcAdded) {
    gExitProcAdded = true;
    rtl::AddExitProc(&DoneApplication);
  }
  if (mainForm_) {
    mainForm_->Show();
    if (!terminated_) {
      running_ = true;
      QApplication::exec();
      running_ = false;
    }
  }
  // No thread will show a box any more: release those who wait for one.
  StopErrorBoxService();
}

void TApplication::Terminate() {
  terminated_ = true;
  if (running_) {
    QCoreApplication::exit(0);
  }
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

UnicodeString TApplication::Title() const {
  std::lock_guard lock(titleMutex_);
  return title_;
}

void TApplication::SetTitle(UnicodeString title) {
  std::lock_guard lock(titleMutex_);
  title_ = std::move(title);
}

void TApplication::HandleException(rtl::TComponent* /*Sender*/, const std::exception_ptr& e) {
  if (!e) {
    return;
  }
  void* address = __builtin_extract_return_addr(__builtin_return_address(0));
  try {
    std::rethrow_exception(e);
  } catch (const rtl::Exception& ex) {
    if (!ex.InheritsFrom("EAbort")) {
      ShowExceptionOf(ex, e);
    }
  } catch (...) {
    if (!ShowApplicationErrorBox(e, address)) {
      ReportOnStandardError(e, address);
    }
  }
}

void TApplication::ShowException(const rtl::Exception& E) { ShowExceptionOf(E, nullptr); }

void TApplication::ShowExceptionOf(const rtl::Exception& E, const std::exception_ptr& e) {
  if (E.InheritsFrom("EAbort")) {
    return;
  }
  const UnicodeString text = ErrorBoxText(E);
  if (ShowErrorBox(Title(), text)) {
    return;
  }
  if (e) {
    ReportOnStandardError(e, E.ExceptAddr());
  } else {
    std::fprintf(stderr, "%s\n", rtl::UnicodeToUtf8(text).c_str());
  }
}

void TApplication::FreeComponents() { FreeOwnedComponents(this); }

void TApplication::AddApplicationEvents(TApplicationEvents* events) { events_.push_back(events); }

void TApplication::RemoveApplicationEvents(TApplicationEvents* events) {
  events_.erase(std::remove(events_.begin(), events_.end(), events), events_.end());
}

void TApplication::MainFormDestroyed() {
  mainForm_ = nullptr;
  Terminate();
}

void TApplication::Idle() {
  // A box shown on this thread runs a loop of its own; an idle handler that
  // fails would otherwise open a box for every pass of it.
  if (inIdle_ || GuiThreadWaitsForErrorBox()) {
    return;
  }
  inIdle_ = true;
  bool done = true;
  // A handler may free event components: walk a copy and skip those gone.
  const std::vector<TApplicationEvents*> events = events_;
  for (TApplicationEvents* ev : events) {
    if (std::find(events_.begin(), events_.end(), ev) == events_.end() || !ev->OnIdle()) {
      continue;
    }
    try {
      TIdleEvent handler = ev->OnIdle();
      handler(ev, done);
    } catch (...) {
      HandleException(ev, std::current_exception());
    }
  }
  inIdle_ = false;
  // Not done: run the next pass instead of waiting for an event.
  if (!done) {
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
      dispatcher->wakeUp();
    }
  }
}

void HandleApplicationException(rtl::TComponent* sender, const std::exception_ptr& e) {
  if (Application) {
    Application->HandleException(sender, e);
    return;
  }
  if (!e) {
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const rtl::Exception& ex) {
    if (ex.InheritsFrom("EAbort")) {
      return;
    }
  } catch (...) {
  }
  ReportOnStandardError(e, rtl::ExceptionAddress(e));
}

void FormsInitialization() {
  Application = new TApplication(nullptr);
  gPreviousExceptProc = rtl::ExceptProc();
  rtl::SetExceptProc(&GuiExceptProc);
}

void FormsFinalization() {
  rtl::SetExceptProc(gPreviousExceptProc);
  delete Application;
  Application = nullptr;
}

constinit const rtl::TUnitInfo kFormsUnit{"Forms", &FormsInitialization, &FormsFinalization};

}  // namespace quorvel::vcl
