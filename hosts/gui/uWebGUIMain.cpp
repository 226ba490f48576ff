#include "hosts/gui/uWebGUIMain.h"

#include "platform/rtl/Text.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/ShellOpen.h"

namespace quorvel {

TForm4* Form4 = nullptr;

TForm4::TForm4(rtl::TComponent* AOwner) : vcl::TForm(AOwner) {
  SetLeft(271);
  SetTop(114);
  SetCaption(u"Form4");
  SetClientHeight(235);
  SetClientWidth(399);
  SetColor(vcl::clBtnFace);
  Font()->SetCharset(vcl::DEFAULT_CHARSET);
  Font()->SetColor(vcl::clWindowText);
  Font()->SetHeight(-11);
  Font()->SetName(u"Tahoma");
  Font()->SetStyle(0);
  // OldCreateOrder False: OnCreate runs once every component below exists,
  // which is how the window library always creates a form. PixelsPerInch 96
  // and TextHeight 13 need no setting: the library lays out at 96 dpi.
  SetOnCreate(vcl::Method(this, &TForm4::FormCreate));
  SetOnDestroy(vcl::Method(this, &TForm4::FormDestroy));

  Label1 = new vcl::TLabel(this);
  Label1->SetName(rtl::NativeFromAscii("Label1"));
  Label1->SetBounds(24, 48, 20, 13);
  Label1->SetCaption(u"Port");

  ButtonStart = new vcl::TButton(this);
  ButtonStart->SetName(rtl::NativeFromAscii("ButtonStart"));
  ButtonStart->SetBounds(24, 8, 75, 25);
  ButtonStart->SetCaption(u"Start");
  ButtonStart->SetTabOrder(0);
  ButtonStart->SetOnClick(vcl::Method(this, &TForm4::ButtonStartClick));

  ButtonStop = new vcl::TButton(this);
  ButtonStop->SetName(rtl::NativeFromAscii("ButtonStop"));
  ButtonStop->SetBounds(105, 8, 75, 25);
  ButtonStop->SetCaption(u"Stop");
  ButtonStop->SetTabOrder(1);
  ButtonStop->SetOnClick(vcl::Method(this, &TForm4::ButtonStopClick));

  EditPort = new vcl::TEdit(this);
  EditPort->SetName(rtl::NativeFromAscii("EditPort"));
  EditPort->SetBounds(24, 67, 121, 21);
  EditPort->SetTabOrder(2);
  EditPort->SetText(u"8080");

  ButtonOpenBrowser = new vcl::TButton(this);
  ButtonOpenBrowser->SetName(rtl::NativeFromAscii("ButtonOpenBrowser"));
  ButtonOpenBrowser->SetBounds(24, 112, 107, 25);
  ButtonOpenBrowser->SetCaption(u"Open Browser");
  ButtonOpenBrowser->SetTabOrder(3);
  ButtonOpenBrowser->SetOnClick(vcl::Method(this, &TForm4::ButtonOpenBrowserClick));

  // Non-visual; its place (288, 24) is the form designer's only.
  ApplicationEvents1 = new vcl::TApplicationEvents(this);
  ApplicationEvents1->SetName(rtl::NativeFromAscii("ApplicationEvents1"));
  ApplicationEvents1->SetOnIdle(vcl::Method(this, &TForm4::ApplicationEvents1Idle));
}

void TForm4::FormCreate(rtl::TComponent* /*Sender*/) {
  // Raises when the server cannot be set up; FServer then stays null and the
  // window library reports the error.
  FServer = std::make_unique<TSynHtttpWebBrokerBridge>(this);
}

void TForm4::FormDestroy(rtl::TComponent* /*Sender*/) {
  // Unregisters the URL and stops the server while the components still exist.
  FServer.reset();
}

void TForm4::ApplicationEvents1Idle(rtl::TComponent* /*Sender*/, bool& /*Done*/) {
  // Without a bridge nothing runs, so the window offers Start and the port
  // field, and nothing to stop.
  const bool active = FServer ? FServer->Active() : false;
  ButtonStart->SetEnabled(!active);
  ButtonStop->SetEnabled(active);
  EditPort->SetEnabled(!active);
}

void TForm4::ButtonStartClick(rtl::TComponent* /*Sender*/) { NoOperation(); }

void TForm4::ButtonStopClick(rtl::TComponent* /*Sender*/) {}

void TForm4::ButtonOpenBrowserClick(rtl::TComponent* /*Sender*/) {
  NoOperation();
  // The port field's text goes in as it is: no trimming, no check, no root.
  vcl::OpenURL(u"http://localhost:" + EditPort->Text());
}

void TForm4::NoOperation() {}

}  // namespace quorvel
