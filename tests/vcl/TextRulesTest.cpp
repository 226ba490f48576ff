/*
 * Pins down two text rules of the window library with parameterised cases: the application title
 * taken from the program path, and the text an error box shows for an exception. Each case carries
 * its own name, which the instantiation's name generator turns into the test name. Chain builds
 * nested exceptions, so the box text can be checked against the innermost message.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ErrorBox.h"
#include "tests/vcl/VclTestSupport.h"

using quorvel::rtl::Exception;
using quorvel::rtl::NativeFromUnicode;
using quorvel::rtl::UnicodeString;
using namespace quorvel::vcl;

namespace {

struct TitleCase {
  const char* name;
  const char* path;
  UnicodeString title;
};

class TitleRule : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleRule, KeepsTheFirstLetterLowersTheRestAndCutsAtTheFirstDot) {
  EXPECT_EQ(TitleFromFileName(GetParam().path), GetParam().title);
}

// Only the last path component is used, and it is cut at its first dot. The first character is
// kept as it is and the rest is lowered, so QuorvelGui gives Quorvelgui and aBC gives abc. Letters
// outside ASCII are lowered too.
INSTANTIATE_TEST_SUITE_P(
    Cases, TitleRule,
    ::testing::Values(TitleCase{"GuiProgram", "/opt/q/QuorvelGui", u"Quorvelgui"},
                      TitleCase{"DigitsStay", "/opt/q/QuorvelGui32", u"Quorvelgui32"},
                      TitleCase{"FirstDotCuts", "/opt/q/Quorvel.Gui.exe", u"Quorvel"},
                      TitleCase{"DotInFolderIgnored", "/opt/q.d/MyProg", u"Myprog"},
                      TitleCase{"LowerFirstStaysLower", "aBC", u"abc"},
                      TitleCase{"NonAsciiLetters",
                                "/x/\xC3\x89"
                                "COLE\xC3\x84",
                                u"\u00C9cole\u00E4"},
                      TitleCase{"OneLetter", "/x/Q", u"Q"},
                      TitleCase{"LeadingDotLeavesNothing", "/x/.hidden", u""},
                      TitleCase{"NoName", "/x/", u""}),
    [](const auto& info) { return info.param.name; });

TEST(TitleRule, TheApplicationTakesItFromTheProgramFile) {
  TApplication app(nullptr);
  // A fresh application takes its title from the running program's path, and SetTitle replaces it.
  EXPECT_EQ(app.Title(), TitleFromFileName(quorvel::rtl::ProgramPath()));
  EXPECT_FALSE(app.Title().empty());
  app.SetTitle(u"Other");
  EXPECT_EQ(app.Title(), u"Other");
}

struct TextCase {
  const char* name;
  UnicodeString message;
  UnicodeString text;
};

class ErrorBoxTextRule : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorBoxTextRule, AppendsAFullStopOnlyAfterCharactersAboveIt) {
  EXPECT_EQ(ErrorBoxText(Exception(NativeFromUnicode(GetParam().message))), GetParam().text);
}

// A full stop is added only when the last character's code is above the full stop's. So a slash, a
// digit or a non-ASCII letter gets one, while ), !, a space, a hyphen, a line break or a full stop
// does not. An empty message stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorBoxTextRule,
    ::testing::Values(
        TextCase{"Letter", u"Boom", u"Boom."}, TextCase{"FullStop", u"Done.", u"Done."},
        TextCase{"Parenthesis", u"Failed (5)", u"Failed (5)"},
        TextCase{"Exclamation", u"Stop!", u"Stop!"}, TextCase{"Space", u"Trailing ", u"Trailing "},
        TextCase{"Hyphen", u"a-", u"a-"}, TextCase{"LineBreak", u"Line\r\n", u"Line\r\n"},
        TextCase{"Slash", u"a/", u"a/."}, TextCase{"Digit", u"Code 5", u"Code 5."},
        TextCase{"NonAscii", u"Fehler \u00FC", u"Fehler \u00FC."}, TextCase{"Empty", u"", u""}),
    [](const auto& info) { return info.param.name; });

Exception Chain(std::initializer_list<const char16_t*> messages) {
  // The first message is the outermost; each following one is raised inside the one before.
  std::shared_ptr<const Exception> inner;
  std::vector<const char16_t*> list(messages);
  // Runs from the last message down to the second, wrapping the one built before. For {outer,
  // middle, inner}, inner is built first, then middle holding inner; outer takes middle.
  for (size_t i = list.size(); i-- > 1;) {
    auto e = std::make_shared<Exception>(NativeFromUnicode(list[i]));
    if (inner) e->SetInnerException(inner);
    inner = e;
  }
  Exception outer(NativeFromUnicode(list[0]));
  if (inner) outer.SetInnerException(inner);
  return outer;
}

TEST(ErrorBoxTextRule, ShowsTheInnermostMessageOfAChainUnlessItIsEmpty) {
  EXPECT_EQ(ErrorBoxText(Chain({u"outer", u"inner"})), u"inner.");
  EXPECT_EQ(ErrorBoxText(Chain({u"outer", u"middle", u"inner!"})), u"inner!");
  EXPECT_EQ(ErrorBoxText(Chain({u"outer", u""})), u"outer.");
  // Only the innermost one counts: an empty one leaves the outer message, not the middle one.
  EXPECT_EQ(ErrorBoxText(Chain({u"outer", u"middle", u""})), u"outer.");
  // When every message is empty, the box text is empty too.
  EXPECT_EQ(ErrorBoxText(Chain({u"", u""})), u"");
}

}  // namespace
