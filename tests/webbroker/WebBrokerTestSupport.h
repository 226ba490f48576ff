// In-memory request and response for exercising the WebBroker model without
// a server: variables are whatever the test stores, and the response keeps
// everything it is given.
#pragma once

#include <map>
#include <string>

#include "platform/rtl/Text.h"
#include "platform/webbroker/DateTime.h"
#include "platform/webbroker/TWebRequest.h"
#include "platform/webbroker/TWebResponse.h"

namespace quorvel::webbroker::testing {

// N converts ASCII to the response's native string type, and S converts it to SystemString, so
// test literals need no encoding of their own.
inline rtl::NativeString N(const char* ascii) { return rtl::NativeFromAscii(ascii); }
inline SystemString S(const char* ascii) { return SystemFromAscii(ascii); }

class TMemoryRequest : public TWebRequest {
 public:
  // Values are keyed by the index the base class asks for, and a missing key reads as an empty
  // string or 0.
  std::map<int, rtl::NativeString> strings;
  std::map<int, int> integers;
  rtl::NativeString pendingBody;  // what ReadString hands out, once
  int readStringCalls = 0;

  // Stores the ASCII text at the given index so later IndexedString calls return it.
  void Set(int index, const char* ascii) { strings[index] = N(ascii); }
  using TWebRequest::SetMethodType;
#if QUORVEL_WEBBROKER_HAS_CONTENT
  using TWebRequest::UpdateMethodType;
#endif

  rtl::NativeString IndexedString(int Index) const override {
    auto it = strings.find(Index);
    return it == strings.end() ? rtl::NativeString() : it->second;
  }
  // Every date variable reads as the current time.
  TDateTime IndexedDate(int) const override { return Now(); }
  int IndexedInteger(int Index) const override {
    auto it = integers.find(Index);
    return it == integers.end() ? 0 : it->second;
  }
  using TWebRequest::ReadClient;
  // No body is ever read through the raw client interface.
  int ReadClient(void*, int) override { return 0; }
  rtl::NativeString ReadString(int Count) override {
    ++readStringCalls;
    // substr clamps Count to what is left, and erase drops exactly what was handed out, so
    // repeated calls hand out the rest and then empty strings.
    rtl::NativeString out = pendingBody.substr(0, static_cast<size_t>(Count));
    pendingBody.erase(0, out.size());
    return out;
  }
  SystemString TranslateURI(const SystemString&) override { return SystemString(); }
  int WriteClient(const void*, int) override { return 0; }
  // Writes reach no client and report failure.
  bool WriteString(const rtl::NativeString&) override { return false; }
  bool WriteHeaders(int, const rtl::NativeString&, const rtl::NativeString&) override {
    return false;
  }
  rtl::NativeString GetFieldByName(const rtl::NativeString&) override { return {}; }
};

class TMemoryResponse : public TWebResponse {
 public:
  using TWebResponse::TWebResponse;

  // Everything the response is given is kept here for tests to inspect directly.
  std::map<int, rtl::NativeString> strings;
  std::map<int, int> integers;
  rtl::NativeString content;
  int status = 0;
  int sendResponseCalls = 0;
  bool sent = false;  // what Sent() reports

  rtl::NativeString IndexedString(int Index) const override {
    auto it = strings.find(Index);
    return it == strings.end() ? rtl::NativeString() : it->second;
  }
  // Setters store into the maps, so the base class's named accessors read back what was written.
  void AssignIndexedString(int Index, const rtl::NativeString& Value) override {
    strings[Index] = Value;
  }
  // Dates are not kept: writes are dropped and reads return 0.
  TDateTime IndexedDate(int) const override { return 0; }
  void AssignIndexedDate(int, TDateTime) override {}
  int IndexedInteger(int Index) const override {
    auto it = integers.find(Index);
    return it == integers.end() ? 0 : it->second;
  }
  void AssignIndexedInteger(int Index, int Value) override { integers[Index] = Value; }
  rtl::NativeString ContentText() const override { return content; }
  void AssignContentText(const rtl::NativeString& Value) override { content = Value; }
  int StatusCodeValue() const override { return status; }
  void AssignStatusCode(int Value) override { status = Value; }
  rtl::NativeString LogMessageText() const override { return {}; }
  void AssignLogMessage(const rtl::NativeString&) override {}
  // Only counts calls and never marks the response as sent.
  void SendResponse() override { ++sendResponseCalls; }
  void SendRedirect(const rtl::NativeString&) override {}
  void SendStream(TStream*) override {}
  // A test can force Sent() true through the sent flag without changing the base class state.
  bool Sent() const override { return sent || TWebResponse::Sent(); }
};

}  // namespace quorvel::webbroker::testing
