// IWebDispatcher: what a web module instance offers the request handler.
//
// The handler takes an instance from its pool, calls DispatchRequest on the
// serving thread, passes what it raises to the application's exception
// hook, and calls EndRequest once that is over, before the instance goes
// back to the pool. An instance serves one request at a time.
#pragma once

namespace quorvel::webbroker {

class TWebRequest;
class TWebResponse;

class IWebDispatcher {
 public:
  // Runs the request through the instance's actions; True when one handled it.
  virtual bool DispatchRequest(TWebRequest& Request, TWebResponse& Response) = 0;
  // The request and response of the last dispatch are about to be freed.
  virtual void EndRequest() noexcept = 0;

 protected:
  ~IWebDispatcher() = default;
};

}  // namespace quorvel::webbroker
