// The GUI host: start the units, register the sample web module with the
// shared request handler, create the main form (its server starts with it)
// and the extra web module, run the window until it is closed, halt. Built as
// QuorvelGui and QuorvelGui32 from the same source.
//
// At the halt the application's exit procedure frees what it owns, the last
// created first: the extra TWebModule1, then the form, whose FormDestroy frees
// the bridge. Only then are the units finalised in reverse order, the bridge
// unit first, which frees the shared request handler.
#include <exception>
#include <iterator>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "hosts/gui/uWebGUIMain.h"
#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/System.h"
#include "platform/vcl/Application.h"
#include "platform/webbroker/ApplicationExceptionHook.h"
#include "platform/webbroker/RequestHandlerFactory.h"
#include "platform/webbroker/TWebRequestHandler.h"
#include "sample/uWebModule.h"

namespace {

// The window application takes the errors of web modules unless someone set
// a hook before it: they are shown in its error box.
void InitializeApplicationExceptionHook() {
  using namespace quorvel;
  if (!webbroker::ApplicationExceptionHook())
    webbroker::SetApplicationExceptionHook(&vcl::HandleApplicationException);
}

// Link order: the run-time library's exception support, the window library
// (whose application then takes the web modules' errors), then the bridge.
const quorvel::rtl::TUnitInfo kUnits[] = {
    quorvel::rtl::kSysUtilsUnit,
    quorvel::vcl::kFormsUnit,
    {"ApplicationExceptionHook", &InitializeApplicationExceptionHook, nullptr},
    quorvel::kSynHTTPWebBrokerBridgeUnit,
};

}  // namespace

int main() {
  using namespace quorvel;
  try {
    rtl::InitializeUnits(kUnits, std::size(kUnits));
  } catch (...) {
    rtl::HandleUnhandledException(std::current_exception());
  }
  try {
    // The first call creates the shared handler; the class is in place before
    // the server can hand it a request.
    if (webbroker::CurrentRequestHandler())
      webbroker::CurrentRequestHandler()->SetWebModuleClass(WebModule1Class);
    vcl::Application->Initialize();
    vcl::Application->CreateForm(&TForm4ClassInfo, Form4);
    vcl::Application->CreateForm(&TWebModule1ClassInfo, WebModule1);
    vcl::Application->Run();
  } catch (...) {
    rtl::HandleUnhandledException(std::current_exception());
  }
  rtl::Halt(0);
}
