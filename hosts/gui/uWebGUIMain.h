// uWebGUIMain: the main window of the GUI host.
//
// TForm4 runs one bridge for as long as it lives: FormCreate creates it (the
// bridge serves its requests through the shared request handler, since the
// form is no request handler) and FormDestroy frees it. The idle handler
// keeps Start, Stop and the port field in step with the bridge's Active; the
// buttons start and stop nothing, and Open Browser opens
// "http://localhost:" followed by the port field's text, unchanged.
//
// Ownership: the form owns its components (freed with it) and the bridge
// (through FServer alone). When the bridge could not be created FServer stays
// null and the form works on without a server. Threads: the GUI thread only;
// the bridge's server threads never touch the form.
#pragma once

#include <memory>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "platform/rtl/Classes.h"
#include "platform/vcl/ApplicationEvents.h"
#include "platform/vcl/Button.h"
#include "platform/vcl/Edit.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/Label.h"

namespace quorvel {

class TForm4 : public vcl::TForm {
 public:
  // Reads the form's stored table (the TFORM4 resource): the form's
  // properties, then its components in stored order.
  explicit TForm4(rtl::TComponent* AOwner);

  // Published components, not owned separately: the form owns them.
  vcl::TButton* ButtonStart = nullptr;
  vcl::TButton* ButtonStop = nullptr;
  vcl::TEdit* EditPort = nullptr;
  vcl::TLabel* Label1 = nullptr;
  vcl::TApplicationEvents* ApplicationEvents1 = nullptr;
  vcl::TButton* ButtonOpenBrowser = nullptr;

  // Published handlers, named in the form table.
  void FormCreate(rtl::TComponent* Sender);
  void ApplicationEvents1Idle(rtl::TComponent* Sender, bool& Done);
  void ButtonStartClick(rtl::TComponent* Sender);
  void ButtonStopClick(rtl::TComponent* Sender);
  void ButtonOpenBrowserClick(rtl::TComponent* Sender);
  void FormDestroy(rtl::TComponent* Sender);

  // The bridge, or null before FormCreate and when its creation raised.
  TSynHtttpWebBrokerBridge* Server() const { return FServer.get(); }

 private:
  // Has no effect; the Start and Open Browser handlers call it.
  void NoOperation();

  // The bridge this form creates and frees.
  std::unique_ptr<TSynHtttpWebBrokerBridge> FServer;
};

QUORVEL_COMPONENT_CLASS(TForm4);

// Receives the main form through the application's CreateForm.
extern TForm4* Form4;

}  // namespace quorvel
