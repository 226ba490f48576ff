// Reaches into a bridge for tests: a bridge with only its callback around any
// request handler, its callback, and what its server registered.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "platform/httpapi/THttpApiServer.h"

namespace quorvel {

struct SynHTTPWebBrokerBridgeTesting {
  static std::unique_ptr<TSynHtttpWebBrokerBridge> Make(webbroker::TWebRequestHandler* handler) {
    return std::unique_ptr<TSynHtttpWebBrokerBridge>(
        new TSynHtttpWebBrokerBridge(TSynHtttpWebBrokerBridge::TCallbackOnly{}, handler));
  }
  static std::uint32_t Call(TSynHtttpWebBrokerBridge& bridge, httpapi::THttpServerRequest& ctxt) {
    return bridge.ProcessHttpRequest(ctxt);
  }
  static webbroker::TWebRequestHandler* Handler(const TSynHtttpWebBrokerBridge& bridge) {
    return bridge.FReqHandler;
  }
  static const webbroker::SystemString& Root(const TSynHtttpWebBrokerBridge& bridge) {
    return bridge.FRoot;
  }
  static std::vector<httpapi::RawUtf8> RegisteredUrls(const TSynHtttpWebBrokerBridge& bridge) {
    return bridge.FHttpServer ? bridge.FHttpServer->RegisteredUrls()
                              : std::vector<httpapi::RawUtf8>{};
  }
  static int ThreadCount(const TSynHtttpWebBrokerBridge& bridge) {
    return bridge.FHttpServer ? bridge.FHttpServer->ThreadCount() : 0;
  }
};

}  // namespace quorvel
