// A remote control for a running GUI program, loaded into it with LD_PRELOAD
// by the program tests, so that they drive the real program as a user would.
//
// Commands arrive one a line on the descriptor named by QUORVEL_GUI_DRIVER_IN;
// answers go to QUORVEL_GUI_DRIVER_OUT, each ended by a line "end":
//   state         "window|<title>|<width>,<height>|<visible>", then per child
//                 control "<class>|<text>|<x>,<y>,<w>,<h>|<enabled>"
//   click <text>  clicks the button with that caption
//   close         closes the window as its close button does
//   boxes         "box|<title>|<text>" for each message box open
//   ok            presses OK on the first message box open
// Nothing here runs unless both variables are set. With
// QUORVEL_GUI_DRIVER_NO_EPOLL set, epoll_create1 fails with EMFILE, so the
// program's HTTP server cannot set up its request queue.
#include <dlfcn.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QString>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int gIn = -1;
int gOut = -1;
std::string gPending;

void Reply(const std::string& text) {
  const std::string all = text + "end\n";
  (void)!write(gOut, all.data(), all.size());
}

QWidget* MainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == "Form4") return w;
  return nullptr;
}

std::string Describe(QWidget* window) {
  auto rect = [](const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) +
           "," + std::to_string(r.height());
  };
  std::string s = "window|" + window->windowTitle().toStdString() + "|" +
                  std::to_string(window->width()) + "," + std::to_string(window->height()) + "|" +
                  (window->isVisible() ? "1" : "0") + "\n";
  for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    std::string kind;
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      kind = "button";
      text = b->text();
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      kind = "edit";
      text = e->text();
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      kind = "label";
      text = l->text();
    } else {
      continue;
    }
    s += kind + "|" + text.toStdString() + "|" + rect(w->geometry()) + "|" +
         (w->isEnabled() ? "1" : "0") + "\n";
  }
  return s;
}

std::vector<QMessageBox*> OpenBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes.push_back(box);
  return boxes;
}

void Run(const std::string& command) {
  if (command == "boxes") {
    std::string s;
    for (QMessageBox* box : OpenBoxes())
      s += "box|" + box->windowTitle().toStdString() + "|" + box->text().toStdString() + "\n";
    return Reply(s);
  }
  if (command == "ok") {
    const std::vector<QMessageBox*> boxes = OpenBoxes();
    if (boxes.empty()) return Reply("no box\n");
    Reply("pressed\n");
    boxes.front()->button(QMessageBox::Ok)->click();
    return;
  }
  QWidget* window = MainWindow();
  if (!window) return Reply("no window\n");
  if (command == "state") return Reply(Describe(window));
  if (command == "close") {
    Reply("closing\n");
    window->close();
    return;
  }
  if (command.rfind("click ", 0) == 0) {
    const QString caption = QString::fromStdString(command.substr(6));
    for (auto* b : window->findChildren<QAbstractButton*>())
      if (b->text() == caption) {
        b->click();
        return Reply("clicked\n");
      }
    return Reply("no such button\n");
  }
  Reply("unknown command\n");
}

void Listen() {
  auto* notifier = new QSocketNotifier(gIn, QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, [notifier] {
    char buf[512];
    const ssize_t got = read(gIn, buf, sizeof buf);
    if (got <= 0) {
      notifier->setEnabled(false);
      return;
    }
    gPending.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = gPending.find('\n')) != std::string::npos;) {
      const std::string line = gPending.substr(0, nl);
      gPending.erase(0, nl + 1);
      Run(line);
    }
  });
}

void StartDriver() {
  const char* in = std::getenv("QUORVEL_GUI_DRIVER_IN");
  const char* out = std::getenv("QUORVEL_GUI_DRIVER_OUT");
  if (!in || !out) return;
  gIn = std::atoi(in);
  gOut = std::atoi(out);
  // The application is still being built: start listening from its event loop.
  QMetaObject::invokeMethod(qApp, &Listen, Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDriver)

extern "C" int epoll_create1(int flags) {
  if (std::getenv("QUORVEL_GUI_DRIVER_NO_EPOLL")) {
    errno = EMFILE;
    return -1;
  }
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_create1"));
  return real ? real(flags) : (errno = ENOSYS, -1);
}
