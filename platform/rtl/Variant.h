// The build variant of this program: text model and WebBroker generation.
//
// Every program is built from one variant of the whole stack; the build sets
// QUORVEL_TEXT_UTF16 and QUORVEL_WEBBROKER_GEN (see cmake/Quorvel.cmake). All
// differences between the variants are read from the constants here, so the
// code tests `if constexpr (kUnicodeText)` instead of scattering #if blocks.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#if !defined(QUORVEL_TEXT_UTF16) || !defined(QUORVEL_WEBBROKER_GEN)
#error "QUORVEL_TEXT_UTF16 and QUORVEL_WEBBROKER_GEN must be set by the build"
#endif

namespace quorvel::rtl {

// WebBroker generations: Classic (QuorvelConsoleClassic), Older (QuorvelConsole32,
// QuorvelGui32) and Modern (QuorvelConsole, QuorvelGui).
enum class TWebBrokerGeneration { Classic = 1, Older = 2, Modern = 3 };

inline constexpr bool kUnicodeText = QUORVEL_TEXT_UTF16 != 0;
inline constexpr TWebBrokerGeneration kGeneration =
    static_cast<TWebBrokerGeneration>(QUORVEL_WEBBROKER_GEN);
inline constexpr bool kClassic = kGeneration == TWebBrokerGeneration::Classic;
inline constexpr bool kOlder = kGeneration == TWebBrokerGeneration::Older;
inline constexpr bool kModern = kGeneration == TWebBrokerGeneration::Modern;
// The "32" deliverables print code addresses with 8 hex digits, the others with 16.
inline constexpr int kAddressDigits = kModern ? 16 : 8;

static_assert(kModern == kUnicodeText, "only the modern generation holds UTF-16 text");

// Text types. AnsiString and RawUtf8 share a representation; the name says
// which encoding the bytes are in.
using UnicodeString = std::u16string;
using AnsiString = std::string;
using RawUtf8 = std::string;
using RawByteString = std::string;
using NativeString = std::conditional_t<kUnicodeText, UnicodeString, AnsiString>;
using NativeChar = NativeString::value_type;
using NativeStringView = std::basic_string_view<NativeChar>;

}  // namespace quorvel::rtl
