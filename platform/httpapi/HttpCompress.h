// Content codings: the deflate routine and the rules that decide when a
// response body is compressed.
//
// A compression routine (THttpSocketCompress) transforms `data` in place,
// compressing when `compress` is true, and returns the name of its content
// coding; an empty name means it failed (or cannot go that way) and left
// `data` unchanged. Calling it on an empty string gives its name. Routines keep
// their zlib state per thread, so any thread may call them at any time.
// Request bodies are inflated by the server itself (InflateRaw), so a routine
// need not decompress.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/httpapi/THttpServerRequest.h"

namespace quorvel::httpapi {

using THttpSocketCompress = RawUtf8 (*)(std::string& data, bool compress);

// "deflate": raw deflate data (zlib, no header or trailer) at level 1, in a
// window of 32 KiB, or of the smallest power of two from 512 bytes up that the
// body fits in. It only compresses: asked to decompress it fails.
RawUtf8 CompressDeflate(std::string& data, bool compress);

enum class TInflateResult { Ok, Malformed, TooLarge, NoRoom };
// Asked before the output grows to the capacity given; false refuses it.
using TInflateGrowth = std::function<bool(size_t capacity)>;
// Inflates raw deflate data into `output` (replaced), never past `limit`
// bytes; NoRoom when `mayGrow` refused a growth.
TInflateResult InflateRaw(std::string_view input, std::string& output, size_t limit,
                          const TInflateGrowth& mayGrow = nullptr);

// Whether an Accept-Encoding value lists `coding`: comma-separated items with
// blanks around them ignored, each compared exactly (case included) with the
// coding up to a ";"; of the parameters only "q=0" counts, and refuses it.
bool AcceptsCoding(std::string_view acceptEncoding, std::string_view coding);

// Text, JSON, XML, JavaScript, SVG and icons: a non-empty type that begins,
// ignoring case, with "TEXT/", "IMAGE/SVG", "IMAGE/X-ICO", "APPLICATION/JSON",
// "APPLICATION/XML" or "APPLICATION/JAVASCRIPT".
bool IsCompressibleContentType(std::string_view contentType);

}  // namespace quorvel::httpapi
