// QuorvelRcGen: compiles a program's resources into a C++ source.
//
//   QuorvelRcGen --output FILE.cpp ENTRY...
//   ENTRY = TYPE:NAME:LANGUAGE:PATH
//
// TYPE is MANIFEST, RCDATA, VERSION, ICONGROUP, a number, or any other name;
// NAME is a number or a name (names are stored upper-case); LANGUAGE a number.
// What PATH holds depends on the type:
//   VERSION    the version data in text form (see resources/version/*.ver),
//              compiled to a VS_VERSIONINFO block
//   ICONGROUP  a list of PNG files, one a line; each becomes an icon image
//              (256 px images stay PNG, smaller ones become 32 bpp bitmaps)
//              and the group lists them; the images are numbered from 1 on
//   RCDATA     a form in text form (*.dfm) is compiled to the binary
//              component stream "TPF0"; any other file is taken as it is
//   others     the file's bytes
//
// The output holds one byte array, the resource table, in the ELF section
// "quorvel_resources", where platform/rtl/Resources.h finds it in the running
// program and in the program's file. The table's layout is described there.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rtl/ComponentStream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using enum quorvel::rtl::TValueType;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot open " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Trim(std::string s) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsNumber(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

unsigned long ParseUnsigned(const std::string& text, const std::string& what) {
  const std::string s = Trim(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || errno != 0) Fail("bad number for " + what + ": '" + text + "'");
  return v;
}

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

void Set16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Set32(Bytes& b, size_t at, uint32_t v) {
  Set16(b, at, v & 0xFFFF);
  Set16(b, at + 2, v >> 16);
}

void Align(Bytes& b, size_t to) {
  while (b.size() % to) b.push_back(0);
}

