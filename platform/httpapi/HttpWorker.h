// THttpWorker: the HTTP state one server thread owns and reuses for every
// request, and the settings it serves with. The engine makes one for each
// thread it starts on the event core; a connection finds it in the thread its
// readiness reached.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/HttpResponse.h"
#include "platform/httpapi/THttpServerRequest.h"

namespace quorvel::httpapi {

struct TCompressCoding {
  RawUtf8 Name;
  THttpSocketCompress Function = nullptr;
  size_t MinSize = 0;
};

// What a server thread serves with. Immutable once published.
struct TServeSettings {
  TOnHttpServerRequest Callback;  // empty: the thread answers 404 itself
  std::vector<TCompressCoding> Codings;
  std::string AcceptEncodingLine;  // "Accept-Encoding: deflate\r\n", empty without codings
  bool InflatesDeflate = false;    // a "deflate" coding is registered
};

struct THttpWorker final : TServerThread {
  const std::atomic<const TServeSettings*>* Settings = nullptr;  // not owned
  std::atomic<const TServeSettings*> Fixed{nullptr};  // a clone's copy, taken when it was made
  THttpServerRequest Ctxt;
  TByteBuffer Read;     // socket input, before it is known to belong to a connection
  std::string Head;     // the response head being built
  std::string Path;     // the normalised request path
  std::string Scratch;  // inflated request bodies
  THttpDateCache Date;
};

// Every server thread of an engine's core is a THttpWorker.
inline THttpWorker& HttpWorker(TServerThread& thread) { return static_cast<THttpWorker&>(thread); }

}  // namespace quorvel::httpapi
