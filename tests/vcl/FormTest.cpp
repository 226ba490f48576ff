/*
 * Builds a form in code, the way stored forms are read, creates it through
 * Application->CreateForm, and checks what reaches the Qt widgets and when OnCreate and OnDestroy
 * run. The handlers write into the global Journal. The Forms fixture points it at its own member
 * for each test and clears it only after the application, with every form it owns, has been
 * deleted. The fixture also records each error box's text and accepts the box from the event loop,
 * so handler errors are checked without anyone clicking. The last test runs a whole program under
 * EXPECT_EXIT to see the order of the exit steps.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ApplicationEvents.h"
#include "platform/vcl/Button.h"
#include "platform/vcl/Edit.h"
#include "platform/vcl/ErrorBox.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/Label.h"
#include "tests/vcl/VclTestSupport.h"

using quorvel::rtl::Exception;
using quorvel::rtl::NativeFromAscii;
using quorvel::rtl::TComponent;
using quorvel::rtl::UnicodeString;
using namespace quorvel::vcl;

namespace {

// What the handlers saw, for the checks.
struct Journal {
  std::vector<std::string> lines;
  TComponent* createdSender = nullptr;
  // -1 means the handler never ran.
  int componentsAtCreate = -1;
  int componentsAtDestroy = -1;
  UnicodeString editTextAtDestroy;
  bool referenceSetAtCreate = false;
  // When set, FormCreate records its call and then throws, to test how CreateForm deals with a
  // failing OnCreate.
  bool raiseInCreate = false;
};
// Global because the handlers are member functions of a form that the application creates. It is
// only valid between SetUp and TearDown.
Journal* gJournal = nullptr;

class TTestForm;
// The reference CreateForm fills. FormCreate compares it with this to show that it was assigned
// before OnCreate ran.
TTestForm* TestForm = nullptr;

// A form written the way the program's forms are: published components, the
// form table in the constructor, handlers bound by name.
class TTestForm : public TForm {
 public:
  TButton* ButtonStart;  // not owned: the form owns its components
  TEdit* EditPort;
  TLabel* Label1;
  TApplicationEvents* ApplicationEvents1;

  explicit TTestForm(TComponent* owner) : TForm(owner) {
    SetCaption(u"Form4");
    SetClientWidth(399);
    SetClientHeight(235);
    SetLeft(271);
    SetTop(114);
    SetColor(clBtnFace);
    Font()->SetCharset(DEFAULT_CHARSET);
    Font()->SetColor(clWindowText);
    Font()->SetHeight(-11);
    Font()->SetName(u"Tahoma");
    Font()->SetStyle(0);
    // The handlers are bound here but run later: OnCreate only once CreateForm has finished the
    // constructor, which is why it sees all four components.
    SetOnCreate(Method(this, &TTestForm::FormCreate));
    SetOnDestroy(Method(this, &TTestForm::FormDestroy));

    Label1 = new TLabel(this);
    Label1->SetLeft(24);
    Label1->SetTop(48);
    Label1->SetWidth(20);
    Label1->SetHeight(13);
    Label1->SetCaption(u"Port");

    ButtonStart = new TButton(this);
    ButtonStart->SetBounds(24, 8, 75, 25);
    ButtonStart->SetCaption(u"Start");
    ButtonStart->SetTabOrder(1);
    ButtonStart->SetOnClick(Method(this, &TTestForm::ButtonStartClick));

    EditPort = new TEdit(this);
    EditPort->SetBounds(24, 67, 121, 21);
    EditPort->SetTabOrder(0);
    EditPort->SetText(u"8080");

    ApplicationEvents1 = new TApplicationEvents(this);
  }

  void FormCreate(TComponent* Sender) {
    gJournal->createdSender = Sender;
    // Expected to be 4 (label, button, edit, application events), since all of them are created
    // further down in the constructor.
    gJournal->componentsAtCreate = ComponentCount();
    gJournal->referenceSetAtCreate = TestForm == this;
    gJournal->lines.push_back("create");
    if (gJournal->raiseInCreate) throw Exception(NativeFromAscii("Cannot start the server"));
  }
  void FormDestroy(TComponent*) {
    gJournal->componentsAtDestroy = ComponentCount();
    // Reading EditPort here relies on the components still existing when OnDestroy runs.
    gJournal->editTextAtDestroy = EditPort->Text();
    gJournal->lines.push_back("destroy");
  }
  void ButtonStartClick(TComponent*) {
    gJournal->lines.push_back("click");
    // The click is logged before the throw, so a test can see both that the handler ran and that
    // its error was shown.
    throw Exception(NativeFromAscii("Click failed"));
  }
};
QUORVEL_COMPONENT_CLASS(TTestForm);

class Forms : public quorvel::vcl::testing::VclTest {
 protected:
  void SetUp() override {
    VclTest::SetUp();
    gJournal = &journal_;
    // Each box's text is kept for the checks. Accepting it from a zero-delay timer lets the box be
    // shown first. With box as the timer's context, Qt drops the call if the box is deleted first.
    SetErrorBoxObserver([this](QMessageBox* box) {
      boxTexts_.push_back(box->text().toStdString());
      QTimer::singleShot(0, box, [box] { box->accept(); });
    });
  }
  // The base TearDown deletes Application, and with it every form it owns, which runs FormDestroy.
  // So gJournal must stay set until after that call.
  void TearDown() override {
    VclTest::TearDown();
    gJournal = nullptr;
    TestForm = nullptr;
  }
  Journal journal_;
  std::vector<std::string> boxTexts_;
};

TEST_F(Forms, TheFormTableGivesTheWidgetsTheirStoredPlacesAndTexts) {
  Application->CreateForm(&TTestFormClassInfo, TestForm);
  ASSERT_NE(TestForm, nullptr);
  QWidget* window = TestForm->Widget();
  EXPECT_EQ(window->windowTitle(), "Form4");
  EXPECT_EQ(window->size(), QSize(399, 235));
  EXPECT_EQ(window->font().family(), "Tahoma");
  // A negative font height is a pixel size: -11 gives pixelSize 11.
  EXPECT_EQ(window->font().pixelSize(), 11);
  EXPECT_EQ(TestForm->Left(), 271);
  EXPECT_EQ(TestForm->Top(), 114);

  auto* start = static_cast<QPushButton*>(TestForm->ButtonStart->Widget());
  EXPECT_EQ(start->parentWidget(), window);
  EXPECT_EQ(start->geometry(), QRect(24, 8, 75, 25));
  EXPECT_EQ(start->text(), "Start");
  // The button has no font of its own, yet it has 11 pixels like the form's font.
  EXPECT_EQ(start->font().pixelSize(), 11);  // the form's font
  auto* edit = static_cast<QLineEdit*>(TestForm->EditPort->Widget());
  EXPECT_EQ(edit->geometry(), QRect(24, 67, 121, 21));
  EXPECT_EQ(edit->text(), "8080");
  auto* label = static_cast<QLabel*>(TestForm->Label1->Widget());
  EXPECT_EQ(label->text(), "Port");
  EXPECT_EQ(label->pos(), QPoint(24, 48));
  // Although the constructor set width 20 and height 13, the label's size follows its text.
  EXPECT_EQ(label->size(), label->sizeHint());  // a label is as large as its text

  // The edit was placed after the button but comes first in tab order.
  EXPECT_EQ(TestForm->EditPort->TabOrder(), 0);
  EXPECT_EQ(TestForm->ButtonStart->TabOrder(), 1);
  // Focus order follows TabOrder, not creation order, so tabbing from the edit reaches the button.
  EXPECT_EQ(edit->nextInFocusChain(), start);

  TestForm->ButtonStart->SetEnabled(false);
  TestForm->EditPort->SetEnabled(false);
  EXPECT_FALSE(start->isEnabled());
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(TestForm->EditPort->Enabled());
  // The form's font colour is for enabled text: disabled controls look disabled.
  const QColor fontColor = QtColor(TestForm->Font()->Color());
  const QPalette styled = QApplication::palette();
  for (QWidget* control :
       {static_cast<QWidget*>(edit), static_cast<QWidget*>(start), static_cast<QWidget*>(label)}) {
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText}) {
      // The form's font colour is used for the active and inactive text roles, while the disabled
      // role keeps the application style's colour.
      EXPECT_EQ(control->palette().color(QPalette::Active, role), fontColor);
      EXPECT_EQ(control->palette().color(QPalette::Inactive, role), fontColor);
      EXPECT_EQ(control->palette().color(QPalette::Disabled, role),
                styled.color(QPalette::Disabled, role));
    }
  }
  // Without this difference, the disabled-role checks above could not tell the two colours apart.
  ASSERT_NE(styled.color(QPalette::Disabled, QPalette::Text), fontColor);
  // The edit takes any text, digits or not.
  TestForm->EditPort->SetText(u"80a");
  EXPECT_EQ(TestForm->EditPort->Text(), u"80a");

  TestForm->Show();
  EXPECT_TRUE(TestForm->Visible());
  EXPECT_TRUE(TestForm->ButtonStart->Visible());
}

TEST_F(Forms, OnCreateRunsOnceAllComponentsExistAndOnDestroyWhileTheyStillDo) {
  Application->CreateForm(&TTestFormClassInfo, TestForm);
  EXPECT_EQ(journal_.createdSender, TestForm);
  // The label, the button, the edit and the application events component.
  EXPECT_EQ(journal_.componentsAtCreate, 4);
  EXPECT_TRUE(journal_.referenceSetAtCreate);
  // The first form created becomes the main form.
  EXPECT_EQ(Application->MainForm(), TestForm);

  FreeComponent(TestForm);
  // OnDestroy runs before any component is freed, so all four are still there and the edit keeps
  // its text.
  EXPECT_EQ(journal_.componentsAtDestroy, 4);
  EXPECT_EQ(journal_.editTextAtDestroy, u"8080");
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"create", "destroy"}));
  // The form was the application's only component, and freeing it also clears MainForm.
  EXPECT_EQ(Application->ComponentCount(), 0);
  EXPECT_EQ(Application->MainForm(), nullptr);
}

TEST_F(Forms, AnErrorInOnCreateIsShownAndTheFormStillBecomesTheMainForm) {
  journal_.raiseInCreate = true;
  Application->CreateForm(&TTestFormClassInfo, TestForm);
  // The box text gets a full stop added after the final letter, by the rule TextRulesTest checks.
  EXPECT_EQ(boxTexts_, (std::vector<std::string>{"Cannot start the server."}));
  ASSERT_NE(TestForm, nullptr);
  // The exception from OnCreate is shown and not propagated, and CreateForm still keeps and
  // assigns the form.
  EXPECT_EQ(Application->MainForm(), TestForm);
}

TEST_F(Forms, AnErrorInAClickHandlerIsShownAndTheLoopGoesOn) {
  Application->CreateForm(&TTestFormClassInfo, TestForm);
  TestForm->Show();
  // A click on the Qt widget reaches OnClick. Its exception ends in an error box, not in the test.
  static_cast<QPushButton*>(TestForm->ButtonStart->Widget())->click();
  EXPECT_EQ(boxTexts_, (std::vector<std::string>{"Click failed."}));
  // Calling Click on the component goes the same way, and a second box is recorded.
  TestForm->ButtonStart->Click();
  EXPECT_EQ(boxTexts_.size(), 2u);
}

TEST_F(Forms, CreateFormRefusesAReferenceOfAnotherClass) {
  TButton* wrong = nullptr;
  // The reference's type does not match the class, so nothing is constructed: the reference stays
  // null, the application owns nothing and no handler ran.
  EXPECT_THROW(Application->CreateForm(&TTestFormClassInfo, wrong), EInvalidCast);
  EXPECT_EQ(wrong, nullptr);
  EXPECT_EQ(Application->ComponentCount(), 0);
  EXPECT_EQ(journal_.lines, std::vector<std::string>{});
}

// Tells on standard error when it is freed.
class TNoisy : public TComponent {
 public:
  // number_ takes the count after incrementing, so the first TNoisy is 1 and the second is 2. The
  // death test runs in a fresh process, so the count starts there at 0.
  explicit TNoisy(TComponent* owner) : TComponent(owner), number_(++count_) {}
  ~TNoisy() override { std::fprintf(stderr, "freed component %d\n", number_); }

 private:
  static inline int count_ = 0;
  int number_;
};
QUORVEL_COMPONENT_CLASS(TNoisy);

class TNoisyForm : public TForm {
 public:
  explicit TNoisyForm(TComponent* owner) : TForm(owner) {
    // Writes to standard error, so EXPECT_EXIT can place form destruction in the order of events.
    SetOnDestroy([](TComponent*) { std::fprintf(stderr, "form destroyed\n"); });
  }
};

void RunAndHalt() {
  // A unit with only a finalisation step, registered so the exit output shows when units are
  // finalised.
  static const quorvel::rtl::TUnitInfo unit{"Last", nullptr,
                                            [] { std::fprintf(stderr, "units finalised\n"); }};
  quorvel::rtl::InitializeUnits(&unit, 1);
  TNoisyForm* form = nullptr;
  TNoisy* first = nullptr;
  TNoisy* second = nullptr;
  // The form is created first and so becomes the main form. The two TNoisy components follow it as
  // components of the application.
  Application->CreateForm(form);
  Application->CreateForm(&TNoisyClassInfo, first);
  Application->CreateForm(&TNoisyClassInfo, second);
  // Queued so that it runs once Run's loop is going. Closing the main form is what ends Run.
  QTimer::singleShot(0, [form] { form->Close(); });
  Application->Run();
  std::fprintf(stderr, "run returned\n");
  quorvel::rtl::Halt(0);
}

TEST_F(Forms, ClosingTheMainFormEndsRunAndTheExitProcedureFreesTheLastCreatedFirst) {
  // After Run returns, Halt frees the last-created component first (2, then 1, then the form) and
  // only then finalises units. The expected text is matched against standard error.
  EXPECT_EXIT(
      RunAndHalt(), ::testing::ExitedWithCode(0),
      "run returned\nfreed component 2\nfreed component 1\nform destroyed\nunits finalised\n");
}

}  // namespace