std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80)
      cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0)
      cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = c & 0x07, n = 4;
    else
      Fail("malformed UTF-8 in '" + utf8 + "'");
    if (i + n > utf8.size()) Fail("malformed UTF-8 in '" + utf8 + "'");
    for (size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void PutWideZ(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}

// ---------------------------------------------------------------------------
// Version data: text form to VS_VERSIONINFO.

struct VersionNode {
  std::string key;
  Bytes value;
  uint16_t valueLength = 0;  // in bytes, or in characters for text values
  uint16_t type = 0;         // 1 text, 0 binary
  std::vector<VersionNode> children;
};

// A node: wLength, wValueLength, wType, the key (UTF-16, NUL ended), padding
// to 32 bits, the value, padding, then the children, each on a 32-bit boundary.
// wLength counts up to the end of the last child.
void WriteNode(Bytes& out, const VersionNode& node) {
  Align(out, 4);
  const size_t start = out.size();
  Put16(out, 0);
  Put16(out, node.valueLength);
  Put16(out, node.type);
  PutWideZ(out, Utf16(node.key));
  Align(out, 4);
  out.insert(out.end(), node.value.begin(), node.value.end());
  for (const VersionNode& child : node.children) WriteNode(out, child);
  const size_t length = out.size() - start;
  if (length > 0xFFFF) Fail("version block too large");
  Set16(out, start, static_cast<uint16_t>(length));
}

uint64_t ParseVersion(const std::string& text) {
  std::stringstream in(text);
  std::string part;
  uint64_t v = 0;
  int parts = 0;
  while (std::getline(in, part, '.')) {
    const unsigned long n = ParseUnsigned(part, "version " + text);
    if (n > 0xFFFF) Fail("version part out of range in " + text);
    v = (v << 16) | n;
    ++parts;
  }
  if (parts != 4) Fail("a version has four parts: " + text);
  return v;
}

// A version file's sections as read: the fixed part's keys, the string
// tables and the translations.
struct VersionText {
  std::map<std::string, std::string> fixed;
  VersionNode stringInfo{"StringFileInfo", {}, 0, 1, {}};
  VersionNode varInfo{"VarFileInfo", {}, 0, 1, {}};
};

// One string of a string table: UTF-16 text with its NUL, counted in characters.
VersionNode StringValue(const std::string& key, const std::string& value) {
  VersionNode s{key, {}, 0, 1, {}};
  const std::u16string text = Utf16(value);
  PutWideZ(s.value, text);
  s.valueLength = static_cast<uint16_t>(text.size() + 1);
  return s;
}

// "Translation = language, code page[, ...]" as pairs of 16-bit numbers.
VersionNode TranslationValue(const std::string& where, const std::string& key,
                             const std::string& value) {
  if (key != "Translation") Fail(where + ": only Translation goes in VarFileInfo");
  VersionNode t{"Translation", {}, 0, 0, {}};
  std::stringstream pairs(value);
  std::string language, codePage;
  while (std::getline(pairs, language, ',') && std::getline(pairs, codePage, ',')) {
    Put16(t.value, static_cast<uint16_t>(ParseUnsigned(language, "language")));
    Put16(t.value, static_cast<uint16_t>(ParseUnsigned(codePage, "code page")));
  }
  if (t.value.empty()) Fail(where + ": Translation = language, code page[, ...]");
  t.valueLength = static_cast<uint16_t>(t.value.size());
  return t;
}

VersionText ReadVersionText(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail("cannot open " + path);
  VersionText v;
  enum { None, Fixed, Strings, Vars } section = None;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(lineNo);
    if (line.front() == '[') {
      if (line.back() != ']') Fail(where + ": bad section");
      const std::string name = Trim(line.substr(1, line.size() - 2));
      if (name == "Fixed") {
        section = Fixed;
      } else if (name.rfind("StringFileInfo ", 0) == 0) {
        section = Strings;
        v.stringInfo.children.push_back({Trim(name.substr(15)), {}, 0, 1, {}});
      } else if (name == "VarFileInfo") {
        section = Vars;
      } else {
        Fail(where + ": unknown section " + name);
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) Fail(where + ": expected key = value");
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    switch (section) {
      case Fixed:
        v.fixed[key] = value;
        break;
      case Strings:
        v.stringInfo.children.back().children.push_back(StringValue(key, value));
        break;
      case Vars:
        v.varInfo.children.push_back(TranslationValue(where, key, value));
        break;
      case None:
        Fail(where + ": value outside a section");
    }
  }
  return v;
}

// VS_FIXEDFILEINFO from the fixed part's keys (absent ones are 0).
Bytes FixedFileInfo(const std::map<std::string, std::string>& fixed) {
  const auto get = [&](const char* key, const char* def) {
    auto it = fixed.find(key);
    return it == fixed.end() ? std::string(def) : it->second;
  };
  const uint64_t fileVersion = ParseVersion(get("FileVersion", "0.0.0.0"));
  const uint64_t productVersion = ParseVersion(get("ProductVersion", "0.0.0.0"));
  Bytes f;
  Put32(f, 0xFEEF04BD);  // signature
  Put32(f, 0x00010000);  // structure version
  Put32(f, static_cast<uint32_t>(fileVersion >> 32));
  Put32(f, static_cast<uint32_t>(fileVersion));
  Put32(f, static_cast<uint32_t>(productVersion >> 32));
  Put32(f, static_cast<uint32_t>(productVersion));
  for (const char* key : {"FileFlagsMask", "FileFlags", "FileOS", "FileType", "FileSubtype"})
    Put32(f, static_cast<uint32_t>(ParseUnsigned(get(key, "0"), key)));
  Put32(f, 0);  // file date, never set
  Put32(f, 0);
  return f;
}

Bytes CompileVersion(const std::string& path) {
  VersionText text = ReadVersionText(path);
  VersionNode root{"VS_VERSION_INFO", FixedFileInfo(text.fixed), 52, 0, {}};
  if (!text.stringInfo.children.empty()) root.children.push_back(std::move(text.stringInfo));
  if (!text.varInfo.children.empty()) root.children.push_back(std::move(text.varInfo));
  Bytes out;
  WriteNode(out, root);
  return out;
}

// ---------------------------------------------------------------------------
// Icons: PNG files to icon images and an icon group.

uint32_t Be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

struct Image {
  uint32_t width = 0, height = 0;
  Bytes rgba;  // top-down rows
};

// Reads the PNGs this build makes: 8-bit RGBA, not interlaced.
Image DecodePng(const Bytes& png, const std::string& path) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0)
    Fail(path + ": not a PNG file");
  Image img;
  Bytes idat;
  size_t at = 8;
  bool ended = false;
  while (!ended) {
    if (at + 12 > png.size()) Fail(path + ": cut short");
    const uint32_t length = Be32(png, at);
    const std::string type(png.begin() + static_cast<long>(at) + 4,
                           png.begin() + static_cast<long>(at) + 8);
    if (at + 12 + length > png.size()) Fail(path + ": cut short");
    const uint8_t* data = png.data() + at + 8;
    const uint32_t crc =
        static_cast<uint32_t>(crc32(crc32(0, png.data() + at + 4, 4), data, length));
    if (crc != Be32(png, at + 8 + length)) Fail(path + ": bad checksum in " + type);
    if (type == "IHDR") {
      if (length != 13) Fail(path + ": bad IHDR");
      img.width = Be32(png, at + 8);
      img.height = Be32(png, at + 12);
      if (data[8] != 8 || data[9] != 6 || data[12] != 0)
        Fail(path + ": only 8-bit RGBA, non-interlaced PNGs are supported");
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (img.width == 0 || img.height == 0 || img.width > 256 || img.height > 256)
    Fail(path + ": bad size");
  const size_t stride = size_t{img.width} * 4;
  Bytes raw((stride + 1) * img.height);
  uLongf rawSize = raw.size();
  if (uncompress(raw.data(), &rawSize, idat.data(), idat.size()) != Z_OK || rawSize != raw.size())
    Fail(path + ": bad image data");
  img.rgba.resize(stride * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* src = &raw[y * (stride + 1) + 1];
    uint8_t* row = &img.rgba[y * stride];
    const uint8_t* prev = y ? &img.rgba[(y - 1) * stride] : nullptr;
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= 4 ? row[x - 4] : 0;
      const int b = prev ? prev[x] : 0;
      const int c = prev && x >= 4 ? prev[x - 4] : 0;
      int predictor;
      switch (filter) {
        case 0:
          predictor = 0;
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          Fail(path + ": bad filter");
      }
      row[x] = static_cast<uint8_t>(src[x] + predictor);
    }
  }
  return img;
}

