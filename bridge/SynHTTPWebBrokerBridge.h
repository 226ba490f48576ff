// SynHTTPWebBrokerBridge: the bridge between the HTTP server and WebBroker.
//
// TSynHtttpWebBrokerBridge turns every request the server hands its callback
// into a TSynWebReqest/TSynWebResponse pair and lets its request handler
// serve the pair. The callback keeps no state between calls and takes no
// lock, so the server's threads may call it all at once; the request handler
// (not owned) must outlive every call.
//
// ProcessHttpRequest returns the response's status code. When an Exception
// reaches it (the handler could not take a web module for the request), it
// frees both adapters, the response first, and answers 500 with its own
// error page naming the request and the error. Any other raised object
// leaves it, after both adapters are freed.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/httpapi/THttpServerRequest.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Variant.h"
#include "platform/webbroker/TWebRequestHandler.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::rtl {
class TIniFile;
}
namespace quorvel::httpapi {
class THttpApiServer;
}

namespace quorvel {

struct SynHTTPWebBrokerBridgeTesting;

// WebBroker's request handler under a class of this unit; the process-wide
// one is made by SharedRequestHandler.
class TSynWebRequestHandler : public webbroker::TWebRequestHandler {
 public:
  using webbroker::TWebRequestHandler::TWebRequestHandler;
};

// The process-wide request handler, created without owner on the first call
// and kept until the unit is finalised. Takes no lock: the hosts call it on
// the main thread during start-up only.
webbroker::TWebRequestHandler* SharedRequestHandler();

// The unit's initialisation installs SharedRequestHandler as WebBroker's
// RequestHandlerFactory; its finalisation frees the shared handler. Both act
// once per process, however often the unit is listed.
extern const rtl::TUnitInfo kSynHTTPWebBrokerBridgeUnit;

// The bridge object: reads the configuration file beside the program
// ("Server"/"Root", "Server"/"Port"), runs one THttpApiServer with 32 threads
// for the prefix http://+:PORT/ROOT/, and hands every request to its request
// handler: the owner when the owner is a request handler, else the shared
// one. Created and freed on one thread (the main thread in both hosts); its
// fields never change after construction, so the server threads read them
// without a lock. Construction raises what setting up the server raises,
// after releasing what it built. A failed URL registration does not fail
// construction: it is reported on standard error and Active is still True.
class TSynHtttpWebBrokerBridge {
 public:
  explicit TSynHtttpWebBrokerBridge(rtl::TComponent* AOwner);
  // Unregisters the prefix, then frees the server (waiting for every server
  // thread) and the configuration object.
  virtual ~TSynHtttpWebBrokerBridge();

  bool Active() const { return FActive; }
  // The configured port text, exactly as read.
  const webbroker::SystemString& Port() const { return FPort; }
  TSynHtttpWebBrokerBridge(const TSynHtttpWebBrokerBridge&) = delete;
  TSynHtttpWebBrokerBridge& operator=(const TSynHtttpWebBrokerBridge&) = delete;

 private:
  friend struct SynHTTPWebBrokerBridgeTesting;

  // A bridge with only its request callback: no configuration and no server.
  // Tests build one around any request handler through
  // SynHTTPWebBrokerBridgeTesting.
  struct TCallbackOnly {};
  TSynHtttpWebBrokerBridge(TCallbackOnly, webbroker::TWebRequestHandler* reqHandler);

  // The server's request callback (TOnHttpServerRequest bound to the bridge).
  std::uint32_t ProcessHttpRequest(httpapi::THttpServerRequest& Ctxt);

  // The steps of destruction; also undoes a construction that failed.
  void Teardown() noexcept;

  rtl::TComponent* FOwner = nullptr;        // not owned
  std::unique_ptr<rtl::TIniFile> FIniFile;  // owned
  bool FActive = false;
  webbroker::SystemString FRoot;                         // as read, untrimmed
  webbroker::SystemString FPort;                         // as read
  std::unique_ptr<httpapi::THttpApiServer> FHttpServer;  // owned
  webbroker::TWebRequestHandler* FReqHandler = nullptr;  // not owned; set once by the constructor
};

}  // namespace quorvel
