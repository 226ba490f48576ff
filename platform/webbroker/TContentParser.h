// TContentParser: WebBroker's default parser of a request's content.
//
// It splits a form body ("name=value&...") into ContentFields and finds no
// files. A request builds its parser on first use and frees it with itself;
// the parser refers to its request and must not outlive it. Not thread-safe.
// Only the generations that carry request content have it.
#pragma once

#include <memory>

#include "platform/rtl/StringList.h"
#include "platform/webbroker/TWebRequestFiles.h"
#include "platform/webbroker/WebTypes.h"

#if QUORVEL_WEBBROKER_HAS_CONTENT

namespace quorvel::webbroker {

class TWebRequest;

class TContentParser {
 public:
  explicit TContentParser(TWebRequest& request);  // not owned
  virtual ~TContentParser();
  TContentParser(const TContentParser&) = delete;
  TContentParser& operator=(const TContentParser&) = delete;

  // The content's name=value entries, split on first use.
  virtual rtl::TStringList& ContentFields();
  virtual const TWebRequestFiles& Files();

 private:
  TWebRequest& request_;
  std::unique_ptr<rtl::TStringList> contentFields_;
  TWebRequestFiles files_;
};

}  // namespace quorvel::webbroker

#endif
