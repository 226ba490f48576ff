#include "platform/vcl/ErrorBox.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/Form.h"

namespace quorvel::vcl {

namespace {

// One box asked for: posted to the GUI thread, then open, then closed.
struct BoxRequest {
  QString caption;
  QString text;
  bool onGuiThread = false;
  QPointer<QMessageBox> box;  // GUI thread only

  std::mutex mutex;
  std::condition_variable closedChanged;
  bool closed = false;  // guarded by mutex
};
using RequestPtr = std::shared_ptr<BoxRequest>;

struct Service {
  std::mutex mutex;
  bool running = false;              // guarded by mutex
  std::thread::id guiThread;         // guarded by mutex
  std::vector<RequestPtr> requests;  // guarded by mutex: posted or open, oldest first
  // GUI thread only:
  TErrorBoxObserver observer;
  int guiThreadWaits = 0;
};

// Never destroyed: a thread may still wait on it while the process ends.
Service& TheService() {
  static Service* service = new Service;
  return *service;
}

QString BoxText(const UnicodeString& text) {
  QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

bool IsClosed(const RequestPtr& r) {
  std::lock_guard lock(r->mutex);
  return r->closed;
}

void MarkClosed(const RequestPtr& r) {
  {
    std::lock_guard lock(r->mutex);
    if (r->closed) {
      return;
    }
    r->closed = true;
  }
  r->closedChanged.notify_all();
  Service& s = TheService();
  std::lock_guard lock(s.mutex);
  s.requests.erase(std::remove(s.requests.begin(), s.requests.end(), r), s.requests.end());
}

QWidget* BoxOwner(bool onGuiThread) {
  if (onGuiThread) {
    if (QWidget* active = QApplication::activeWindow()) {
      return active;
    }
  }
  if (Application && Application->MainForm()) {
    QWidget* main = Application->MainForm()->Widget();
    if (main && main->isVisible()) {
      return main;
    }
  }
  return nullptr;
}

// GUI thread: shows the box of `r` without waiting for it.
void Present(const RequestPtr& r) {
  if (IsClosed(r)) {
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Critical, r->caption, r->text, QMessageBox::Ok,
                              BoxOwner(r->onGuiThread));
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(r->onGuiThread ? Qt::ApplicationModal : Qt::NonModal);
  r->box = box;
  QObject::connect(box, &QDialog::finished, box, [r, box] {
    box->deleteLater();
    MarkClosed(r);
  });
  // A box that goes with its owner window counts as closed.
  QObject::connect(box, &QObject::destroyed, [r] { MarkClosed(r); });
  box->show();
  if (TheService().observer) {
    TheService().observer(box);
  }
}

void CloseBox(const RequestPtr& r, bool deleteNow) {
  if (QMessageBox* box = r->box) {
    box->done(QMessageBox::Ok);
    if (deleteNow) {
      delete box;
    }
  }
  MarkClosed(r);
}

void WaitOnGuiThread(const RequestPtr& r) {
  Service& s = TheService();
  ++s.guiThreadWaits;
  Present(r);
  if (!IsClosed(r) && r->box) {
    QEventLoop loop;
    QObject::connect(r->box, &QDialog::finished, &loop, &QEventLoop::quit);
    QObject::connect(r->box, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::DialogExec);
  }
  // The loop also ends when the application leaves its message loop; the box goes with it.
  if (!IsClosed(r)) {
    CloseBox(r, true);
  }
  --s.guiThreadWaits;
}

}  // namespace

UnicodeString ErrorBoxText(const rtl::Exception& e) {
  const rtl::Exception& base = e.BaseException();
  UnicodeString text =
      rtl::UnicodeFromNative(&base != &e && !base.Message().empty() ? base.Message() : e.Message());
  if (!text.empty() && text.back() > u'.') {
    text += u'.';
  }
  return text;
}

bool ShowErrorBox(const UnicodeString& caption, const UnicodeString& text) {
  auto r = std::make_shared<BoxRequest>();
  r->caption = BoxText(caption);
  r->text = BoxText(text);
  Service& s = TheService();
  std::unique_lock lock(s.mutex);
  if (std::this_thread::get_id() == s.guiThread && QCoreApplication::instance()) {
    r->onGuiThread = true;
    s.requests.push_back(r);
    lock.unlock();
    WaitOnGuiThread(r);
    return true;
  }
  if (!s.running) {
    return false;
  }
  s.requests.push_back(r);
  // Posted under the lock: the service stops before the QApplication goes.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [r] { Present(r); }, Qt::QueuedConnection);
  lock.unlock();
  std::unique_lock wait(r->mutex);
  r->closedChanged.wait(wait, [&] { return r->closed; });
  return true;
}

bool ShowApplicationErrorBox(const std::exception_ptr& e, void* address) {
  return ShowErrorBox(u"Application Error",
                      rtl::UnicodeFromNative(rtl::FormatExceptionReport(e, address)));
}

void SetErrorBoxObserver(TErrorBoxObserver observer) {
  TheService().observer = std::move(observer);
}

std::vector<QMessageBox*> OpenErrorBoxes() {
  Service& s = TheService();
  std::vector<RequestPtr> requests;
  {
    std::lock_guard lock(s.mutex);
    requests = s.requests;
  }
  std::vector<QMessageBox*> boxes;
  for (const RequestPtr& r : requests) {
    if (QMessageBox* box = r->box) {
      boxes.push_back(box);
    }
  }
  return boxes;
}

void StartErrorBoxService() {
  Service& s = TheService();
  std::lock_guard lock(s.mutex);
  s.running = true;
  s.guiThread = std::this_thread::get_id();
}

void StopErrorBoxService() {
  Service& s = TheService();
  std::vector<RequestPtr> requests;
  {
    std::lock_guard lock(s.mutex);
    s.running = false;
    requests = s.requests;
  }
  // A GUI-thread caller still waiting deletes its own box.
  for (const RequestPtr& r : requests) {
    CloseBox(r, !r->onGuiThread);
  }
}

bool GuiThreadWaitsForErrorBox() { return TheService().guiThreadWaits > 0; }

}  // namespace quorvel::vcl
