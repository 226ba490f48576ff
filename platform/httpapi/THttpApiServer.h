// THttpApiServer: the HTTP server with its own request queue, standing in for
// the kernel HTTP server that the system was written against.
//
// Construction creates the request queue and starts the server's own thread.
// Prefixes "http://HOST:PORT/ROOT/" are registered with AddUrl; requests
// outside every registered prefix, and every request while no callback is
// set, are answered 404 by the server. Clone adds threads on the same queue;
// each server thread calls the request callback for the requests it receives,
// so callbacks run concurrently, each with the context of its own thread.
//
// Ownership: the creator owns the server; freeing it closes the listeners,
// stops and joins every thread (own and clones; a running callback is waited
// for) and closes the connections, and returns only after all of that.
// Threads: every member may be called from any thread but a server thread;
// configuration calls are serialised. Raises EHttpApiServer when a system call
// fails while the server is set up (constructor, Clone).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/THttpServerRequest.h"
#include "platform/httpapi/UrlPrefix.h"

namespace quorvel::httpapi {

class THttpApiServer;
class THttpEngine;

// Called on each server thread when it starts and before it ends.
using TNotifyThreadEvent = std::function<void(THttpApiServer& sender)>;

// AddUrl's result when this process holds the prefix already.
inline constexpr int kErrorAlreadyExists = 183;

class THttpApiServer {
 public:
  // CreateSuspended: the server's own thread starts only with Start().
  // QueueName and ProcessName are kept for the caller; the queue is private to
  // this server either way.
  explicit THttpApiServer(bool CreateSuspended = false, std::string_view QueueName = {},
                          TNotifyThreadEvent OnStart = nullptr, TNotifyThreadEvent OnStop = nullptr,
                          std::string_view ProcessName = {});
  virtual ~THttpApiServer();
  THttpApiServer(const THttpApiServer&) = delete;
  THttpApiServer& operator=(const THttpApiServer&) = delete;

  // Starts the own thread of a server created suspended; otherwise nothing.
  void Start();

  // Registers the prefix built from the arguments (see UrlPrefix.h), first
  // reserving it through AddUrlAuthorize when aRegisterURI is set (the outcome
  // of the reservation is ignored). Returns 0; kErrorAlreadyExists when this
  // process holds the prefix already; EINVAL for a port that is not 1..65535;
  // EPROTONOSUPPORT for Https; else the errno of the failed socket call
  // (EADDRINUSE for a port in use). Roots on one port share its listener.
  // aContext is accepted and ignored: requests carry no context, so nothing
  // reads it.
  int AddUrl(std::string_view aRoot, std::string_view aPort = "80", bool Https = false,
             std::string_view aDomainName = "*", bool aRegisterURI = false, uint64_t aContext = 0);
  // Unregisters a prefix this server registered: 0, or ENOENT when it holds
  // none such. Never touches the reservation. With the last prefix of a port
  // its listener closes, and a request still arriving on a connection of the
  // port closes that connection unanswered.
  int RemoveUrl(std::string_view aRoot, std::string_view aPort = "80", bool Https = false,
                std::string_view aDomainName = "*");
  // Reserves the prefix for everyone ("D:(A;;GA;;;S-1-1-0)") in the
  // reservation store, replacing a reservation of the same prefix, or only
  // deletes it. Returns an empty text on success, else what failed.
  static RawUtf8 AddUrlAuthorize(std::string_view aRoot, std::string_view aPort = "80",
                                 bool Https = false, std::string_view aDomainName = "*",
                                 bool OnlyDelete = false);

  // Registers a content coding: response bodies of at least aCompressMinSize
  // bytes are compressed with it for clients that accept it; with "deflate"
  // registered, request bodies sent with Content-Encoding "deflate" are
  // inflated before the callback sees them. The server's own thread uses it
  // from its next request on; clones made later copy it.
  virtual void RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize = 1024);

  // The request callback; setting it does nothing else. The server's own
  // thread uses it from its next request on; clones made later copy it.
  TOnHttpServerRequest OnRequest() const;
  void SetOnRequest(TOnHttpServerRequest aEvent);

  // Adds ChildThreadCount threads on this server's queue, each started at once
  // with a copy of the callback and the compression settings as they are now.
  // Makes none while no callback is set.
  void Clone(int ChildThreadCount);

  // Server threads made (own thread, once started, and clones).
  int ThreadCount() const;
  // Client connections open at the moment.
  int ConnectionCount() const;
  // Prefixes this server has registered, in registration order.
  std::vector<RawUtf8> RegisteredUrls() const;
  const RawUtf8& QueueName() const { return queueName_; }
  const RawUtf8& ProcessName() const { return processName_; }

 private:
  std::function<void()> Notifier(const TNotifyThreadEvent& event);
  void StartOwnThread();

  RawUtf8 queueName_;
  RawUtf8 processName_;
  TNotifyThreadEvent onStart_;
  TNotifyThreadEvent onStop_;

  mutable std::mutex mutex_;  // serialises configuration calls
  bool started_ = false;
  std::vector<TUrlPrefix> prefixes_;  // registered by this server
  std::unique_ptr<THttpEngine> engine_;
};

// A short text for an AddUrl or RemoveUrl result, for reports:
// "the prefix is already registered by this process" for kErrorAlreadyExists,
// the system's text for an errno value.
RawUtf8 HttpApiErrorText(int result);

}  // namespace quorvel::httpapi
