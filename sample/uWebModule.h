// uWebModule: the sample web module. Its one action answers every request
// with a short HTML page showing the request's host, URL and client address.
//
// The request handler creates and pools the instances; an instance holds no
// state between requests and serves one request at a time.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/webbroker/TWebModule.h"

namespace quorvel {

class TWebModule1 : public webbroker::TWebModule {
 public:
  // Loads the module's design: one default action item, WebActionItem1,
  // whose OnAction is WebModule1WebActionItem1Action.
  explicit TWebModule1(rtl::TComponent* AOwner);

  void WebModule1WebActionItem1Action(rtl::TComponent* Sender, webbroker::TWebRequest& Request,
                                      webbroker::TWebResponse& Response, bool& Handled);
};

QUORVEL_COMPONENT_CLASS(TWebModule1);

// The design's size in the form designer; stored, never read.
inline constexpr int kWebModule1Height = 150;
inline constexpr int kWebModule1Width = 215;

// The unit variable the hosts pass to CreateForm; the console host leaves it empty.
extern TWebModule1* WebModule1;
// The class reference the GUI host registers with the shared request handler.
extern rtl::TComponentClass WebModule1Class;

// The page for the three values, in the text form of this build.
webbroker::SystemString BuildSamplePage(const rtl::NativeString& host, const rtl::NativeString& url,
                                        const rtl::NativeString& remoteAddr);

}  // namespace quorvel
