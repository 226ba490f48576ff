// The main form of the GUI host on the real window library, bridge and sample
// module: its table, the idle update, the buttons, the configuration, the
// error boxes of a failing bridge and of failing module actions, and the
// order in which the program's halt frees everything.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "hosts/gui/uWebGUIMain.h"
#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ErrorBox.h"
#include "platform/webbroker/ApplicationExceptionHook.h"
#include "platform/webbroker/RequestHandlerFactory.h"
#include "platform/webbroker/TWebActionItem.h"
#include "platform/webbroker/TWebModule.h"
#include "platform/webbroker/TWebRequestHandler.h"
#include "platform/webbroker/TWebResponse.h"
#include "sample/uWebModule.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/rtl/ChildProcess.h"

namespace quorvel {
namespace {

using gui::testing::FakeOpener;
using gui::testing::FreePort;
using gui::testing::HttpGet;
using gui::testing::HttpResult;
using gui::testing::RunUntil;

// Installs the window library's handler only when no application exception hook is set yet, so a
// hook set earlier stays in place; kProgramUnits runs it after the forms unit and before the
// bridge unit, so the hook exists before the bridge starts.
void InstallWindowExceptionHook() {
  if (!webbroker::ApplicationExceptionHook())
    webbroker::SetApplicationExceptionHook(&vcl::HandleApplicationException);
}

// The program's units, in its order.
const rtl::TUnitInfo kProgramUnits[] = {
    rtl::kSysUtilsUnit,
    vcl::kFormsUnit,
    {"ApplicationExceptionHook", &InstallWindowExceptionHook, nullptr},
    kSynHTTPWebBrokerBridgeUnit,
};

// QString::toStdString yields UTF-8, so captions and texts can be compared with narrow literals.
std::string Utf8(const QString& s) { return s.toStdString(); }

// The configuration file beside this test program is shared by every test
// process of it: each holds the lock from writing the file until its bridge
// has read it.
class ConfigurationLock {
 public:
  // Blocks in flock until no other test process holds "<program>.lock"; if the file cannot be
  // opened, fd_ stays -1 and the constructor goes on without the lock.
  ConfigurationLock() {
    fd_ = open((rtl::ProgramPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  // Closing the descriptor drops the flock lock, so the lock lasts exactly as long as this
  // object's scope.
  ~ConfigurationLock() {
    if (fd_ >= 0) close(fd_);
  }
  ConfigurationLock(const ConfigurationLock&) = delete;
  ConfigurationLock& operator=(const ConfigurationLock&) = delete;

 private:
  int fd_ = -1;
};

// A snapshot taken by the error-box observer at the moment a box appears, so the form's visibility
// and whether it is already the main form reflect that moment, not a later one.
struct SeenBox {
  QMessageBox* box;
  std::string caption;
  std::string text;
  bool formVisible;
  bool formIsMain;
};

// A web module whose one action sets some content and then raises.
template <class E>
class TRaisingModule : public webbroker::TWebModule {
 public:
  // Static inline members of the template, so TFailingModule and TAbortingModule each count on
  // their own; they are atomic because the action runs on server threads.
  static inline std::atomic<int> calls{0};
  static inline std::atomic<bool> onGuiThread{false};
  // Set by a test before any request is sent and only read afterwards by the action.
  static inline std::thread::id guiThread;

  explicit TRaisingModule(rtl::TComponent* AOwner) : webbroker::TWebModule(AOwner) {
    // The one action is marked default, so requests such as /fail and /abort reach it although it
    // has no path of its own.
    webbroker::TWebActionItem* item = &Actions().Add();
    item->SetDefault(true);
    item->SetOnAction(
        [](rtl::TComponent*, webbroker::TWebRequest&, webbroker::TWebResponse& Response, bool&) {
          ++calls;
          if (std::this_thread::get_id() == guiThread) onGuiThread = true;
          // Content is set before the throw; the tests expect this content to still reach the
          // client with status 200.
          Response.SetContent(webbroker::SystemFromAscii("set before the error"));
          throw E(rtl::NativeFromAscii("The module failed"));
        });
  }
};
using TFailingModule = TRaisingModule<rtl::Exception>;
using TAbortingModule = TRaisingModule<rtl::EAbort>;
// Provides TFailingModuleClassInfo, which the tests pass to SetWebModuleClass.
QUORVEL_COMPONENT_CLASS(TFailingModule);
QUORVEL_COMPONENT_CLASS(TAbortingModule);

class MainForm : public ::testing::Test {
 protected:
  // Every test initialises the units in program order, then points the shared request handler, if
  // the bridge unit made one, at the sample module.
  void SetUp() override {
    rtl::InitializeUnits(kProgramUnits, std::size(kProgramUnits));
    if (webbroker::CurrentRequestHandler())
      webbroker::CurrentRequestHandler()->SetWebModuleClass(WebModule1Class);
    vcl::SetErrorBoxObserver([this](QMessageBox* box) {
      if (onBox_) onBox_();
      // Form4 is checked for null because a box can appear while CreateForm has not yet returned
      // the form.
      seen_.push_back({box, Utf8(box->windowTitle()), Utf8(box->text()), Form4 && Form4->Visible(),
                       vcl::Application->MainForm() != nullptr});
      // pressOk_ is true by default, so each box is dismissed unless a test turns this off.
      if (pressOk_) PressOk(box);
    });
    port_ = FreePort();
    ASSERT_GT(port_, 0);
  }

  // The observer goes first so that freeing records no boxes; the globals are cleared so the next
  // test's SetUp starts without dangling pointers.
  void TearDown() override {
    vcl::SetErrorBoxObserver(nullptr);
    vcl::Application->FreeComponents();
    rtl::FinalizeUnits();
    Form4 = nullptr;
    WebModule1 = nullptr;
  }

  // A zero-delay timer clicks OK on a later event-loop pass, after the box is shown; using the box
  // as context drops the timer if the box is destroyed first.
  static void PressOk(QMessageBox* box) {
    QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
  }

  // Writes the configuration beside this program and creates the main form,
  // whose FormCreate starts the server from it.
  // `justBefore` runs right before the form is created.
  void CreateMainForm(const std::string& root = "",
                      const std::function<void()>& justBefore = nullptr) {
    // The lock spans both writing the file and CreateForm, whose FormCreate reads it.
    ConfigurationLock lock;
    // Example: port 40123 with an empty root writes "[Server]\r\nPort=40123\r\nRoot=\r\n".
    gui::testing::WriteFile(
        rtl::ChangeFileExt(rtl::ProgramPath(), ".ini"),
        "[Server]\r\nPort=" + std::to_string(port_) + "\r\nRoot=" + root + "\r\n");
    // Runs under the lock and after the file is written, so a failure set up here hits only the
    // server made by this CreateForm.
    if (justBefore) justBefore();
    vcl::Application->CreateForm(&TForm4ClassInfo, Form4);
  }

  // Lets the window run until the idle update has enabled Stop or Start.
  bool FirstIdlePass() {
    // Before the idle update both buttons are enabled; the update leaves exactly one enabled, so a
    // difference means it has run. This gives up after RunUntil's 30 s default.
    return RunUntil([] { return Form4->ButtonStop->Enabled() != Form4->ButtonStart->Enabled(); });
  }

  int port_ = -1;
  std::vector<SeenBox> seen_;
  bool pressOk_ = true;
  std::function<void()> onBox_;
};

TEST_F(MainForm, TheWindowShowsItsControlsAtTheirStoredPlacesAndTexts) {
  CreateMainForm();
  ASSERT_NE(Form4, nullptr);
  EXPECT_EQ(vcl::Application->MainForm(), Form4);
  Form4->Show();
  QWidget* window = Form4->Widget();
  EXPECT_EQ(Utf8(window->windowTitle()), "Form4");
  EXPECT_EQ(window->size(), QSize(399, 235));
  EXPECT_EQ(Form4->Left(), 271);
  EXPECT_EQ(Form4->Top(), 114);
  EXPECT_EQ(window->font().family(), "Tahoma");
  EXPECT_EQ(window->font().pixelSize(), 11);

  auto* label = static_cast<QLabel*>(Form4->Label1->Widget());
  EXPECT_EQ(Utf8(label->text()), "Port");
  EXPECT_EQ(label->pos(), QPoint(24, 48));
  auto* edit = static_cast<QLineEdit*>(Form4->EditPort->Widget());
  EXPECT_EQ(Utf8(edit->text()), "8080");
  EXPECT_EQ(edit->geometry(), QRect(24, 67, 121, 21));
  // EditPort's tab order, 2, falls between Stop (1) and Open Browser (3).
  struct {
    vcl::TButton* button;
    const char* caption;
    QRect place;
    int tabOrder;
  } const buttons[] = {
      {Form4->ButtonStart, "Start", QRect(24, 8, 75, 25), 0},
      {Form4->ButtonStop, "Stop", QRect(105, 8, 75, 25), 1},
      {Form4->ButtonOpenBrowser, "Open Browser", QRect(24, 112, 107, 25), 3},
  };
  for (const auto& b : buttons) {
    auto* w = static_cast<QPushButton*>(b.button->Widget());
    EXPECT_EQ(Utf8(w->text()), b.caption);
    EXPECT_EQ(w->geometry(), b.place) << b.caption;
    EXPECT_EQ(w->parentWidget(), window) << b.caption;
    EXPECT_EQ(b.button->TabOrder(), b.tabOrder) << b.caption;
  }
  EXPECT_EQ(Form4->EditPort->TabOrder(), 2);
  EXPECT_EQ(Form4->ApplicationEvents1->Owner(), Form4);

  // A picture of the window after its first idle pass, for people to look at.
  ASSERT_TRUE(FirstIdlePass());
  // The file name depends on kUnicodeText, so the two text builds keep separate pictures.
  const std::string file = std::string(QUORVEL_SCREENSHOT_DIR) + "/QuorvelGui-" +
                           (rtl::kUnicodeText ? "unicode" : "ansi32") + ".png";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  EXPECT_TRUE(window->grab().save(QString::fromStdString(file), "PNG")) << file;
  EXPECT_TRUE(seen_.empty());
}

TEST_F(MainForm, AfterTheFirstIdlePassOnlyStopIsEnabledAndTheButtonsChangeNothing) {
  CreateMainForm();
  ASSERT_NE(Form4->Server(), nullptr);
  // The server answers from FormCreate on, before the window opens.
  EXPECT_EQ(HttpGet(port_, "/").status, 200);
  // Before any idle pass every control has its design state.
  EXPECT_TRUE(Form4->ButtonStart->Enabled());
  EXPECT_TRUE(Form4->ButtonStop->Enabled());
  EXPECT_TRUE(Form4->EditPort->Enabled());
  Form4->Show();
  ASSERT_TRUE(FirstIdlePass());
  EXPECT_FALSE(Form4->ButtonStart->Enabled());
  EXPECT_TRUE(Form4->ButtonStop->Enabled());
  EXPECT_FALSE(Form4->EditPort->Enabled());
  EXPECT_FALSE(Form4->EditPort->Widget()->isEnabled());

  Form4->ButtonStop->Click();
  Form4->ButtonStart->Click();
  // A condition that never holds just runs the event loop for 100 ms, giving any effect of the
  // clicks time to show.
  RunUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(Form4->Server()->Active());
  EXPECT_FALSE(Form4->ButtonStart->Enabled());
  EXPECT_TRUE(Form4->ButtonStop->Enabled());
  EXPECT_FALSE(Form4->EditPort->Enabled());
  const HttpResult page = HttpGet(port_, "/after-stop");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<P>URL:/after-stop</P>"), std::string::npos) << page.body;
  EXPECT_TRUE(seen_.empty());
}

TEST_F(MainForm, TheFormsDestructionStopsTheServerWhileItsComponentsStillExist) {
  CreateMainForm();
  ASSERT_EQ(HttpGet(port_, "/").status, 200);
  bool stoppedBeforeComponentsWent = false;
  // The form table's own OnDestroy runs first; then see what it left.
  Form4->SetOnDestroy([&, formDestroy = Form4->OnDestroy()](rtl::TComponent* Sender) {
    ASSERT_TRUE(formDestroy);
    formDestroy(Sender);
    stoppedBeforeComponentsWent = HttpGet(port_, "/", 5).status == -1 &&
                                  Form4->ButtonStop->Widget() && Form4->ComponentCount() == 6;
  });
  vcl::Application->FreeComponents();
  // Cleared because TearDown frees components again and must not reach the freed form.
  Form4 = nullptr;
  EXPECT_TRUE(stoppedBeforeComponentsWent);
  EXPECT_EQ(HttpGet(port_, "/").status, -1);
}

TEST_F(MainForm, TheServerFollowsTheConfigurationWhileOpenBrowserOpensPort8080WithoutRoot) {
  FakeOpener opener;
  opener.Install();
  CreateMainForm("site");
  ASSERT_NE(Form4->Server(), nullptr);
  // Both sides pass through UnicodeFromNative so the server's port string compares the same way in
  // either text build.
  EXPECT_EQ(rtl::UnicodeFromNative(rtl::NativeFromAscii(std::to_string(port_))),
            rtl::UnicodeFromNative(webbroker::NativeFromSystem(Form4->Server()->Port())));
  EXPECT_EQ(HttpGet(port_, "/site/page").status, 200);
  // With Root=site only paths under /site are served.
  EXPECT_EQ(HttpGet(port_, "/page").status, 404);
  Form4->Show();
  ASSERT_TRUE(FirstIdlePass());
  // The port field keeps its design text, not the configured port.
  EXPECT_EQ(Form4->EditPort->Text(), u"8080");

  Form4->ButtonOpenBrowser->Click();
  ASSERT_TRUE(RunUntil([&] { return !opener.Opened().empty(); }));
  EXPECT_EQ(opener.Opened(), "http://localhost:8080\n");
}

TEST_F(MainForm, OpenBrowserPutsThePortFieldTextIntoTheAddressUnchanged) {
  FakeOpener opener;
  opener.Install();
  CreateMainForm();
  struct {
    rtl::UnicodeString text;
    std::string address;
  } const cases[] = {
      {u" 80a ", "http://localhost: 80a "},
      {u"8080/x?y=1&z", "http://localhost:8080/x?y=1&z"},
      {u"$(echo no);", "http://localhost:$(echo no);"},
      {u"\u00E9t\u00E9", "http://localhost:\xC3\xA9t\xC3\xA9"},
      {u"", "http://localhost:"},
  };
  for (const auto& c : cases) {
    // The fake opener's file is removed before each case, because Opened reads any existing file.
    std::filesystem::remove(opener.Dir() / "opened");
    // Cases: surrounding spaces and letters stay; a path and query are appended as given; shell
    // syntax arrives as literal text; "été" arrives as UTF-8; empty text leaves a bare trailing
    // colon.
    Form4->EditPort->SetText(c.text);
    Form4->ButtonOpenBrowser->Click();
    ASSERT_TRUE(RunUntil([&] { return !opener.Opened().empty(); })) << c.address;
    EXPECT_EQ(opener.Opened(), c.address + "\n");
  }
}

// While set, the request queue of a new server cannot be made: this
// program's epoll_create1 fails as when no descriptor is left.
std::atomic<bool> gNoEpoll{false};

TEST_F(MainForm,
       ABridgeThatCannotBeCreatedGivesOneBoxBeforeTheWindowOpensThenAWindowWithoutServer) {
  // gNoEpoll is true only while this CreateForm runs; it is cleared right after, so later servers
  // can be made.
  CreateMainForm("", [] { gNoEpoll = true; });
  gNoEpoll = false;

  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(seen_[0].formVisible);
  EXPECT_FALSE(seen_[0].formIsMain);  // still inside its creation
  // The box's caption is the application title.
  EXPECT_EQ(seen_[0].caption, Utf8(QString::fromStdU16String(vcl::Application->Title())));
  // The server's own set-up failed: no descriptor for its request queue.
  EXPECT_NE(seen_[0].text.find("Too many open files"), std::string::npos) << seen_[0].text;
  ASSERT_NE(Form4, nullptr);
  EXPECT_EQ(vcl::Application->MainForm(), Form4);
  EXPECT_EQ(Form4->Server(), nullptr);
  EXPECT_EQ(HttpGet(port_, "/").status, -1);

  // Without a bridge the window offers Start and the port field.
  Form4->Show();
  ASSERT_TRUE(FirstIdlePass());
  EXPECT_TRUE(Form4->ButtonStart->Enabled());
  EXPECT_FALSE(Form4->ButtonStop->Enabled());
  EXPECT_TRUE(Form4->EditPort->Enabled());
  Form4->ButtonStart->Click();
  Form4->ButtonStop->Click();

  // Closing it ends the message loop; freeing it frees no bridge.
  QTimer::singleShot(0, [] { Form4->Close(); });
  vcl::Application->Run();
  EXPECT_TRUE(vcl::Application->Terminated());
  vcl::Application->FreeComponents();
  // The count is still 1: starting, stopping and freeing with no bridge showed no further box.
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(MainForm, AFailingActionShowsOneBoxPerRequestFromItsServerThreadAndTheAnswerWaitsForIt) {
  TFailingModule::guiThread = std::this_thread::get_id();
  // Boxes are left open so each request's server thread waits on its own box.
  pressOk_ = false;
  CreateMainForm();
  webbroker::CurrentRequestHandler()->SetWebModuleClass(&TFailingModuleClassInfo);
  Form4->Show();

  constexpr int kRequests = 2;
  std::atomic<int> answered{0};
  HttpResult results[kRequests];
  std::vector<std::jthread> clients;
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] {
      results[i] = HttpGet(port_, "/fail");
      ++answered;
    });
  // Both boxes are open before any answer arrives, so the two requests fail in parallel on server
  // threads.
  ASSERT_TRUE(RunUntil([&] { return seen_.size() == kRequests; }));
  // 200 ms more to show that no answer gets through while the boxes are open.
  RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(vcl::OpenErrorBoxes().size(), static_cast<size_t>(kRequests));
  // The box text adds a full stop to the exception message "The module failed".
  for (const SeenBox& box : seen_) EXPECT_EQ(box.text, "The module failed.");
  EXPECT_FALSE(TFailingModule::onGuiThread);

  // Each box holds only its own request.
  PressOk(seen_[0].box);
  ASSERT_TRUE(RunUntil([&] { return answered == 1; }));
  RunUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(answered, 1);
  PressOk(seen_[1].box);
  ASSERT_TRUE(RunUntil([&] { return answered == kRequests; }));
  for (const HttpResult& r : results) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "set before the error");
  }
  EXPECT_EQ(seen_.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(TFailingModule::calls, kRequests);
}

TEST_F(MainForm, AnActionRaisingEAbortShowsNoBox) {
  CreateMainForm();
  webbroker::CurrentRequestHandler()->SetWebModuleClass(&TAbortingModuleClassInfo);
  std::atomic<bool> done{false};
  HttpResult result;
  std::jthread client([&] {
    result = HttpGet(port_, "/abort");
    done = true;
  });
  ASSERT_TRUE(RunUntil([&] { return done.load(); }));
  // Gives a late box 100 ms to appear before checking that none did.
  RunUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "set before the error");
  EXPECT_EQ(TAbortingModule::calls, 1);
  EXPECT_TRUE(seen_.empty());
}

// Reports on standard output when it is freed, with whether the port still answers.
class TFreeProbe : public rtl::TComponent {
 public:
  TFreeProbe(rtl::TComponent* owner, std::string name, int port)
      : rtl::TComponent(owner), name_(std::move(name)), port_(port) {}
  // Writes straight to descriptor 1 so the lines keep the destruction order even when the process
  // ends through Halt.
  ~TFreeProbe() override {
    std::string line = name_;
    if (port_ > 0)
      line += HttpGet(port_, "/", 5).status == -1 ? " (server gone)" : " (server running)";
    line += "\n";
    (void)!write(1, line.data(), line.size());
  }

