#include "hosts/gui/uWebGUIMain.h"

#include "platform/rtl/Text.h"
#include "platform/vcl/FormReader.h"
#include "platform/vcl/ShellOpen.h"

namespace quorvel {

TForm4* Form4 = nullptr;

TForm4::TForm4(rtl::TComponent* AOwner) : vcl::TForm(AOwner) {
  // The table is resources/forms/TForm4.dfm, stored in the program as TFORM4;
  // here are only the names it may use.
  vcl::TFormBinding published;
  published.Field("Label1", Label1);
  published.Field("ButtonStart", ButtonStart);
  published.Field("ButtonStop", ButtonStop);
  published.Field("EditPort", EditPort);
  published.Field("ButtonOpenBrowser", ButtonOpenBrowser);
  published.Field("ApplicationEvents1", ApplicationEvents1);
  published.NotifyHandlers = {
      {"FormCreate", vcl::Method(this, &TForm4::FormCreate)},
      {"FormDestroy", vcl::Method(this, &TForm4::FormDestroy)},
      {"ButtonStartClick", vcl::Method(this, &TForm4::ButtonStartClick)},
      {"ButtonStopClick", vcl::Method(this, &TForm4::ButtonStopClick)},
      {"ButtonOpenBrowserClick", vcl::Method(this, &TForm4::ButtonOpenBrowserClick)},
  };
  published.IdleHandlers = {
      {"ApplicationEvents1Idle", vcl::Method(this, &TForm4::ApplicationEvents1Idle)}};
  vcl::ReadFormResource(*this, "TFORM4", published);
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
