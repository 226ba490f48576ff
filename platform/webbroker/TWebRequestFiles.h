// TWebRequestFiles: the files a request's content carried (multipart uploads).
//
// Filled by a content parser that understands the content's format; the
// default parser understands none, so its list stays empty. Not thread-safe.
#pragma once

#include <vector>

#include "platform/rtl/Variant.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

struct TWebRequestFile {
  rtl::NativeString FieldName;
  rtl::NativeString FileName;
  rtl::NativeString ContentType;
  TBytes Content;
};

class TWebRequestFiles {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const TWebRequestFile& Items(int index) const { return items_.at(index); }
  void Add(TWebRequestFile file) { items_.push_back(std::move(file)); }

 private:
  std::vector<TWebRequestFile> items_;
};

}  // namespace quorvel::webbroker
