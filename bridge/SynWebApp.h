// SynWebApp: WebBroker's web application as a console server.
//
// TSynWebApplication is the request handler of its own bridge: creating it
// starts the HTTP server; Run prints the listening banner and blocks until
// the Escape key is pressed on the console. The unit's initialisation
// creates the application as GlobalWebApplication, so the server listens
// while the program is still starting; ReleaseWebApplication frees it at halt.
// Main thread only; the server threads reach it only as a request handler.
#pragma once

#include <memory>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "platform/rtl/System.h"
#include "platform/webbroker/TWebApplication.h"

namespace quorvel {

class TSynWebApplication : public webbroker::TWebApplication {
 public:
  // Raises what the bridge's construction raises; the half-built application
  // is then destroyed.
  explicit TSynWebApplication(rtl::TComponent* AOwner);
  // Frees the bridge (URL unregistered, server stopped), then the modules.
  ~TSynWebApplication() override;

  // Writes "Server Listening on http://localhost:<port> ..." and "Press ESC
  // to quit" and returns once an Escape key-down record has been read.
  // Raises EInOutError when a line cannot be written and EOSError when
  // console input cannot be read.
  void Run() override;

 private:
  std::unique_ptr<TSynHtttpWebBrokerBridge> fServer;
};

// Creates the application (no owner) and stores it in GlobalWebApplication;
// once per process. An exception from the constructor passes through.
void CreateWebApplication();

extern const rtl::TUnitInfo kSynWebAppUnit;

}  // namespace quorvel
