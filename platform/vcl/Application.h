// TApplication: the window library's application object, and the unit that
// creates it.
//
// The unit (kFormsUnit, listed in the program's unit table) creates the one
// global `Application` when it is initialised and frees it when it is
// finalised; the application creates the QApplication (on the thread that
// initialises the unit, which becomes the GUI thread) unless one exists, and
// takes the program's icon group "MAINICON", when it carries one, as the icon
// of its windows (ApplicationIcon.h). The unit also installs the run-time
// library's last-chance handler for windowed programs: an exception that
// nothing caught is shown in an "Application Error" box, then the program
// halts with exit code 1.
//
// The application object is a component without a window of its own and
// without a message-box owner of its own: boxes belong to the active window
// or the main form. The title is the error box's caption; nothing else shows it.
//
// The application owns the forms and other components made with CreateForm;
// the first form created becomes the main form. Run registers the exit
// procedure that frees those components, the last created first, shows the
// main form and runs the message loop until the main form is closed.
//
// Threads: everything runs on the GUI thread except HandleException,
// ShowException and Title, which any thread may call: from another thread the
// error box is shown by the GUI thread while the caller waits for it to be
// closed. `Application` itself is written only by the unit's initialisation
// and finalisation, before and after other threads run.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/Graphics.h"

class QApplication;
class QObject;

namespace quorvel::vcl {

class TForm;
class TApplicationEvents;

using rtl::Exception;
QUORVEL_DECLARE_EXCEPTION(EInvalidCast, Exception);

class TApplication : public rtl::TComponent {
 public:
  // Creates the QApplication unless one exists, derives the title from the
  // program's file name and starts the error-box service.
  explicit TApplication(rtl::TComponent* owner);
  // Closes every error box still open, frees the owned components, then the
  // QApplication when this object created it.
  ~TApplication() override;

  // Runs the class library's initialisation hook (InitProc) when one is set.
  void Initialize();

  // Creates an instance of `instanceClass` owned by the application and
  // stores it in `reference` (before a form's OnCreate runs). The first form
  // becomes the main form. Raises what the constructor raises (then
  // `reference` is null) and EInvalidCast when the instance is no T.
  template <class T>
  void CreateForm(rtl::TComponentClass instanceClass, T*& reference) {
    reference = nullptr;
    rtl::TComponent* instance = instanceClass->Create(this);
    reference = dynamic_cast<T*>(instance);
    if (!reference) {
      DiscardInstance(instance);
      throw EInvalidCast(rtl::NativeFromAscii("Invalid class typecast"));
    }
    InstanceCreated(instance);
  }
  template <class T>
  void CreateForm(T*& reference) {
    static const rtl::TComponentClassInfo info{"", &rtl::CreateComponentOf<T>};
    CreateForm(&info, reference);
  }

  // Registers the exit procedure (once per process), shows the main form and
  // runs the message loop until the main form is closed or Terminate is
  // called. Without a main form it returns at once. Afterwards error boxes
  // asked for by other threads are no longer shown (see ShowException).
  void Run();
  // Ends the message loop of Run (at once, or as soon as Run starts).
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Handles the events waiting now, without waiting for more.
  void ProcessMessages();

  TForm* MainForm() const { return mainForm_; }  // not owned separately: one of the components
  // The program file's name without its folder, cut at its first ".", every
  // letter after the first in lower case. The caption of the error box.
  UnicodeString Title() const;
  void SetTitle(UnicodeString title);

  // The application's exception handling: nothing for EAbort, the error box
  // (ShowException) for any other Exception, the "Application Error" box with
  // the exception report for a raised object that is no Exception. `Sender`
  // is the object that met the error (not used). Any thread; blocks until the
  // box is closed.
  void HandleException(rtl::TComponent* Sender, const std::exception_ptr& e);
  // The error box: error icon, one OK button, Title as caption; the text is
  // the message of the innermost exception of a chain (unless that is empty,
  // then the outer one's), with "." appended when it is not empty and its
  // last character's code is above that of ".". Nothing for EAbort. Any
  // thread; blocks until the box is closed. When no box can be shown (another
  // thread after the message loop has ended) the exception report goes to
  // standard error instead.
  void ShowException(const rtl::Exception& E);

  // Frees the owned components, the last created first (the exit procedure).
  void FreeComponents();

 private:
  friend class TApplicationEvents;
  friend class TForm;
  void InstanceCreated(rtl::TComponent* instance);
  static void DiscardInstance(rtl::TComponent* instance);
  void AddApplicationEvents(TApplicationEvents* events);
  void RemoveApplicationEvents(TApplicationEvents* events);
  void MainFormDestroyed();
  void Idle();
  void ShowExceptionOf(const rtl::Exception& E, const std::exception_ptr& e);

  std::unique_ptr<QApplication> qtApplication_;  // null when the QApplication was there before
  std::unique_ptr<QObject> idleContext_;         // ends the idle connection with the application
  TForm* mainForm_ = nullptr;                    // not owned separately
  std::vector<TApplicationEvents*> events_;      // not owned
  bool terminated_ = false;
  bool running_ = false;  // inside Run's message loop
  bool inIdle_ = false;

  mutable std::mutex titleMutex_;  // Title is read by any thread
  UnicodeString title_;
};

// The application object; see the unit below. Not owned by anything but the unit.
extern TApplication* Application;

// The class library's initialisation hook, run by TApplication::Initialize.
extern rtl::TProcedure InitProc;

// The title rule of TApplication::Title for a program file path (UTF-8).
UnicodeString TitleFromFileName(std::string_view path);

// The application's exception handling as a plain function for hooks (such as
// WebBroker's ApplicationExceptionHook): Application->HandleException, or the
// exception report on standard error when there is no application. Any thread.
void HandleApplicationException(rtl::TComponent* sender, const std::exception_ptr& e);

// The window library's unit: creates `Application`, installs the last-chance
// handler; its finalisation frees `Application` and puts the previous handler back.
void FormsInitialization();
void FormsFinalization();
extern const rtl::TUnitInfo kFormsUnit;

}  // namespace quorvel::vcl
