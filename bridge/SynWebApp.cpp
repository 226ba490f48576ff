/*
 * Runs a WebBroker application as a console server. The unit's initialisation creates a
 * TSynWebApplication, whose construction builds the bridge with the application as owner and so as
 * its request handler. Run then blocks on console input until Escape.
 */
#include "bridge/SynWebApp.h"

#include "platform/console/ConsoleInput.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"

namespace quorvel {

namespace {

// Counts calls to CreateWebApplication; only the first one creates an application.
int gCreateCounter = 0;

void WaitForEscapeKey() {
  const console::THandle input = console::GetStdHandle(console::STD_INPUT_HANDLE);
  // Reads one input record at a time; key-ups, other keys and non-key events are skipped.
  for (;;) {
    console::INPUT_RECORD record{};
    uint32_t read = 0;
    bool ok;
    if constexpr (rtl::kClassic)
      ok = console::ReadConsoleInputA(input, &record, 1, &read);
    else
      ok = console::ReadConsoleInputW(input, &record, 1, &read);
    if (!ok) rtl::RaiseLastOSError(static_cast<int>(console::GetLastError()));
    if (record.EventType == console::KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        record.Event.KeyEvent.wVirtualKeyCode == console::VK_ESCAPE)
      return;
  }
}

void InitializeSynWebApp() { CreateWebApplication(); }

}  // namespace

TSynWebApplication::TSynWebApplication(rtl::TComponent* AOwner)
    : webbroker::TWebApplication(AOwner) {
  // Passing this lets the bridge's constructor find the application as a request handler and serve
  // through it instead of the shared one.
  fServer = std::make_unique<TSynHtttpWebBrokerBridge>(this);
}

// The bridge goes first, in the body, so no server thread can still be calling the application
// when the base destructor runs.
TSynWebApplication::~TSynWebApplication() { fServer.reset(); }

void TSynWebApplication::Run() {
  rtl::NativeString line = rtl::NativeFromAscii("Server Listening on http://localhost:");
  line += webbroker::NativeFromSystem(fServer->Port());
  line += rtl::NativeFromAscii(" ...");
  rtl::WriteLn(line);
  rtl::WriteLn(rtl::NativeFromAscii("Press ESC to quit"));
  WaitForEscapeKey();
}

void CreateWebApplication() {
  if (++gCreateCounter != 1) return;
  auto* application = new TSynWebApplication(nullptr);
  webbroker::SetGlobalWebApplication(application);
}

const rtl::TUnitInfo kSynWebAppUnit{"SynWebApp", &InitializeSynWebApp, nullptr};

}  // namespace quorvel
