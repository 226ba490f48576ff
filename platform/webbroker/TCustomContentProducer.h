// TCustomContentProducer: a component that produces a response's content.
//
// An action item with a producer assigns the producer's Content to the
// response before it calls its own handler. The item does not own the
// producer. Content is called on the serving thread.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

class TCustomContentProducer : public rtl::TComponent {
 public:
  using rtl::TComponent::TComponent;
  virtual SystemString Content() = 0;
};

}  // namespace quorvel::webbroker
