/*
 * Checks the URL-prefix helpers on their own, without a server. BuildUrlPrefix turns a root, port
 * text, https flag and host into the prefix text, and ParsePort checks port text.
 * NormalizeRequestPath decodes a request target and resolves its dot segments into a path, which
 * RootMatches then compares with a RootKey. HostMatches compares a Host header with a prefix's
 * host. Each test walks a table of inputs and expected results.
 */
#include <gtest/gtest.h>

#include "platform/httpapi/UrlPrefix.h"

namespace quorvel::httpapi {
namespace {

struct TPrefixCase {
  const char* root;
  const char* port;
  const char* expected;
};

TEST(UrlPrefix, RootIsTrimmedAndSlashedPortDefaultsTo80) {
  // Whitespace and control bytes such as \x01 are trimmed from both ends, and one slash is kept at
  // each end while inner spaces stay. An empty port becomes 80, and " 81" is copied into the
  // prefix unchecked.
  const TPrefixCase cases[] = {
      {"", "8080", "http://+:8080/"},
      {"/", "8080", "http://+:8080/"},
      {"   ", "8080", "http://+:8080/"},
      {"\t\r\n \x01", "8080", "http://+:8080/"},
      {"shop", "8080", "http://+:8080/shop/"},
      {"/shop", "8080", "http://+:8080/shop/"},
      {"shop/", "8080", "http://+:8080/shop/"},
      {"/shop/", "8080", "http://+:8080/shop/"},
      {"  shop  ", "8080", "http://+:8080/shop/"},
      {"a/b", "8080", "http://+:8080/a/b/"},
      {"my shop", "8080", "http://+:8080/my shop/"},
      {"shop", "", "http://+:80/shop/"},
      {"shop", " 81", "http://+: 81/shop/"},  // the port is taken as it is
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildUrlPrefix(c.root, c.port, false, "+").Text, c.expected)
        << "root [" << c.root << "]";
  EXPECT_EQ(BuildUrlPrefix("x", "443", true, "*").Text, "https://*:443/x/");
}

TEST(UrlPrefix, PortTextMustBeANumberFrom1To65535) {
  EXPECT_EQ(ParsePort("8080"), 8080u);
  EXPECT_EQ(ParsePort("65535"), 65535u);
  // Spaces before or after the number, letters, signs, 0, values over 65535 and text too long to
  // fit all give 0, the invalid result.
  for (const char* bad : {"0", "65536", "", " 80", "80 ", "8o", "-1", "99999999999"})
    EXPECT_EQ(ParsePort(bad), 0u) << bad;
}

struct TMatchCase {
  const char* target;
  const char* root;
  bool matches;
};

TEST(UrlPrefix, TargetMatchesRootAfterDecodingAndDotSegmentsCaseInsensitivelyAtSegmentBoundary) {
  // A target with a scheme and host is cut down to its path. "*" and the authority form
  // "example.com:443" match no root, not even "/".
  const TMatchCase cases[] = {
      {"/shop", "/shop/", true},
      {"/shop/", "/shop/", true},
      {"/shop/cart?x=1", "/shop/", true},
      {"/SHOP/Cart", "/shop/", true},
      {"/Shop", "/SHOP/", true},
      {"/%73hop/", "/shop/", true},
      {"/%53HOP", "/shop/", true},
      {"/a/../shop/x", "/shop/", true},
      {"/./shop", "/shop/", true},
      {"/shop/../shop/x", "/shop/", true},
      {"/shop?q", "/shop/", true},
      {"/shop#frag", "/shop/", true},
      {"http://example.com/shop/x", "/shop/", true},
      {"/shopping", "/shop/", false},
      {"/sho", "/shop/", false},
      {"/", "/shop/", false},
      {"/shop/../x", "/shop/", false},
      {"/shop/%2e%2e/x", "/shop/", false},
      {"/x/shop", "/shop/", false},
      {"*", "/", false},
      {"example.com:443", "/", false},
      {"/", "/", true},
      {"/anything/at/all", "/", true},
      {"http://example.com", "/", true},
      {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b/", false},
  };
  // One string is reused for every case, because NormalizeRequestPath writes its result into it.
  std::string path;
  for (const auto& c : cases) {
    NormalizeRequestPath(c.target, path);
    EXPECT_EQ(RootMatches(path, RootKey(c.root)), c.matches)
        << c.target << " under " << c.root << " (" << path << ")";
  }
}

TEST(UrlPrefix, DotSegmentsAreRemovedAsRfc3986Says) {
  // Worked example: in "/a/b/c/./../../g" the "." is dropped and the two ".." remove c and b,
  // leaving "/a/g". Escapes are decoded, "%2F" included, so "/a%2Fb" becomes "/a/b". Malformed
  // ones such as "%zz" or a trailing "%2" stay as they are, and the query and fragment are cut
  // off.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c/./../../g", "/a/g"}, {"/mid/content=5/../6", "/mid/6"},
      {"/a/b/..", "/a/"},           {"/a/b/.", "/a/b/"},
      {"/../../x", "/x"},           {"/a%2Fb", "/a/b"},
      {"/a%zzb", "/a%zzb"},         {"/a%2", "/a%2"},
      {"/%41%42c%", "/ABc%"},       {"/%%41%", "/%A%"},
      {"/p%41th?%42", "/pAth"},     {"/a#b?c", "/a"},
  };
  std::string path;
  for (const auto& [target, expected] : cases) {
    NormalizeRequestPath(target, path);
    EXPECT_EQ(path, expected) << target;
  }
}

TEST(UrlPrefix, HostMatchIgnoresPortAndCase) {
  EXPECT_TRUE(HostMatches("Example.COM:8080", "example.com"));
  EXPECT_TRUE(HostMatches("example.com", "example.com"));
  // A bracketed IPv6 host keeps its inner colons, and only the port after "]" is ignored.
  EXPECT_TRUE(HostMatches("[::1]:80", "[::1]"));
  EXPECT_FALSE(HostMatches("example.org", "example.com"));
  EXPECT_FALSE(HostMatches("", "example.com"));
}

}  // namespace
}  // namespace quorvel::httpapi
