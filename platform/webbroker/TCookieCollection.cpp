/*
 * Keeps each cookie as its own heap object, so references handed out survive the vector's growth.
 */
#include "platform/webbroker/TCookieCollection.h"

namespace quorvel::webbroker {

TCookie& TCookieCollection::Add() {
  items_.push_back(std::make_unique<TCookie>());
  return *items_.back();
}

}  // namespace quorvel::webbroker
