// libFuzzer target: the console's key decoder on arbitrary terminal bytes.
// Decodes the input as a stream of keys, as the console reader does, and
// checks what any caller relies on: progress on every key, no reads outside
// the buffer, and a decision that later bytes cannot change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/console/KeyDecoder.h"

using quorvel::console::DecodeKey;
using quorvel::console::TDecodeStatus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    const auto open = DecodeKey(rest, false);
    const auto whole = DecodeKey(rest, true);
    if (whole.Status != TDecodeStatus::Key || whole.Consumed == 0 || whole.Consumed > rest.size())
      std::abort();
    if (open.Status == TDecodeStatus::Key &&
        (open.Consumed != whole.Consumed || !(open.Key == whole.Key)))
      std::abort();
    rest = rest.subspan(whole.Consumed);
  }
  return 0;
}
