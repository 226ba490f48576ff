#include "platform/rtl/Text.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/rtl/Ascii.h"
#include "platform/rtl/Exception.h"

namespace quorvel::rtl {

namespace {

// Writes `cp` as one UTF-16 unit or a surrogate pair; returns the end.
char16_t* PutUtf16(char16_t* out, char32_t cp) {
  if (cp < 0x10000) {
    *out++ = static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
  return out;
}

// Writes `cp` (above U+007F) as two to four UTF-8 bytes; returns the end.
char* PutUtf8(char* out, char32_t cp) {
  if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
  } else {
    if (cp < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (cp >> 12));
    } else {
      *out++ = static_cast<char>(0xF0 | (cp >> 18));
      *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    }
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Most text the server converts (header values, URLs, pages) is ASCII: its
// runs are found with the word-wide scan and copied eight units at a time,
// widened or narrowed as one vector, instead of being decoded one by one.
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
template <class C>
using Block = std::conditional_t<sizeof(C) == 1, U8x8, U16x8>;

// Copies the ASCII run at `p` to `o`, one unit per unit, and moves both
// behind it.
template <class From, class To>
void CopyAsciiRun(const From*& p, const From* end, To*& o) {
  const From* const stop = FindNonAscii(p, end);
  while (stop - p >= 8) {
    Block<From> in;
    std::memcpy(&in, p, sizeof in);
    const Block<To> out = __builtin_convertvector(in, Block<To>);
    std::memcpy(o, &out, sizeof out);
    p += 8;
    o += 8;
  }
  while (p < stop) *o++ = static_cast<To>(*p++);
}

template <class C>
bool IsAscii(std::basic_string_view<C> s) {
  return FindNonAscii(s.data(), s.data() + s.size()) == s.data() + s.size();
}

// The number of UTF-8 bytes UnicodeToUtf8Into writes for `text`: a pair
// takes four, a lone surrogate the three of U+FFFD.
size_t Utf8Length(std::u16string_view text) {
  size_t n = 0;
  const char16_t* p = text.data();
  const char16_t* const end = p + text.size();
  while (p < end) {
    const char16_t* const stop = FindNonAscii(p, end);
    n += static_cast<size_t>(stop - p);
    p = stop;
    if (p == end) break;
    const char16_t u = *p++;
    if (u < 0x800) {
      n += 2;
    } else if (IsHighSurrogate(u) && p < end && IsLowSurrogate(*p)) {
      n += 4;
      ++p;
    } else {
      n += 3;
    }
  }
  return n;
}

// The code page state: a name and a generation counter, so that each thread's
// cached iconv descriptors are reopened after a change.
std::mutex gCodePageMutex;
std::string gCodePage;  // guarded by gCodePageMutex
std::atomic<unsigned> gCodePageGeneration{0};

std::string LocaleCharset() {
  // Read the locale's charset without leaving the process's locale changed.
  static const std::string charset = [] {
    const char* previous = setlocale(LC_CTYPE, nullptr);
    std::string saved = previous ? previous : "C";
    std::string name = "ANSI_X3.4-1968";
    if (setlocale(LC_CTYPE, "")) {
      const char* cs = nl_langinfo(CODESET);
      if (cs && *cs) name = cs;
    }
    setlocale(LC_CTYPE, saved.c_str());
    return name;
  }();
  return charset;
}

struct IconvPair {
  unsigned generation = ~0u;
  iconv_t toAnsi = reinterpret_cast<iconv_t>(-1);
  iconv_t fromAnsi = reinterpret_cast<iconv_t>(-1);
  ~IconvPair() { Close(); }
  void Close() {
    if (toAnsi != reinterpret_cast<iconv_t>(-1)) iconv_close(toAnsi);
    if (fromAnsi != reinterpret_cast<iconv_t>(-1)) iconv_close(fromAnsi);
    toAnsi = fromAnsi = reinterpret_cast<iconv_t>(-1);
  }
};

IconvPair& ThreadIconv() {
  thread_local IconvPair pair;
  unsigned generation = gCodePageGeneration.load(std::memory_order_acquire);
  if (pair.generation != generation) {
    pair.Close();
    std::string cp = AnsiCodePage();
    pair.toAnsi = iconv_open(cp.c_str(), "UTF-16LE");
    pair.fromAnsi = iconv_open("UTF-16LE", cp.c_str());
    pair.generation = generation;
  }
  return pair;
}

}  // namespace

UnicodeString Utf16LeToUnicode(std::string_view bytes) {
  const auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  };
  const size_t units = bytes.size() / 2;
  UnicodeString out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      out.push_back(u);
      out.push_back(unit(++i));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(kReplacementChar);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

UnicodeString Utf8ToUnicode(std::string_view utf8) {
  // Never more UTF-16 units than bytes: the output is cut to size at the end.
  UnicodeString out(utf8.size(), u'\0');
  char16_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    CopyAsciiRun(p, end, o);
    if (p == end) break;
    const unsigned char b = *p;
    int len;
    char32_t cp;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      // A continuation byte where a sequence should start, an over-long lead
      // (0xC0, 0xC1) or a lead beyond U+10FFFF.
      *o++ = kReplacementChar;
      ++p;
      continue;
    }
    int got = 1;
    while (got < len && p + got < end && (p[got] & 0xC0) == 0x80) {
      cp = (cp << 6) | (p[got] & 0x3F);
      ++got;
    }
    if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Cut short or not a scalar value: one replacement for the bytes taken,
      // and decoding goes on with the byte that broke the sequence.
      *o++ = kReplacementChar;
      p += got;
      continue;
    }
    o = PutUtf16(o, cp);
    p += len;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

void UnicodeToUtf8Into(std::u16string_view text, RawUtf8& out) {
  out.resize(Utf8Length(text));
  char* o = out.data();
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  while (p < end) {
    CopyAsciiRun(p, end, o);
    if (p == end) break;
    const char16_t u = *p++;
    if (IsHighSurrogate(u) && p < end && IsLowSurrogate(*p))
      o = PutUtf8(o, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (*p++ - 0xDC00));
    else if (u >= 0xD800 && u <= 0xDFFF)
      o = PutUtf8(o, kReplacementChar);
    else
      o = PutUtf8(o, u);
  }
}

RawUtf8 UnicodeToUtf8(std::u16string_view text) {
  RawUtf8 out;
  UnicodeToUtf8Into(text, out);
  return out;
}

void SetAnsiCodePage(const std::string& charset) {
  if (!charset.empty()) {
    iconv_t probe = iconv_open(charset.c_str(), "UTF-16LE");
    if (probe == reinterpret_cast<iconv_t>(-1))
      throw EConvertError(NativeFromAscii("Unknown code page: " + charset));
    iconv_close(probe);
  }
  std::lock_guard lock(gCodePageMutex);
  gCodePage = charset;
  gCodePageGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::string AnsiCodePage() {
  {
    std::lock_guard lock(gCodePageMutex);
    if (!gCodePage.empty()) return gCodePage;
  }
  return LocaleCharset();
}

AnsiString UnicodeToAnsi(std::u16string_view text) {
  if (IsAscii(text)) return AnsiString(text.begin(), text.end());
  IconvPair& cv = ThreadIconv();
  AnsiString out;
  if (cv.toAnsi == reinterpret_cast<iconv_t>(-1)) {
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  iconv(cv.toAnsi, nullptr, nullptr, nullptr, nullptr);
  // One code point at a time would be slow; convert runs and step over what
  // the code page lacks.
  std::string in(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  char* inp = in.data();
  size_t inLeft = in.size();
  char buf[512];
  while (inLeft > 0) {
    char* outp = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(cv.toAnsi, &inp, &inLeft, &outp, &outLeft);
    out.append(buf, outp - buf);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ: not in the code page, or a lone surrogate; EINVAL: a high
      // surrogate at the end. A whole pair becomes one "?"; anything else
      // gives up one unit only, so the character behind a lone surrogate stays.
      out.push_back('?');
      char16_t u;
      std::memcpy(&u, inp, 2);
      char16_t next = 0;
      if (inLeft >= 4) std::memcpy(&next, inp + 2, 2);
      const bool pair = u >= 0xD800 && u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF;
      size_t skip = pair ? 4 : 2;
      if (skip > inLeft) skip = inLeft;
      inp += skip;
      inLeft -= skip;
      iconv(cv.toAnsi, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Flush any shift state the code page keeps.
  char* outp = buf;
  size_t outLeft = sizeof buf;
  iconv(cv.toAnsi, nullptr, nullptr, &outp, &outLeft);
  out.append(buf, outp - buf);
  return out;
}

UnicodeString AnsiToUnicode(std::string_view ansi) {
  if (IsAscii(ansi)) return UnicodeString(ansi.begin(), ansi.end());
  IconvPair& cv = ThreadIconv();
  UnicodeString out;
  if (cv.fromAnsi == reinterpret_cast<iconv_t>(-1)) {
    for (unsigned char c : ansi) out.push_back(c < 0x80 ? c : kReplacementChar);
    return out;
  }
  iconv(cv.fromAnsi, nullptr, nullptr, nullptr, nullptr);
  std::string in(ansi);
  char* inp = in.data();
  size_t inLeft = in.size();
  char buf[1024];
  auto append = [&](const char* from, const char* to) {
    for (const char* q = from; q + 1 < to; q += 2) {
      char16_t u;
      std::memcpy(&u, q, 2);
      out.push_back(u);
    }
  };
  while (inLeft > 0) {
    char* outp = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(cv.fromAnsi, &inp, &inLeft, &outp, &outLeft);
    append(buf, outp);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A byte the code page does not define, or a cut-off double-byte character.
      out.push_back(kReplacementChar);
      ++inp;
      --inLeft;
      iconv(cv.fromAnsi, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

// The text model is chosen here once; everything else calls these four.
#if QUORVEL_TEXT_UTF16
NativeString NativeFromUnicode(std::u16string_view text) { return NativeString(text); }
UnicodeString UnicodeFromNative(NativeStringView text) { return UnicodeString(text); }
NativeString NativeFromUtf8(std::string_view utf8) { return Utf8ToUnicode(utf8); }
void Utf8FromNativeInto(NativeStringView text, RawUtf8& out) { UnicodeToUtf8Into(text, out); }
#else
NativeString NativeFromUnicode(std::u16string_view text) { return UnicodeToAnsi(text); }
UnicodeString UnicodeFromNative(NativeStringView text) { return AnsiToUnicode(text); }
NativeString NativeFromUtf8(std::string_view utf8) {
  if (IsAscii(utf8)) return AnsiString(utf8);
  return UnicodeToAnsi(Utf8ToUnicode(utf8));
}
void Utf8FromNativeInto(NativeStringView text, RawUtf8& out) {
  if (IsAscii(text)) {
    out.assign(text);
  } else {
    // Widened first: `text` may be a view into `out`.
    const UnicodeString wide = AnsiToUnicode(text);
    UnicodeToUtf8Into(wide, out);
  }
}
#endif

RawUtf8 Utf8FromNative(NativeStringView text) {
  RawUtf8 out;
  Utf8FromNativeInto(text, out);
  return out;
}

NativeString NativeFromAscii(std::string_view ascii) {
  return StringFromAscii<NativeString>(ascii);
}

NativeString IntToStr(long long value) { return NativeFromAscii(std::to_string(value)); }

}  // namespace quorvel::rtl
