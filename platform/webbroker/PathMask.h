// MatchesMask: the file-mask matching that action items use for PathInfo.
//
// "*" stands for any run of characters, "?" for any one character, "[abc]",
// "[a-z]" and "[!abc]" for one character of (or not of) a set. Letters
// compare without regard to ASCII case. An empty mask matches every text, so
// an action item without a path answers any path.
#pragma once

#include "platform/rtl/Variant.h"

namespace quorvel::webbroker {

bool MatchesMask(rtl::NativeStringView text, rtl::NativeStringView mask);

}  // namespace quorvel::webbroker
