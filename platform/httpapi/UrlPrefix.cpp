/*
 * Turns root, port and host arguments into a prefix and a match key, and turns a request target
 * into a normalised path to test against them. NormalizeRequestPath strips any scheme and
 * authority, the query and the fragment, percent-decodes what is left, then removes dot segments.
 * RootMatches compares that path to a RootKey at a segment boundary, and HostMatches compares a
 * Host header without its port.
 */
#include "platform/httpapi/UrlPrefix.h"

#include <algorithm>
#include <charconv>

#include "platform/rtl/Ascii.h"

namespace quorvel::httpapi {

namespace {

using rtl::AsciiLower;
using rtl::HexDigitValue;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Cuts at the last '/': "/a/b" becomes "/a", and text without a slash becomes empty.
void DropLastSegment(std::string& out) {
  size_t slash = out.rfind('/');
  out.resize(slash == std::string::npos ? 0 : slash);
}

// Dot-segment removal on `in`, appended to `out` (which starts empty).
void RemoveDotSegments(std::string_view in, std::string& out) {
  // Static, so that `in` can be pointed at it and still view characters that stay alive.
  static constexpr std::string_view kSlash = "/";
  while (!in.empty()) {
    if (StartsWith(in, "../")) {
      in.remove_prefix(3);
    } else if (StartsWith(in, "./") || StartsWith(in, "/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = kSlash;
    } else if (StartsWith(in, "/../")) {
      // "/../c" leaves "/c" in `in` and drops the last segment of `out`, so "/a/b/../c" ends as
      // "/a/c".
      in.remove_prefix(3);
      DropLastSegment(out);
    } else if (in == "/..") {
      in = kSlash;
      DropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment with its leading slash, up to the next slash: "/a" of "/a/b".
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      std::string_view seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
}

}  // namespace

TUrlPrefix BuildUrlPrefix(std::string_view aRoot, std::string_view aPort, bool Https,
                          std::string_view aDomainName) {
  TUrlPrefix p;
  while (!aRoot.empty() && static_cast<unsigned char>(aRoot.front()) <= 32) aRoot.remove_prefix(1);
  while (!aRoot.empty() && static_cast<unsigned char>(aRoot.back()) <= 32) aRoot.remove_suffix(1);
  // After bytes up to space are trimmed, "" gives "/", "api" gives "/api/", and "/api/" stays as
  // it is.
  if (aRoot.empty()) {
    p.Root = "/";
  } else {
    if (aRoot.front() != '/') p.Root = "/";
    p.Root.append(aRoot);
    if (aRoot.back() != '/') p.Root += '/';
  }
  p.Port = aPort.empty() ? RawUtf8("80") : RawUtf8(aPort);
  p.Host.assign(aDomainName);
  p.Https = Https;
  p.Text = Https ? "https://" : "http://";
  p.Text += p.Host;
  p.Text += ':';
  p.Text += p.Port;
  p.Text += p.Root;
  return p;
}

unsigned ParsePort(std::string_view port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // A partial parse such as "80a", empty text, 0 and values above 65535 all give 0.
  if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return 0;
  return v;
}

// "/Api/" gives "/api". The root "/" gives an empty key, which RootMatches accepts for any path
// that starts with '/'.
RawUtf8 RootKey(std::string_view root) {
  RawUtf8 key;
  key.reserve(root.size());
  for (char c : root) key += AsciiLower(c);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

void NormalizeRequestPath(std::string_view target, std::string& out) {
  out.clear();
  if (target.empty()) return;
  if (target[0] != '/') {
    // Absolute form: skip "scheme://authority".
    size_t scheme = target.find("://");
    // A target that neither starts with '/' nor holds "://", such as "*", gives an empty path.
    if (scheme == std::string_view::npos) return;
    size_t slash = target.find_first_of("/?#", scheme + 3);
    if (slash == std::string_view::npos || target[slash] != '/') {
      out = "/";
      return;
    }
    target.remove_prefix(slash);
  }
  // The path ends at the query or the fragment. Two single-byte searches:
  // find_first_of looks each byte of a long target up in the set one at a time.
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  // Decoded into a per-thread scratch string, so no request allocates here
  // once the thread has seen its longest path; the runs between escapes are
  // copied whole.
  thread_local std::string decoded;
  decoded.clear();
  size_t i = 0;
  while (i < target.size()) {
    const size_t pct = std::min(target.find('%', i), target.size());
    decoded.append(target.substr(i, pct - i));
    i = pct;
    if (i == target.size()) break;
    // An escape needs two hex digits after the '%'. "%41" becomes 'A', while "%4" at the end or
    // "%zz" keeps the '%' and copies the rest as text.
    if (i + 2 < target.size()) {
      int hi = HexDigitValue(target[i + 1]);
      int lo = HexDigitValue(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoding comes before dot-segment removal, so "%2e%2e" is removed just like "..", and
        // "%2F" splits segments.
        decoded += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    decoded += '%';
    ++i;
  }
  RemoveDotSegments(decoded, out);
}

bool RootMatches(std::string_view path, std::string_view rootKey) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() < rootKey.size()) return false;
  for (size_t i = 0; i < rootKey.size(); ++i)
    if (AsciiLower(path[i]) != rootKey[i]) return false;
  // The key must end at a segment: key "/api" matches "/api" and "/api/x" but not "/apix". Only
  // the path bytes are lowercased here, because RootKey lowercased the key already.
  return path.size() == rootKey.size() || path[rootKey.size()] == '/' || rootKey.empty();
}

bool HostMatches(std::string_view hostHeader, std::string_view host) {
  std::string_view name = hostHeader;
  if (!name.empty() && name[0] == '[') {
    size_t close = name.find(']');
    name = close == std::string_view::npos ? name : name.substr(0, close + 1);
  } else {
    // Cuts at the last ':', so "Example.com:8080" gives "Example.com". A bracketed "[::1]:80"
    // keeps "[::1]".
    name = name.substr(0, name.rfind(':'));
  }
  return rtl::EqualsNoCase(name, host);
}

}  // namespace quorvel::httpapi
