/*
 * Keeps the factory in one atomic function pointer; the release store and the acquire load make
 * whatever was set up before SetRequestHandlerFactory visible to a thread that loads the pointer.
 */
#include "platform/webbroker/RequestHandlerFactory.h"

#include <atomic>

namespace quorvel::webbroker {

namespace {
std::atomic<TRequestHandlerFactory> gFactory{nullptr};
}  // namespace

TRequestHandlerFactory RequestHandlerFactory() { return gFactory.load(std::memory_order_acquire); }

void SetRequestHandlerFactory(TRequestHandlerFactory factory) {
  gFactory.store(factory, std::memory_order_release);
}

TWebRequestHandler* CurrentRequestHandler() {
  TRequestHandlerFactory factory = RequestHandlerFactory();
  return factory ? factory() : nullptr;
}

}  // namespace quorvel::webbroker
