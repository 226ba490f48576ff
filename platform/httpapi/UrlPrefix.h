// URL prefixes: how a registration's root, port and host become the prefix
// "http://HOST:PORT/ROOT/", and how a request target is matched against a root.
//
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/httpapi/THttpServerRequest.h"

namespace quorvel::httpapi {

struct TUrlPrefix {
  RawUtf8 Text;  // "http://+:8080/shop/"
  RawUtf8 Root;  // "/shop/": bytes <= 32 trimmed at both ends, "/" added in front and behind
  RawUtf8 Port;  // as given, "80" when empty
  RawUtf8 Host;  // as given ("+", "*" or a host name)
  bool Https = false;
};

TUrlPrefix BuildUrlPrefix(std::string_view aRoot, std::string_view aPort, bool Https,
                          std::string_view aDomainName);

// The port of a prefix as a number, or 0 when the text is not a port (1..65535).
unsigned ParsePort(std::string_view port);

// The root in the form RootMatches takes: lower case, without its trailing "/"
// ("" for "/").
RawUtf8 RootKey(std::string_view root);

// The path of a request target (origin form or absolute form), percent-decoded
// and with its dot segments removed, into `out`. Empty when the target has no
// path (asterisk or authority form).
void NormalizeRequestPath(std::string_view target, std::string& out);

// Whether a normalised path lies under a root key: it begins with the key,
// ASCII case ignored, and the key ends at a segment boundary.
bool RootMatches(std::string_view normalizedPath, std::string_view rootKey);

// Whether a Host header value names `host` (lower case); the port is ignored.
bool HostMatches(std::string_view hostHeader, std::string_view host);

}  // namespace quorvel::httpapi
