// TCookie: one cookie that a response means to set.
//
// A plain value owned by its TCookieCollection. Not thread-safe.
#pragma once

#include "platform/rtl/Variant.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

class TCookie {
 public:
  // Expires() holds this when the cookie has no expiry date (a session cookie).
  static constexpr TDateTime kNoExpiry = -1.0;

  TCookie() = default;

  const rtl::NativeString& Name() const { return name_; }
  void SetName(rtl::NativeString v) { name_ = std::move(v); }
  const rtl::NativeString& Value() const { return value_; }
  void SetValue(rtl::NativeString v) { value_ = std::move(v); }
  const rtl::NativeString& Domain() const { return domain_; }
  void SetDomain(rtl::NativeString v) { domain_ = std::move(v); }
  const rtl::NativeString& Path() const { return path_; }
  void SetPath(rtl::NativeString v) { path_ = std::move(v); }
  TDateTime Expires() const { return expires_; }
  void SetExpires(TDateTime v) { expires_ = v; }
  bool Secure() const { return secure_; }
  void SetSecure(bool v) { secure_ = v; }
  bool HttpOnly() const { return httpOnly_; }
  void SetHttpOnly(bool v) { httpOnly_ = v; }

  // The value of a Set-Cookie header line for this cookie:
  // "name=value; path=...; domain=...; expires=<RFC 1123 date>; secure; httponly",
  // each attribute only when it is set.
  rtl::NativeString HeaderValue() const;

 private:
  rtl::NativeString name_;
  rtl::NativeString value_;
  rtl::NativeString domain_;
  rtl::NativeString path_;
  TDateTime expires_ = kNoExpiry;
  bool secure_ = false;
  bool httpOnly_ = false;
};

}  // namespace quorvel::webbroker
