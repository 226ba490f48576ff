/*
 * Decides whether one action item answers a request and runs it; SetDefault keeps at most one
 * default per collection by clearing the flag on the others.
 */
#include "platform/webbroker/TWebActionItem.h"

#include "platform/webbroker/PathMask.h"
#include "platform/webbroker/TWebActionItems.h"
#include "platform/webbroker/TWebRequest.h"
#include "platform/webbroker/TWebResponse.h"

namespace quorvel::webbroker {

TWebActionItem::TWebActionItem(TWebActionItems* Collection)
    : rtl::TComponent(nullptr), collection_(Collection) {}

void TWebActionItem::SetDefault(bool value) {
  if (value && collection_) {
    for (int i = 0; i < collection_->Count(); ++i) {
      TWebActionItem& other = collection_->Items(i);
      if (&other != this) other.default_ = false;
    }
  }
  default_ = value;
}

bool TWebActionItem::Matches(const TWebRequest& Request) const {
  return enabled_ && (methodType_ == TMethodType::mtAny || methodType_ == Request.MethodType()) &&
         MatchesMask(Request.InternalPathInfo(), pathInfo_);
}

bool TWebActionItem::DispatchAction(TWebRequest& Request, TWebResponse& Response, bool DoDefault) {
  // The default path skips the method and path checks but still needs the item enabled; otherwise
  // Matches decides.
  if (!((DoDefault && default_ && enabled_) || Matches(Request))) return false;
  bool handled = true;
  if (producer_) Response.SetContent(producer_->Content());
  // Handled starts true, so an item without OnAction counts as handled, and the handler may clear
  // it.
  if (onAction_) onAction_(this, Request, Response, handled);
  return handled;
}

}  // namespace quorvel::webbroker
