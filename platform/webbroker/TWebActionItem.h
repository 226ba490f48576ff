// TWebActionItem: one action of a web module: when it answers a request and
// what it runs.
//
// An item runs for a request when it is Enabled, its MethodType is mtAny or
// the request's, and its PathInfo mask matches the request's
// InternalPathInfo (an empty PathInfo matches every path). The module's
// Default item (at most one per collection) runs, when enabled, for a request
// no item has handled, whatever its method and path. Running an item sets
// Handled to True, assigns the producer's content when there is a producer
// and then calls OnAction with the item as sender.
//
// Owned by its TWebActionItems; the producer is not owned. Configured before
// the module serves requests and only read while it does.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/rtl/Variant.h"
#include "platform/webbroker/TCustomContentProducer.h"
#include "platform/webbroker/WebEvents.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

class TWebActionItems;

class TWebActionItem : public rtl::TComponent {
 public:
  // Enabled, mtAny, empty PathInfo, no producer, not the default.
  explicit TWebActionItem(TWebActionItems* Collection);  // not owned

  TWebActionItems* Collection() const { return collection_; }
  bool Default() const { return default_; }
  // Making an item the default clears the flag of every other item.
  void SetDefault(bool value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value) { enabled_ = value; }
  TMethodType MethodType() const { return methodType_; }
  void SetMethodType(TMethodType value) { methodType_ = value; }
  const rtl::NativeString& PathInfo() const { return pathInfo_; }
  void SetPathInfo(rtl::NativeString value) { pathInfo_ = std::move(value); }
  TCustomContentProducer* Producer() const { return producer_; }
  void SetProducer(TCustomContentProducer* value) { producer_ = value; }
  const THTTPMethodEvent& OnAction() const { return onAction_; }
  void SetOnAction(THTTPMethodEvent value) { onAction_ = std::move(value); }

  // True when the item accepts the request by method type and path.
  bool Matches(const TWebRequest& Request) const;
  // Runs the item when it matches, or with `DoDefault` when it is the enabled
  // default; returns whether the request is handled.
  bool DispatchAction(TWebRequest& Request, TWebResponse& Response, bool DoDefault);

 private:
  TWebActionItems* collection_;  // not owned
  bool default_ = false;
  bool enabled_ = true;
  TMethodType methodType_ = TMethodType::mtAny;
  rtl::NativeString pathInfo_;
  TCustomContentProducer* producer_ = nullptr;  // not owned
  THTTPMethodEvent onAction_;
};

}  // namespace quorvel::webbroker
