/*
 * Builds the content fields on first use by asking the request to extract them, and keeps them for
 * later calls.
 */
#include "platform/webbroker/TContentParser.h"

#include "platform/webbroker/TWebRequest.h"

#if QUORVEL_WEBBROKER_HAS_CONTENT

namespace quorvel::webbroker {

TContentParser::TContentParser(TWebRequest& request) : request_(request) {}

TContentParser::~TContentParser() = default;

rtl::TStringList& TContentParser::ContentFields() {
  if (!contentFields_) {
    auto fields = std::make_unique<rtl::TStringList>();
    request_.ExtractContentFields(*fields);
    // The list is stored only after extraction returns, so an extraction that throws leaves
    // nothing cached and the next call tries again.
    contentFields_ = std::move(fields);
  }
  return *contentFields_;
}

const TWebRequestFiles& TContentParser::Files() { return files_; }

}  // namespace quorvel::webbroker

#endif
