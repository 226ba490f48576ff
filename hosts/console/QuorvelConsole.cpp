// The console host: start the units (the web application and its server come
// up while they start), register the sample web module, print the banner,
// wait for ESC, halt. Built as QuorvelConsole, QuorvelConsole32 and
// QuorvelConsoleClassic from the same source.
#include <exception>
#include <iterator>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "bridge/SynWebApp.h"
#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/System.h"
#include "platform/webbroker/TWebApplication.h"
#include "sample/uWebModule.h"

namespace {

// Link order: the run-time library's exception support first, then the
// system's units as each uses the one before.
const quorvel::rtl::TUnitInfo kUnits[] = {
    quorvel::rtl::kSysUtilsUnit,
    quorvel::kSynHTTPWebBrokerBridgeUnit,
    quorvel::kSynWebAppUnit,
};

}  // namespace

int main() {
  using namespace quorvel;
  rtl::SetIsConsole(true);
  try {
    rtl::InitializeUnits(kUnits, std::size(kUnits));
  } catch (...) {
    // The exception support is finalised by now: a run-time error 217.
    rtl::HandleUnhandledException(std::current_exception());
  }
  try {
    webbroker::GlobalWebApplication()->Initialize();
    webbroker::GlobalWebApplication()->CreateForm(&TWebModule1ClassInfo, WebModule1);
    webbroker::GlobalWebApplication()->Run();
  } catch (...) {
    rtl::HandleUnhandledException(std::current_exception());
  }
  rtl::Halt(0);
}
