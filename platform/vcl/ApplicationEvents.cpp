/*
 * Links each events component to the global application while both exist.
 */
#include "platform/vcl/ApplicationEvents.h"

#include "platform/vcl/Application.h"

namespace quorvel::vcl {

TApplicationEvents::TApplicationEvents(rtl::TComponent* owner) : rtl::TComponent(owner) {
  if (Application) {
    application_ = Application;
    application_->AddApplicationEvents(this);
  }
}

TApplicationEvents::~TApplicationEvents() {
  // Null when none existed at creation, or when the application was destroyed first.
  if (application_) {
    application_->RemoveApplicationEvents(this);
  }
}

}  // namespace quorvel::vcl
