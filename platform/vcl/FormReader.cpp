/*
 * Parses a binary component stream into a tree of TStoredObject and applies that tree to a form.
 * TStreamReader checks the bounds of every read and raises EReadError on short, trailing or
 * unknown data. ReadForm applies the form's own properties, then for each child looks up its
 * field, creates the component by class name, names it, stores it in the field and applies its
 * properties. TPropertyReader dispatches each property on the target's dynamic type; a property
 * that no branch accepts raises EReadError naming the object and the property.
 */
#include "platform/vcl/FormReader.h"

#include <utility>

#include "platform/rtl/ComponentStream.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/ApplicationEvents.h"
#include "platform/vcl/Button.h"
#include "platform/vcl/Edit.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/Label.h"

namespace quorvel::vcl {

namespace {

// Marked noreturn so value-returning helpers can end on a Fail call.
[[noreturn]] void Fail(const std::string& what) { throw EReadError(rtl::NativeFromUtf8(what)); }

using enum rtl::TValueType;

class TStreamReader {
 public:
  explicit TStreamReader(std::span<const uint8_t> data) : data_(data) {}

  bool AtEnd() const { return at_ == data_.size(); }
  // Every single-byte read passes through here, so reading past the end raises instead of
  // overrunning the span.
  uint8_t PeekByte() const {
    if (at_ >= data_.size()) Fail("Stream read error");
    return data_[at_];
  }
  uint8_t Byte() {
    const uint8_t b = PeekByte();
    ++at_;
    return b;
  }
  // Little-endian: with bytes = 2, the input 0x34 0x12 gives 0x1234.
  uint32_t Le(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
  std::string Bytes(size_t n) {
    // Written as a comparison with the remaining size so that at_ + n cannot overflow.
    if (n > data_.size() - at_) Fail("Stream read error");
    std::string s(reinterpret_cast<const char*>(data_.data() + at_), n);
    at_ += n;
    return s;
  }
  // The length is one prefix byte, so a short string holds 0 to 255 bytes.
  std::string ShortString() { return Bytes(Byte()); }

  TStoredValue Value() {
    TStoredValue v;
    const uint8_t type = Byte();
    switch (type) {
      case vaInt8:
        // The signed casts sign-extend: byte 0xFF reads as -1, and 0xFFFF from Le(2) as -1 too.
        return Integer(static_cast<int8_t>(Byte()));
      case vaInt16:
        return Integer(static_cast<int16_t>(Le(2)));
      case vaInt32:
        return Integer(static_cast<int32_t>(Le(4)));
      case vaString:
        return Text(rtl::Utf8ToUnicode(ShortString()));
      case vaLString:
        return Text(rtl::Utf8ToUnicode(Bytes(Le(4))));
      case vaWString: {
        const uint32_t count = Le(4);
        // Each character takes two bytes, so a count larger than half the remaining data fails
        // before anything is allocated.
        if (count > (data_.size() - at_) / 2) Fail("Stream read error");
        std::u16string s;
        for (uint32_t i = 0; i < count; ++i) s.push_back(static_cast<char16_t>(Le(2)));
        return Text(std::move(s));
      }
      case vaIdent:
        v.Kind = TStoredValue::TKind::Ident;
        v.Ident = ShortString();
        return v;
      case vaFalse:
      case vaTrue:
        v.Kind = TStoredValue::TKind::Boolean;
        v.Boolean = type == vaTrue;
        return v;
      case vaSet:
        v.Kind = TStoredValue::TKind::Set;
        // Names run until an empty name, so an empty set is a single zero-length name.
        for (std::string name = ShortString(); !name.empty(); name = ShortString())
          v.Names.push_back(std::move(name));
        return v;
      case vaNil:
        // Returns the default value, whose Kind is Nil.
        return v;
      default:
        Fail("Invalid property value");
    }
  }

  // Class name, name, properties up to a null, children up to a null.
  TStoredObject Object(int depth) {
    // Limits the recursion over nested children, so a deeply nested stream raises instead of
    // exhausting the stack.
    if (depth > 32) Fail("Stream read error");
    TStoredObject o;
    o.ClassName = ShortString();
    o.Name = ShortString();
    while (PeekByte() != vaNull) {
      std::string name = ShortString();
      o.Properties.emplace_back(std::move(name), Value());
    }
    // Consumes the null that ends the property list.
    Byte();
    while (PeekByte() != vaNull) o.Children.push_back(Object(depth + 1));
    // Consumes the null that ends the child list.
    Byte();
    return o;
  }

 private:
  static TStoredValue Integer(long long n) {
    TStoredValue v;
    v.Kind = TStoredValue::TKind::Integer;
    v.Integer = n;
    return v;
  }
  static TStoredValue Text(std::u16string s) {
    TStoredValue v;
    v.Kind = TStoredValue::TKind::String;
    v.String = std::move(s);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

// Applies one stored object's properties; knows the property names of every
// class the library reads from a table.
class TPropertyReader {
 public:
  TPropertyReader(const TStoredObject& object, const TFormBinding& binding)
      : object_(object), binding_(binding) {}

  // name_ and value_ are pointed at the current property so that the typed getters and Invalid can
  // name it in their messages.
  void Read(rtl::TComponent& target) {
    for (const auto& [name, value] : object_.Properties) {
      name_ = &name;
      value_ = &value;
      if (!Apply(target))
        Fail("Error reading " + object_.Name + "." + name + ": Property " + name +
             " does not exist");
    }
  }

 private:
  bool Is(std::string_view name) const { return *name_ == name; }

  // Any other kind raises Invalid; the stored long long is narrowed to int.
  int Int() const {
    if (value_->Kind != TStoredValue::TKind::Integer) Invalid();
    return static_cast<int>(value_->Integer);
  }
  const std::u16string& Str() const {
    if (value_->Kind != TStoredValue::TKind::String) Invalid();
    return value_->String;
  }
  bool Bool() const {
    if (value_->Kind != TStoredValue::TKind::Boolean) Invalid();
    return value_->Boolean;
  }
  const std::string& Ident() const {
    if (value_->Kind != TStoredValue::TKind::Ident) Invalid();
    return value_->Ident;
  }
  // An integer is taken as a raw TColor; an identifier must be one of the six names below,
  // otherwise the value is invalid.
  TColor Color() const {
    static const std::map<std::string, TColor, std::less<>> kColors = {
        {"clWindow", clWindow},   {"clWindowText", clWindowText}, {"clBtnFace", clBtnFace},
        {"clBtnText", clBtnText}, {"clBlack", clBlack},           {"clWhite", clWhite}};
    if (value_->Kind == TStoredValue::TKind::Integer) return static_cast<TColor>(value_->Integer);
    const auto it = kColors.find(Ident());
    if (it == kColors.end()) Invalid();
    return it->second;
  }
  TFontCharset Charset() const {
    if (value_->Kind == TStoredValue::TKind::Integer)
      return static_cast<TFontCharset>(value_->Integer);
    if (Ident() == "ANSI_CHARSET") return ANSI_CHARSET;
    if (Ident() == "DEFAULT_CHARSET") return DEFAULT_CHARSET;
    Invalid();
  }
  // The named flags are ORed together: [fsBold, fsItalic] gives 1 | 2 = 3, and an empty set gives
  // 0.
  TFontStyles Styles() const {
    if (value_->Kind != TStoredValue::TKind::Set) Invalid();
    static const std::map<std::string, TFontStyles, std::less<>> kStyles = {
        {"fsBold", fsBold},
        {"fsItalic", fsItalic},
        {"fsUnderline", fsUnderline},
        {"fsStrikeOut", fsStrikeOut}};
    TFontStyles styles = 0;
    for (const std::string& n : value_->Names) {
      const auto it = kStyles.find(n);
      if (it == kStyles.end()) Invalid();
      styles |= it->second;
    }
    return styles;
  }
  // The identifier names a published handler; an unknown name raises with that name appended to
  // the message.
  template <class Map>
  auto Handler(const Map& handlers) const {
    const auto it = handlers.find(Ident());
    if (it == handlers.end())
      Fail("Error reading " + object_.Name + "." + *name_ + ": Invalid property value " + Ident());
    return it->second;
  }
  [[noreturn]] void Invalid() const {
    Fail("Error reading " + object_.Name + "." + *name_ + ": Invalid property value");
  }

  // Forms are tried first, then application events, then controls. The form "return setter(...),
  // true" calls the setter and reports the property as handled; false makes Read raise.
  bool Apply(rtl::TComponent& target) {
    if (auto* form = dynamic_cast<TForm*>(&target)) return ApplyForm(*form);
    if (auto* events = dynamic_cast<TApplicationEvents*>(&target)) {
      if (Is("OnIdle")) return events->SetOnIdle(Handler(binding_.IdleHandlers)), true;
      // Left and Top are accepted and ignored; any other property of this class is rejected.
      return Is("Left") || Is("Top");  // the form designer's place for it
    }
    auto* control = dynamic_cast<TControl*>(&target);
    if (!control) return false;
    // Geometry shared by all controls comes first, so the class branches below only handle their
    // own properties.
    if (ApplyControl(*control)) return true;
    if (auto* label = dynamic_cast<TLabel*>(control); label && Is("Caption"))
      return label->SetCaption(Str()), true;
    if (auto* button = dynamic_cast<TButton*>(control)) {
      if (Is("Caption")) return button->SetCaption(Str()), true;
      if (Is("OnClick")) return button->SetOnClick(Handler(binding_.NotifyHandlers)), true;
    }
    if (auto* edit = dynamic_cast<TEdit*>(control); edit && Is("Text"))
      return edit->SetText(Str()), true;
    return false;
  }

  bool ApplyControl(TControl& control) {
    if (Is("Left")) return control.SetLeft(Int()), true;
    if (Is("Top")) return control.SetTop(Int()), true;
    if (Is("Width")) return control.SetWidth(Int()), true;
    if (Is("Height")) return control.SetHeight(Int()), true;
    // Only windowed controls take TabOrder, so a TLabel with TabOrder is rejected.
    if (auto* win = dynamic_cast<TWinControl*>(&control); win && Is("TabOrder"))
      return win->SetTabOrder(Int()), true;
    return false;
  }

  bool ApplyForm(TForm& form) {
    if (Is("Left")) return form.SetLeft(Int()), true;
    if (Is("Top")) return form.SetTop(Int()), true;
    if (Is("Caption")) return form.SetCaption(Str()), true;
    if (Is("ClientHeight")) return form.SetClientHeight(Int()), true;
    if (Is("ClientWidth")) return form.SetClientWidth(Int()), true;
    if (Is("Color")) return form.SetColor(Color()), true;
    if (Is("Font.Charset")) return form.Font()->SetCharset(Charset()), true;
    if (Is("Font.Color")) return form.Font()->SetColor(Color()), true;
    if (Is("Font.Height")) return form.Font()->SetHeight(Int()), true;
    if (Is("Font.Name")) return form.Font()->SetName(Str()), true;
    if (Is("Font.Style")) return form.Font()->SetStyle(Styles()), true;
    if (Is("OnCreate")) return form.SetOnCreate(Handler(binding_.NotifyHandlers)), true;
    if (Is("OnDestroy")) return form.SetOnDestroy(Handler(binding_.NotifyHandlers)), true;
    // Read and dropped: see the header.
    if (Is("OldCreateOrder")) return Bool(), true;
    if (Is("PixelsPerInch") || Is("TextHeight")) return Int(), true;
    return false;
  }

  const TStoredObject& object_;
  const TFormBinding& binding_;
  // Both point into object_.Properties and are valid only during Read.
  const std::string* name_ = nullptr;
  const TStoredValue* value_ = nullptr;
};

// The new component is owned by the form; an unknown class name raises before anything is created.
rtl::TComponent* CreateComponent(const std::string& className, TForm& owner) {
  if (className == "TLabel") return new TLabel(&owner);
  if (className == "TButton") return new TButton(&owner);
  if (className == "TEdit") return new TEdit(&owner);
  if (className == "TApplicationEvents") return new TApplicationEvents(&owner);
  Fail("Class " + className + " not found");
}

}  // namespace

TStoredObject ParseStoredForm(std::span<const uint8_t> stream) {
  TStreamReader in(stream);
  // The four-byte signature comes first, and any bytes left after the root object are rejected.
  if (in.Bytes(4) != "TPF0") Fail("Invalid stream format");
  TStoredObject form = in.Object(0);
  if (!in.AtEnd()) Fail("Invalid stream format");
  return form;
}

void ReadForm(TForm& form, const TStoredObject& stored, const TFormBinding& binding) {
  TPropertyReader(stored, binding).Read(form);
  for (const TStoredObject& child : stored.Children) {
    // Only one level of components is read: a child with children of its own raises.
    if (!child.Children.empty()) Fail("Error reading " + child.Name + ": nested components");
    const auto field = binding.Fields.find(child.Name);
    // The field is looked up before creation, so an unknown name raises without creating a
    // component.
    if (field == binding.Fields.end()) Fail("Field " + child.Name + " not found");
    rtl::TComponent* component = CreateComponent(child.ClassName, form);
    component->SetName(rtl::NativeFromAscii(child.Name));
    // A component of the wrong class leaves the field unchanged but stays created and owned by the
    // form.
    if (!field->second(component)) Fail("Field " + child.Name + " is no " + child.ClassName);
    TPropertyReader(child, binding).Read(*component);
  }
}

void ReadFormResource(TForm& form, std::string_view resourceName, const TFormBinding& binding) {
  const rtl::TResourceEntry& entry =
      rtl::TResourceTable::Program().Get(rtl::RT_RCDATA, rtl::TResourceId(resourceName));
  ReadForm(form, ParseStoredForm(entry.Data), binding);
}

}  // namespace quorvel::vcl
