// Raising the layer's setup error from code that knows nothing of text.
//
// The engine is built once for every variant of the stack, while the
// exception it raises carries the variant's native text. The engine calls
// RaiseHttpApiError; each variant's quorvel_httpapi_errors_<variant> defines
// it (HttpApiExceptions.cpp), and the build links the program's own variant.
#pragma once

namespace quorvel::httpapi {

// Raises EHttpApiServer "<call> failed: <system text> (<errorCode>)".
[[noreturn]] void RaiseHttpApiError(const char* call, int errorCode);
// Raises EHttpApiServer with `message` (ASCII) and error number EINVAL: a
// setting the engine cannot work with.
[[noreturn]] void RaiseHttpApiSettingError(const char* message);

}  // namespace quorvel::httpapi
