// THttpRequestParser: HTTP/1 framing of the requests on one connection.
//
// Fed the unconsumed bytes of a connection, it finds the end of a request's
// head, refuses framing that RFC 9112 has a server refuse (a missing or
// repeated Host, a Transfer-Encoding other than one "chunked", or one beside
// Content-Length), parses the head and body with Boost.Beast's basic_parser
// and fills the input side of a request context: Method, URL as sent, the
// InHeaders block (the known headers first, in their fixed order, a repeated
// one joined into one line, then the others in arrival order, then
// "RemoteIP: <peer>"), InContent and InContentType. It knows nothing of
// sockets.
//
// Owned by one connection and used by whichever thread holds the connection at
// the time; never by two at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/httpapi/HttpLimits.h"
#include "platform/httpapi/THttpServerRequest.h"

namespace quorvel::httpapi {

// What the framing learned about a request beyond what the context holds.
struct THttpRequestFacts {
  int Version = 11;       // 10 or 11
  bool KeepAlive = true;  // by the HTTP/1.x rules and the Connection header
  bool IsHead = false;
  bool ExpectContinue = false;  // "Expect: 100-continue" on an HTTP/1.1 request
  bool DeflateBody = false;     // Content-Encoding is exactly "deflate"
  // Joined values inside the context's InHeaders, as offset and length.
  uint32_t HostPos = 0, HostLen = 0;
  bool HasHost = false;
  uint32_t AcceptEncodingPos = 0, AcceptEncodingLen = 0;
  // How the body is framed: its Content-Length, or in chunks of unknown total.
  bool Chunked = false;
  uint64_t ContentLength = 0;
};

class THttpRequestParser {
 public:
  enum class TStatus {
    NeedMore,  // the request is not complete; feed again with more bytes
    Complete,  // the context holds the whole request
    Refused,   // answer RefusalStatus() and close the connection
  };

  explicit THttpRequestParser(const THttpLimits& limits);
  ~THttpRequestParser();
  THttpRequestParser(const THttpRequestParser&) = delete;
  THttpRequestParser& operator=(const THttpRequestParser&) = delete;

  // Parses from the start of `data`, which holds every byte of the connection
  // not consumed yet; `consumed` says how many of them this call used. The
  // input side of `ctxt` is filled from the head on; while the body is not
  // complete the caller keeps that input side for the next call.
  TStatus Feed(std::string_view data, THttpServerRequest& ctxt, std::string_view peer,
               size_t& consumed);

  // Forgets the request, ready for the next one on the connection.
  void Reset();

  bool InBody() const { return state_ == TState::Body; }
  int RefusalStatus() const { return refusal_; }
  const THttpRequestFacts& Facts() const { return facts_; }
  std::string_view AcceptEncoding(const THttpServerRequest& ctxt) const;
  std::string_view Host(const THttpServerRequest& ctxt) const;

 private:
  class TBeast;
  friend class TBeast;
  enum class TState { Head, Body, Done };

  TStatus Refuse(int status);
  TStatus ParseHead(std::string_view data, size_t headEnd, THttpServerRequest& ctxt,
                    std::string_view peer, size_t& consumed);
  TStatus ParseBody(std::string_view data, THttpServerRequest& ctxt, size_t& consumed);

  const THttpLimits& limits_;  // not owned; the server's copy
  TState state_ = TState::Head;
  size_t scanned_ = 0;  // bytes of the head already searched for its end
  int refusal_ = 0;
  THttpRequestFacts facts_;
  std::unique_ptr<TBeast> beast_;  // the Beast parser of the current request
};

}  // namespace quorvel::httpapi