// An icon image as a 32 bpp bitmap: the header with twice the height, the
// colour rows bottom-up in BGRA, then the 1 bpp mask (set where transparent).
Bytes IconBitmap(const Image& img) {
  Bytes out;
  const uint32_t maskStride = ((img.width + 31) / 32) * 4;
  const uint32_t imageSize = img.width * img.height * 4 + maskStride * img.height;
  Put32(out, 40);
  Put32(out, img.width);
  Put32(out, img.height * 2);
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits per pixel
  Put32(out, 0);   // no compression
  Put32(out, imageSize);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (uint32_t y = img.height; y-- > 0;) {
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.rgba[(size_t{y} * img.width + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  for (uint32_t y = img.height; y-- > 0;) {
    Bytes row(maskStride, 0);
    for (uint32_t x = 0; x < img.width; ++x) {
      if (img.rgba[(size_t{y} * img.width + x) * 4 + 3] == 0)
        row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Forms: text form to the binary component stream.

class FormCompiler {
 public:
  FormCompiler(std::string text, std::string path)
      : text_(std::move(text)), path_(std::move(path)) {}

  Bytes Compile() {
    out_ = {'T', 'P', 'F', '0'};
    Object();
    if (Token().size()) Fail(Where() + ": text after the last end");
    return out_;
  }

 private:
  std::string Where() const {
    return path_ + ":" +
           std::to_string(1 +
                          std::count(text_.begin(), text_.begin() + static_cast<long>(pos_), '\n'));
  }

  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // The next token: a name (letters, digits, '_' and '.'), a number, a quoted
  // string (kept with its quotes) or one punctuation character.
  std::string Token() {
    SkipSpace();
    if (pos_ >= text_.size()) return {};
    const size_t start = pos_;
    const char c = text_[pos_];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
      ++pos_;
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                     text_[pos_] == '_' || text_[pos_] == '.'))
        ++pos_;
    } else if (c == '\'') {
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) Fail(Where() + ": unterminated string");
        if (text_[pos_++] == '\'') {
          if (pos_ < text_.size() && text_[pos_] == '\'')
            ++pos_;
          else
            break;
        }
      }
    } else {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  std::string Peek() {
    const size_t saved = pos_;
    std::string t = Token();
    pos_ = saved;
    return t;
  }

  void Expect(const std::string& what) {
    const std::string t = Token();
    if (t != what) Fail(Where() + ": expected '" + what + "', found '" + t + "'");
  }

  void ShortString(const std::string& s) {
    if (s.size() > 255) Fail(Where() + ": name too long");
    out_.push_back(static_cast<uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }

  void Integer(long long v) {
    if (v >= -128 && v <= 127) {
      out_.push_back(vaInt8);
      out_.push_back(static_cast<uint8_t>(v));
    } else if (v >= -32768 && v <= 32767) {
      out_.push_back(vaInt16);
      Put16(out_, static_cast<uint16_t>(v));
    } else {
      out_.push_back(vaInt32);
      Put32(out_, static_cast<uint32_t>(v));
    }
  }

  void String(const std::string& quoted) {
    std::string s;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
      s.push_back(quoted[i]);
      if (quoted[i] == '\'') ++i;  // '' stands for one quote
    }
    const bool ascii = std::all_of(s.begin(), s.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      const std::u16string w = Utf16(s);
      out_.push_back(vaWString);
      Put32(out_, static_cast<uint32_t>(w.size()));
      for (char16_t c : w) Put16(out_, c);
    } else if (s.size() <= 255) {
      out_.push_back(vaString);
      ShortString(s);
    } else {
      out_.push_back(vaLString);
      Put32(out_, static_cast<uint32_t>(s.size()));
      out_.insert(out_.end(), s.begin(), s.end());
    }
  }

  void Value() {
    const std::string t = Token();
    if (t.empty()) Fail(Where() + ": value expected");
    if (t[0] == '\'') return String(t);
    if (t[0] == '-' || std::isdigit(static_cast<unsigned char>(t[0]))) {
      const std::string digits = t == "-" ? "-" + Token() : t;
      char* end = nullptr;
      const long long v = std::strtoll(digits.c_str(), &end, 10);
      if (*end) Fail(Where() + ": bad number " + digits);
      return Integer(v);
    }
    if (t == "True") return out_.push_back(vaTrue);
    if (t == "False") return out_.push_back(vaFalse);
    if (t == "nil") return out_.push_back(vaNil);
    if (t == "[") {
      out_.push_back(vaSet);
      for (std::string e = Token(); e != "]"; e = Token()) {
        if (e == ",") continue;
        if (e.empty()) Fail(Where() + ": unterminated set");
        ShortString(e);
      }
      return out_.push_back(0);
    }
    if (t == "<") {
      out_.push_back(vaCollection);
      for (std::string e = Token(); e != ">"; e = Token()) {
        if (e != "item") Fail(Where() + ": expected item, found '" + e + "'");
        out_.push_back(vaList);
        while (Peek() != "end") Property();
        Expect("end");
        out_.push_back(vaNull);
      }
      return out_.push_back(vaNull);
    }
    if (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_') {
      out_.push_back(vaIdent);
      return ShortString(t);
    }
    Fail(Where() + ": cannot read value '" + t + "'");
  }

  void Property() {
    const std::string name = Token();
    if (name.empty()) Fail(Where() + ": property expected");
    Expect("=");
    ShortString(name);
    Value();
  }

  // object Name: Class, its properties, its children, end.
  void Object() {
    Expect("object");
    const std::string name = Token();
    Expect(":");
    const std::string className = Token();
    ShortString(className);
    ShortString(name);
    while (Peek() != "object" && Peek() != "end") Property();
    out_.push_back(vaNull);
    while (Peek() == "object") Object();
    Expect("end");
    out_.push_back(vaNull);
  }

  std::string text_;
  std::string path_;
  size_t pos_ = 0;
  Bytes out_;
};

// ---------------------------------------------------------------------------
// The table.

constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtRcData = 10;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtVersion = 16;
constexpr uint16_t kRtManifest = 24;

struct Id {
  uint16_t number = 0;
  std::string name;  // upper-case; empty for a number
};

struct Entry {
  Id type, name;
  uint16_t language = 0;
  Bytes data;
};

Id ParseId(const std::string& text) {
  if (IsNumber(text)) {
    const unsigned long n = ParseUnsigned(text, "id");
    if (n == 0 || n > 0xFFFF) Fail("resource numbers run from 1 to 65535: " + text);
    return {static_cast<uint16_t>(n), {}};
  }
  if (text.empty()) Fail("empty resource name");
  return {0, Upper(text)};
}

// Layout (little-endian): "QVRSRC1\0", u32 total size (a multiple of 16),
// u32 entry count, then per entry seven u32: type number, type name offset,
// name number, name name offset, language, data offset, data size (a name
// offset of 0 means a number); then the names (NUL ended), then the data,
// each on an 8-byte boundary.
Bytes BuildTable(const std::vector<Entry>& entries) {
  Bytes out = {'Q', 'V', 'R', 'S', 'R', 'C', '1', 0};
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(entries.size()));
  const size_t directory = out.size();
  out.resize(directory + entries.size() * 28);
  const auto name = [&](const Id& id) -> uint32_t {
    if (id.name.empty()) return 0;
    const size_t at = out.size();
    out.insert(out.end(), id.name.begin(), id.name.end());
    out.push_back(0);
    return static_cast<uint32_t>(at);
  };
  std::vector<std::array<uint32_t, 7>> fields(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fields[i][0] = entries[i].type.number;
    fields[i][1] = name(entries[i].type);
    fields[i][2] = entries[i].name.number;
    fields[i][3] = name(entries[i].name);
    fields[i][4] = entries[i].language;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    Align(out, 8);
    fields[i][5] = static_cast<uint32_t>(out.size());
    fields[i][6] = static_cast<uint32_t>(entries[i].data.size());
    out.insert(out.end(), entries[i].data.begin(), entries[i].data.end());
  }
  Align(out, 16);
  for (size_t i = 0; i < entries.size(); ++i)
    for (size_t k = 0; k < 7; ++k) Set32(out, directory + i * 28 + k * 4, fields[i][k]);
  Set32(out, 8, static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<std::string> IconList(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail("cannot open " + path);
  std::vector<std::string> files;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    files.push_back((dir / line).string());
  }
  if (files.empty()) Fail(path + ": an icon group needs at least one image");
  return files;
}

void AddEntry(std::vector<Entry>& entries, uint16_t& nextIcon, const std::string& entryText) {
  // TYPE:NAME:LANGUAGE:PATH; the path may hold colons of its own.
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t colon = entryText.find(':', start);
    if (colon == std::string::npos) Fail("entry is TYPE:NAME:LANGUAGE:PATH: " + entryText);
    parts.push_back(entryText.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(entryText.substr(start));
  const std::string type = Upper(parts[0]);
  const Id name = ParseId(parts[1]);
  const unsigned long language = ParseUnsigned(parts[2], "language");
  if (language > 0xFFFF) Fail("language out of range: " + parts[2]);
  const std::string& path = parts[3];
  const auto lang = static_cast<uint16_t>(language);

  if (type == "ICONGROUP") {
    Bytes group;
    const std::vector<std::string> files = IconList(path);
    Put16(group, 0);
    Put16(group, 1);  // icons
    Put16(group, static_cast<uint32_t>(files.size()));
    for (const std::string& file : files) {
      const Bytes png = ReadFile(file);
      const Image img = DecodePng(png, file);
      if (img.width != img.height) Fail(file + ": icon images are square");
      // Large images stay PNG-compressed; the small ones are bitmaps, which
      // every icon reader understands.
      Bytes data = img.width == 256 ? png : IconBitmap(img);
      const uint16_t id = nextIcon++;
      group.push_back(static_cast<uint8_t>(img.width == 256 ? 0 : img.width));
      group.push_back(static_cast<uint8_t>(img.height == 256 ? 0 : img.height));
      group.push_back(0);  // colour count: none for 32 bpp
      group.push_back(0);
      Put16(group, 1);   // planes
      Put16(group, 32);  // bits per pixel
      Put32(group, static_cast<uint32_t>(data.size()));
      Put16(group, id);
      entries.push_back({{kRtIcon, {}}, {id, {}}, lang, std::move(data)});
    }
    entries.push_back({{kRtGroupIcon, {}}, name, lang, std::move(group)});
    return;
  }
  Entry e{{}, name, lang, {}};
  if (type == "MANIFEST") {
    e.type = {kRtManifest, {}};
    e.data = ReadFile(path);
  } else if (type == "VERSION") {
    e.type = {kRtVersion, {}};
    e.data = CompileVersion(path);
  } else if (type == "RCDATA") {
    e.type = {kRtRcData, {}};
    if (std::filesystem::path(path).extension() == ".dfm") {
      const Bytes text = ReadFile(path);
      e.data = FormCompiler(std::string(text.begin(), text.end()), path).Compile();
    } else {
      e.data = ReadFile(path);
    }
  } else {
    e.type = ParseId(type);
    e.data = ReadFile(path);
  }
  entries.push_back(std::move(e));
}

std::string SourceText(const Bytes& table, const std::vector<std::string>& specs) {
  std::ostringstream out;
  out << "// Generated by QuorvelRcGen; do not edit. Entries:\n";
  for (const std::string& s : specs) out << "//   " << s << "\n";
  out << "// The program's resource table, found through its section (see "
         "platform/rtl/Resources.h).\n";
  out << "alignas(16) __attribute__((used, retain, section(\"quorvel_resources\")))\n";
  out << "static const unsigned char kQuorvelResourceTable[" << table.size() << "] = {\n";
  char buf[8];
  for (size_t i = 0; i < table.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%02X,", table[i]);
    out << (i % 16 == 0 ? "  " : "") << buf << (i % 16 == 15 || i + 1 == table.size() ? "\n" : "");
  }
  out << "};\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string output;
    std::vector<std::string> specs;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--output" && i + 1 < argc)
        output = argv[++i];
      else
        specs.push_back(arg);
    }
    if (output.empty()) Fail("usage: QuorvelRcGen --output FILE.cpp TYPE:NAME:LANGUAGE:PATH...");
    std::vector<Entry> entries;
    uint16_t nextIcon = 1;
    for (const std::string& entryText : specs) AddEntry(entries, nextIcon, entryText);
    const std::string text = SourceText(BuildTable(entries), specs);
    // Written through a temporary file so that a failed run leaves no half source.
    const std::string temp = output + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary);
      out << text;
      if (!out.flush()) Fail("cannot write " + temp);
    }
    std::filesystem::rename(temp, output);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "QuorvelRcGen: " << e.what() << "\n";
    return 1;
  }
}
