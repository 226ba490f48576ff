// RequestHandlerFactory: how WebBroker finds the request handler of the process.
//
// A process-wide function without arguments; no handler when it is unset.
// The bridge unit installs its shared handler's getter, the console web
// application replaces it with one that returns the application. Setting and
// reading are atomic; the factory itself decides its own thread rules.
#pragma once

namespace quorvel::webbroker {

class TWebRequestHandler;

using TRequestHandlerFactory = TWebRequestHandler* (*)();

TRequestHandlerFactory RequestHandlerFactory();
void SetRequestHandlerFactory(TRequestHandlerFactory factory);

// The handler that the factory returns, or null when the factory is unset.
TWebRequestHandler* CurrentRequestHandler();

}  // namespace quorvel::webbroker
