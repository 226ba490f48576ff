// Reading a form from its stored table, as the window library's streaming does.
//
// A form's table is written once, as a .dfm text file in resources/forms; the
// resource compiler stores it in the program as an RCDATA resource in the
// binary component stream ("TPF0"). A form's constructor reads that resource:
// the form's own properties, then each component in stored order, created by
// its class name, named, given its properties and stored in the form's field
// of that name; event properties name the form's handler methods.
//
// Properties the library has no use for are read and dropped: OldCreateOrder
// (OnCreate always runs once every component exists), PixelsPerInch and
// TextHeight (the library lays out at 96 dpi), and a non-visual component's
// Left and Top (the form designer's only). Anything else the library does not
// know raises EReadError naming the object and the property, so a change to
// the table that the form cannot follow fails at once rather than silently.
// Threads: the GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Exception.h"
#include "platform/vcl/Events.h"

namespace quorvel::vcl {

class TForm;

using rtl::Exception;
QUORVEL_DECLARE_EXCEPTION(EReadError, Exception);

// One value of the component stream.
struct TStoredValue {
  enum class TKind { Integer, String, Ident, Boolean, Set, Nil };
  TKind Kind = TKind::Nil;
  long long Integer = 0;
  bool Boolean = false;
  std::u16string String;           // String
  std::string Ident;               // Ident
  std::vector<std::string> Names;  // Set
};

struct TStoredObject {
  std::string ClassName;
  std::string Name;
  std::vector<std::pair<std::string, TStoredValue>> Properties;  // in stored order
  std::vector<TStoredObject> Children;
};

// Parses a "TPF0" component stream. Raises EReadError when it is malformed.
TStoredObject ParseStoredForm(std::span<const uint8_t> stream);

// What a form publishes to its table, by name: the fields its components go
// into and the handler methods its event properties name.
struct TFormBinding {
  std::map<std::string, std::function<bool(rtl::TComponent*)>, std::less<>> Fields;
  std::map<std::string, TNotifyEvent, std::less<>> NotifyHandlers;
  std::map<std::string, TIdleEvent, std::less<>> IdleHandlers;

  // Publishes `field` under `name`: a component of another class is refused.
  template <class T>
  void Field(const std::string& name, T*& field) {
    Fields[name] = [&field](rtl::TComponent* c) {
      auto* typed = dynamic_cast<T*>(c);
      if (typed) field = typed;
      return typed != nullptr;
    };
  }
};

// Reads `stored` into `form`, whose components it creates (owned by the form).
void ReadForm(TForm& form, const TStoredObject& stored, const TFormBinding& binding);

// Reads the program's RCDATA resource `resourceName` into `form`. Raises
// EResNotFound when the program has no such resource.
void ReadFormResource(TForm& form, std::string_view resourceName, const TFormBinding& binding);

}  // namespace quorvel::vcl
