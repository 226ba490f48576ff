// Reading a form from its stored table: the component stream the resource
// compiler makes, built here byte by byte so each case shows what it stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Text.h"
#include "platform/vcl/ApplicationEvents.h"
#include "platform/vcl/Button.h"
#include "platform/vcl/Edit.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/FormReader.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/Label.h"

using namespace quorvel::vcl;
using quorvel::rtl::TComponent;

namespace {

// A component stream, written the way the resource compiler writes one.
class TStream {
 public:
  // Each stream starts with these four signature bytes. ParseStoredForm rejects a stream whose
  // fourth byte differs, as the last test shows.
  TStream() { bytes_ = {'T', 'P', 'F', '0'}; }
  // An object begins with its class name and then its component name, each written as a
  // length-prefixed string. Its properties, a zero byte, its children and another zero byte
  // follow.
  TStream& Object(const std::string& className, const std::string& name) {
    return Short(className).Short(name);
  }
  // Values from -128 to 127 take type 2 and one byte. Others take type 3 and two bytes, low byte
  // first. So 271 is written as 3, 15, 1 and -13 as 2, 243.
  TStream& Int(const std::string& property, int v) {
    Short(property);
    if (v >= -128 && v <= 127) return Byte(2).Byte(static_cast<uint8_t>(v));
    return Byte(3).Byte(static_cast<uint8_t>(v)).Byte(static_cast<uint8_t>(v >> 8));
  }
  TStream& Str(const std::string& property, const std::string& ascii) {
    return Short(property).Byte(6).Short(ascii);
  }
  // Type 18 is followed by the number of UTF-16 units in four bytes, low byte first, and then each
  // unit as two bytes, low byte first. A two-unit caption is written as 2, 0, 0, 0 and then four
  // bytes.
  TStream& Wide(const std::string& property, const std::u16string& text) {
    Short(property).Byte(18);
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(text.size() >> (8 * i)));
    for (char16_t c : text) Byte(static_cast<uint8_t>(c)).Byte(static_cast<uint8_t>(c >> 8));
    return *this;
  }
  TStream& Ident(const std::string& property, const std::string& ident) {
    return Short(property).Byte(7).Short(ident);
  }
  TStream& Bool(const std::string& property, bool v) { return Short(property).Byte(v ? 9 : 8); }
  // After type 11, the element names follow as length-prefixed strings, and a zero byte closes the
  // list.
  TStream& Set(const std::string& property, const std::vector<std::string>& names) {
    Short(property).Byte(11);
    for (const std::string& n : names) Short(n);
    return Byte(0);
  }
  TStream& End() { return Byte(0); }  // of the properties, or of the children
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  TStream& Byte(uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  // The length takes a single byte, which every name and string in these tests fits.
  TStream& Short(const std::string& s) {
    Byte(static_cast<uint8_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// The form that the stream names. Its binding tells ReadForm which member each stored component
// name fills and which function each handler name stands for.
class TStoredForm : public TForm {
 public:
  explicit TStoredForm(TComponent* owner) : TForm(owner) {
    published.Field("Label1", Label1);
    published.Field("Go", Go);
    published.Field("Port", Port);
    published.Field("Events", Events);
    // Handler names in the stream (Created, GoClick, Idle) resolve through these maps. Each
    // handler bumps its own counter, so a test can tell that the right one was bound.
    published.NotifyHandlers = {{"Created", [this](TComponent*) { ++created; }},
                                {"GoClick", [this](TComponent*) { ++clicks; }}};
    published.IdleHandlers = {{"Idle", [this](TComponent*, bool&) { ++idles; }}};
  }
  TFormBinding published;
  // These stay null until ReadForm creates the stored components and sets them.
  TLabel* Label1 = nullptr;
  TButton* Go = nullptr;
  TEdit* Port = nullptr;
  TApplicationEvents* Events = nullptr;
  int created = 0, clicks = 0, idles = 0;
};

// A form with one component of each kind the library reads.
TStream FullForm() {
  // Each of the form's own properties ends with its value. The form's list ends with one zero
  // byte, each child with two (its properties, then its empty children), and the final End closes
  // the form's children.
  TStream s;
  s.Object("TStoredForm", "Stored")
      .Int("Left", 271)
      .Int("Top", 114)
      .Str("Caption", "Stored")
      .Int("ClientHeight", 235)
      .Int("ClientWidth", 399)
      .Ident("Color", "clBtnFace")
      .Ident("Font.Charset", "ANSI_CHARSET")
      .Ident("Font.Color", "clWindowText")
      .Int("Font.Height", -13)
      .Str("Font.Name", "Arial")
      .Set("Font.Style", {"fsBold", "fsItalic"})
      .Bool("OldCreateOrder", false)
      .Ident("OnCreate", "Created")
      .Int("PixelsPerInch", 96)
      .Int("TextHeight", 13)
      .End();
  // The caption is stored as a wide string, so its characters above ASCII reach the label
  // unchanged, as the first test checks.
  s.Object("TLabel", "Label1")
      .Int("Left", 24)
      .Int("Top", 48)
      .Int("Width", 20)
      .Int("Height", 13)
      .Wide("Caption", u"\u7AEF\u53E3")
      .End()
      .End();
  s.Object("TButton", "Go")
      .Int("Left", 24)
      .Int("Top", 8)
      .Int("Width", 75)
      .Int("Height", 25)
      .Str("Caption", "Go")
      .Int("TabOrder", 1)
      .Ident("OnClick", "GoClick")
      .End()
      .End();
  s.Object("TEdit", "Port")
      .Int("Left", 24)
      .Int("Top", 67)
      .Int("Width", 121)
      .Int("Height", 21)
      .Int("TabOrder", 0)
      .Str("Text", "8080")
      .End()
      .End();
  s.Object("TApplicationEvents", "Events")
      .Ident("OnIdle", "Idle")
      .Int("Left", 288)
      .Int("Top", 24)
      .End()
      .End();
  s.End();
  return s;
}

TEST(FormReader, TheFormAndEachComponentGetTheirStoredPropertiesAndHandlers) {
  TStoredForm form(nullptr);
  // ParseStoredForm turns the bytes into what ReadForm applies to the already constructed form,
  // creating the children and filling the bound fields.
  ReadForm(form, ParseStoredForm(FullForm().Bytes()), form.published);

  EXPECT_EQ(form.Left(), 271);
  EXPECT_EQ(form.Top(), 114);
  EXPECT_EQ(form.Caption(), u"Stored");
  EXPECT_EQ(form.ClientWidth(), 399);
  // The four stored children, all owned by the form.
  EXPECT_EQ(form.ComponentCount(), 4);
  ASSERT_NE(form.Label1, nullptr);
  ASSERT_NE(form.Go, nullptr);
  ASSERT_NE(form.Port, nullptr);
  ASSERT_NE(form.Events, nullptr);
  EXPECT_EQ(form.Label1->Caption(), u"\u7AEF\u53E3");
  EXPECT_EQ(form.Label1->Left(), 24);
  EXPECT_EQ(form.Go->Name(), quorvel::rtl::NativeFromAscii("Go"));
  EXPECT_EQ(form.Go->Caption(), u"Go");
  EXPECT_EQ(form.Go->TabOrder(), 1);
  EXPECT_EQ(form.Go->Width(), 75);
  // A click reaching the counter proves that the stored identifier GoClick was bound to the form's
  // lambda.
  form.Go->Click();
  EXPECT_EQ(form.clicks, 1);
  EXPECT_EQ(form.Port->Text(), u"8080");
  EXPECT_EQ(form.Port->TabOrder(), 0);
  EXPECT_EQ(form.Port->Left(), 24);
  EXPECT_EQ(form.Events->Owner(), &form);
  bool done = false;
  ASSERT_TRUE(form.Events->OnIdle());
  // The handler ignores done, so its starting value does not matter here.
  form.Events->OnIdle()(form.Events, done);
  EXPECT_EQ(form.idles, 1);
  ASSERT_TRUE(form.OnCreate());
  form.OnCreate()(&form);
  EXPECT_EQ(form.created, 1);
  EXPECT_EQ(form.Font()->Height(), -13);
  // The two set element names combine into one flag value.
  EXPECT_EQ(form.Font()->Style(), fsBold | fsItalic);
  EXPECT_EQ(form.Font()->Charset(), ANSI_CHARSET);
}

TEST(FormReader, WhatTheFormCannotFollowRaisesEReadErrorNamingIt) {
  const struct {
    const char* what;
    TStream stream;
    const char* message;
  } cases[] = {
      {"unknown property", TStream().Object("TStoredForm", "F").Int("Colour", 1).End().End(),
       "F.Colour"},
      {"no such handler",
       TStream().Object("TStoredForm", "F").Ident("OnCreate", "Gone").End().End(), "Gone"},
      {"wrong value type", TStream().Object("TStoredForm", "F").Str("Left", "x").End().End(),
       "F.Left"},
      {"unknown colour", TStream().Object("TStoredForm", "F").Ident("Color", "clPink").End().End(),
       "F.Color"},
      {"unknown class",
       TStream().Object("TStoredForm", "F").End().Object("TMemo", "Go").End().End().End(), "TMemo"},
      {"no such field",
       TStream().Object("TStoredForm", "F").End().Object("TButton", "Other").End().End().End(),
       "Other"},
      {"field of another class",
       TStream().Object("TStoredForm", "F").End().Object("TButton", "Port").End().End().End(),
       "Port"},
      {"property of another class",
       TStream()
           .Object("TStoredForm", "F")
           .End()
           .Object("TLabel", "Label1")
           .Str("Text", "x")
           .End()
           .End()
           .End(),
       "Label1.Text"},
  };
  // Each case gets a fresh form, so components read by one case cannot affect the next.
  for (const auto& c : cases) {
    TStoredForm form(nullptr);
    try {
      ReadForm(form, ParseStoredForm(c.stream.Bytes()), form.published);
      // Reaching this line means the stream was accepted. Exceptions other than EReadError escape
      // the catch and fail the test.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EReadError& e) {
      // The message must name the culprit: component.property for property errors, and otherwise
      // the handler, class or component name.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(FormReader, ACutOrDamagedStreamRaisesEReadError) {
  const std::vector<uint8_t> whole = FullForm().Bytes();
  EXPECT_NO_THROW(ParseStoredForm(whole));
  // Every proper prefix, from zero bytes up to one byte short of the whole, must raise EReadError.
  for (size_t n = 0; n < whole.size(); ++n) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_THROW(ParseStoredForm(cut), EReadError) << n;
  }
  std::vector<uint8_t> longer = whole;
  longer.push_back(0);
  // One byte past the final terminator is refused too, so the stream must end exactly where the
  // form does.
  EXPECT_THROW(ParseStoredForm(longer), EReadError);
  std::vector<uint8_t> badSignature = whole;
  // Index 3 is the last signature byte.
  badSignature[3] = '1';
  EXPECT_THROW(ParseStoredForm(badSignature), EReadError);
  std::vector<uint8_t> badType =
      TStream().Object("TStoredForm", "F").Int("Left", 1).End().End().Bytes();
  // Index 23 is the type byte that Int wrote as 2. It is reached by 4 signature bytes, plus 12 for
  // the class name with its length, plus 2 for F, plus 5 for Left.
  badType[4 + 12 + 2 + 5] = 99;  // the value type of Left
  EXPECT_THROW(ParseStoredForm(badType), EReadError);
}

}  // namespace
