// TCookieCollection: the cookies of one response, in the order they were added.
//
// Owns its cookies; references returned by Add and Items stay valid until
// the cookie is deleted or the collection is cleared or freed. Not thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "platform/webbroker/TCookie.h"

namespace quorvel::webbroker {

class TCookieCollection {
 public:
  TCookieCollection() = default;
  TCookieCollection(const TCookieCollection&) = delete;
  TCookieCollection& operator=(const TCookieCollection&) = delete;

  TCookie& Add();
  int Count() const { return static_cast<int>(items_.size()); }
  TCookie& Items(int index) const { return *items_.at(index); }
  void Delete(int index) { items_.erase(items_.begin() + index); }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TCookie>> items_;
};

}  // namespace quorvel::webbroker
