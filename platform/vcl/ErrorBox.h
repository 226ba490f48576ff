// Error boxes: a message box with the error icon and one OK button, shown by
// the GUI thread for a caller on any thread.
//
// A call on the GUI thread shows an application-modal box and waits for it in
// a loop of its own (other events go on being handled; idle passes are held
// back). A call from another thread posts the box to the GUI thread and blocks
// until that box is closed; the GUI thread goes on running, and boxes of
// several threads are open side by side, each answered on its own. The box of
// a GUI-thread call is owned by the active window, else by the main form; the
// box of another thread's call by the main form.
//
// The service runs from the creation of the application object until its
// message loop has ended: then every box still open is closed, waiting
// threads go on, and calls from other threads show nothing (they return
// false), since no thread would show their box any more.
#pragma once

#include <exception>
#include <functional>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/vcl/Graphics.h"

class QMessageBox;

namespace quorvel::vcl {

// The text of the error box for `e`: the innermost message of a chain unless
// that is empty, with "." appended when it is not empty and its last
// character's code is greater than that of ".".
UnicodeString ErrorBoxText(const rtl::Exception& e);

// Shows the box and returns once it has been closed: true; false when no box
// could be shown (no application, or another thread after the service ended).
// CR LF in `text` shows as a line break. The text is never read as markup.
bool ShowErrorBox(const UnicodeString& caption, const UnicodeString& text);

// The run-time library's "Application Error" box for any raised object: the
// exception report of `e` at `address`. Same threads and result as ShowErrorBox.
bool ShowApplicationErrorBox(const std::exception_ptr& e, void* address);

// For tests: called on the GUI thread right after each box has been shown.
using TErrorBoxObserver = std::function<void(QMessageBox* box)>;
void SetErrorBoxObserver(TErrorBoxObserver observer);
// For tests, GUI thread: the boxes open now, oldest first.
std::vector<QMessageBox*> OpenErrorBoxes();

// Used by TApplication (GUI thread): the service starts with the application
// and ends after its message loop (or with the application).
void StartErrorBoxService();
void StopErrorBoxService();
// True while a GUI-thread call waits for its box.
bool GuiThreadWaitsForErrorBox();

}  // namespace quorvel::vcl