 private:
  std::string name_;
  int port_;
};

// 22 is the byte length of the literal.
void ReportFinalization() { (void)!write(1, "bridge unit finalised\n", 22); }

TEST(GuiProgramHalt,
     ClosingTheWindowFreesModuleThenFormAndBridgeThenTheSharedHandlerAndExitsWith0) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // Runs in a child process because Halt ends the whole process.
  auto child = rtl::testing::RunInChild([port] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    {
      ConfigurationLock lock;
      gui::testing::WriteFile(rtl::ChangeFileExt(rtl::ProgramPath(), ".ini"),
                              "[Server]\r\nPort=" + std::to_string(port) + "\r\n");
      // Between the window library and the bridge, so finalised just after the bridge unit.
      static const rtl::TUnitInfo units[] = {kProgramUnits[0],
                                             kProgramUnits[1],
                                             kProgramUnits[2],
                                             {"Report", nullptr, &ReportFinalization},
                                             kProgramUnits[3]};
      rtl::InitializeUnits(units, std::size(units));
      if (webbroker::CurrentRequestHandler())
        webbroker::CurrentRequestHandler()->SetWebModuleClass(WebModule1Class);
      vcl::Application->Initialize();
      vcl::Application->CreateForm(&TForm4ClassInfo, Form4);
    }
    // A second web module created through Application; its probe shows it is freed first, while
    // the server still runs.
    vcl::Application->CreateForm(&TWebModule1ClassInfo, WebModule1);
    new TFreeProbe(WebModule1, "extra web module freed", port);
    new TFreeProbe(Form4, "form freed", port);
    // Port 0 makes this probe skip the HTTP check.
    new TFreeProbe(webbroker::CurrentRequestHandler(), "shared handler freed", 0);
    // Close the window the way its close button does once it has served a request.
    QTimer::singleShot(0, [port] {
      // Waits inside the running loop for the idle update's state, then serves one request before
      // closing.
      RunUntil([] { return Form4->ButtonStop->Enabled() && !Form4->ButtonStart->Enabled(); });
      const std::string line = "served " + std::to_string(HttpGet(port, "/").status) + "\n";
      (void)!write(1, line.data(), line.size());
      Form4->Widget()->close();
    });
    vcl::Application->Run();
    // Halt(0) exits with code 0 after the frees and unit finalisations whose lines the parent
    // checks.
    rtl::Halt(0);
  });
  ASSERT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out,
            "served 200\n"
            "extra web module freed (server running)\n"
            "form freed (server gone)\n"
            "shared handler freed\n"
            "bridge unit finalised\n");
}

}  // namespace
}  // namespace quorvel

// Defined in this test program so calls reach it before libc's; while gNoEpoll is set it fails
// with EMFILE as if no descriptors were left.
extern "C" int epoll_create1(int flags) {
  if (quorvel::gNoEpoll) {
    errno = EMFILE;
    return -1;
  }
  using Real = int (*)(int);
  // The next definition is looked up once through RTLD_NEXT; if none is found, the call fails with
  // ENOSYS.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_create1"));
  return real ? real(flags) : (errno = ENOSYS, -1);
}
