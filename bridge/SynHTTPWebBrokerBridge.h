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

#include "platform/httpapi/THttpServerRequest.h"
#include "platform/rtl/Variant.h"
#include "platform/webbroker/TWebRequestHandler.h"

namespace quorvel {

struct SynHTTPWebBrokerBridgeTesting;

class TSynHtttpWebBrokerBridge {
 public:
  // The construction with an owner (configuration, server, URL, threads)
  // and the properties Active and Port come with the server part.

  virtual ~TSynHtttpWebBrokerBridge();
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

  // Fields in declaration order. Still to come with the server part, before
  // FReqHandler: FOwner (not owned), FIniFile (owned), FActive, FRoot, FPort,
  // FHttpServer (owned).
  webbroker::TWebRequestHandler* FReqHandler = nullptr;  // not owned; set once by the constructor
};

}  // namespace quorvel
