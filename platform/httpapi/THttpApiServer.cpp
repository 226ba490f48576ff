/*
 * Puts the server API on a THttpEngine. Each URL prefix becomes a root on its port's listener, and
 * a process-wide list of lowercased prefix texts lets only one server hold a prefix. Callback and
 * compression changes copy the engine's current TServeSettings, change the copy and publish it
 * whole. Every configuration call holds mutex_, and any call that touches the process list takes
 * that list's mutex second, so the two locks are taken in one order.
 */
#include "platform/httpapi/THttpApiServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/httpapi/HttpEngine.h"
#include "platform/httpapi/HttpLimits.h"
#include "platform/httpapi/UrlReservation.h"
#include "platform/rtl/Ascii.h"

namespace quorvel::httpapi {

namespace {

using rtl::LowerAscii;

// The prefixes registered by every server of the process; a prefix is held
// by at most one.
std::mutex& ProcessPrefixMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<RawUtf8>& ProcessPrefixes() {
  static std::vector<RawUtf8> prefixes;
  return prefixes;
}

// Erases the first equal entry; a key that is not held is ignored.
void ReleaseProcessPrefix(const RawUtf8& key) {
  std::lock_guard lock(ProcessPrefixMutex());
  auto& all = ProcessPrefixes();
  auto it = std::find(all.begin(), all.end(), key);
  if (it != all.end()) all.erase(it);
}

}  // namespace

THttpApiServer::THttpApiServer(bool CreateSuspended, std::string_view QueueName,
                               TNotifyThreadEvent OnStart, TNotifyThreadEvent OnStop,
                               std::string_view ProcessName)
    : queueName_(QueueName),
      processName_(ProcessName),
      onStart_(std::move(OnStart)),
      onStop_(std::move(OnStop)),
      engine_(std::make_unique<THttpEngine>(HttpLimits())) {
  if (!CreateSuspended) StartOwnThread();
}

// Stops the engine first, then releases each prefix under the lowercased key that AddUrl stored
// for it.
THttpApiServer::~THttpApiServer() {
  engine_->Stop();
  std::lock_guard lock(mutex_);
  for (const TUrlPrefix& p : prefixes_) ReleaseProcessPrefix(LowerAscii(p.Text));
  prefixes_.clear();
}

// An empty event gives an empty function; otherwise the lambda holds this server and its own copy
// of the event.
std::function<void()> THttpApiServer::Notifier(const TNotifyThreadEvent& event) {
  if (!event) return nullptr;
  return [this, event] { event(*this); };
}

void THttpApiServer::StartOwnThread() {
  std::lock_guard lock(mutex_);
  // Checking started_ under mutex_ stops a second Start, or a Start after a non-suspended
  // construction, from starting another own thread.
  if (started_) return;
  engine_->StartWorker(false, Notifier(onStart_), Notifier(onStop_));
  started_ = true;
}

void THttpApiServer::Start() { StartOwnThread(); }

int THttpApiServer::AddUrl(std::string_view aRoot, std::string_view aPort, bool Https,
                           std::string_view aDomainName, bool aRegisterURI, uint64_t /*aContext*/) {
  TUrlPrefix prefix = BuildUrlPrefix(aRoot, aPort, Https, aDomainName);
  if (!engine_ || prefix.Text.empty()) return -1;
  // The reservation runs before the Https and port checks, so it is made even for a call that then
  // returns EPROTONOSUPPORT or EINVAL.
  if (aRegisterURI) AddUrlAuthorize(aRoot, aPort, Https, aDomainName, false);
  if (Https) return EPROTONOSUPPORT;
  const unsigned port = ParsePort(prefix.Port);
  // ParsePort gives 0 for anything outside 1..65535, such as "0", "65536" or "80a".
  if (port == 0) return EINVAL;

  std::lock_guard lock(mutex_);
  const RawUtf8 key = LowerAscii(prefix.Text);
  std::lock_guard processLock(ProcessPrefixMutex());
  auto& held = ProcessPrefixes();
  if (std::find(held.begin(), held.end(), key) != held.end()) return kErrorAlreadyExists;

  TRootEntry entry;
  entry.Key = RootKey(prefix.Root);
  // The wildcard hosts "+" and "*" leave the entry's Host empty.
  if (prefix.Host != "+" && prefix.Host != "*") entry.Host = LowerAscii(prefix.Host);
  entry.Prefix = key;
  // A failed AddRoot returns before either list records the key, so the prefix can still be
  // registered again.
  if (int e = engine_->AddRoot(port, std::move(entry)); e != 0) return e;
  held.push_back(key);
  prefixes_.push_back(std::move(prefix));
  return 0;
}

int THttpApiServer::RemoveUrl(std::string_view aRoot, std::string_view aPort, bool Https,
                              std::string_view aDomainName) {
  const TUrlPrefix prefix = BuildUrlPrefix(aRoot, aPort, Https, aDomainName);
  const RawUtf8 key = LowerAscii(prefix.Text);
  std::lock_guard lock(mutex_);
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const TUrlPrefix& p) { return LowerAscii(p.Text) == key; });
  if (it == prefixes_.end()) return ENOENT;
  // The engine's result is not checked; the prefix leaves both lists either way.
  engine_->RemoveRoot(ParsePort(it->Port), key);
  ReleaseProcessPrefix(key);
  prefixes_.erase(it);
  return 0;
}

RawUtf8 THttpApiServer::AddUrlAuthorize(std::string_view aRoot, std::string_view aPort, bool Https,
                                        std::string_view aDomainName, bool OnlyDelete) {
  const TUrlPrefix prefix = BuildUrlPrefix(aRoot, aPort, Https, aDomainName);
  if (prefix.Text.empty()) return "empty URL prefix";
  return ReplaceUrlReservation(prefix.Text, kEveryoneDescriptor, OnlyDelete);
}

void THttpApiServer::RegisterCompress(THttpSocketCompress aFunction, int aCompressMinSize) {
  if (!aFunction) return;
  std::string probe;
  // Called with true on an empty probe, the coding gives its name; a function that gives no name
  // is not registered.
  const RawUtf8 name = aFunction(probe, true);
  if (name.empty()) return;
  std::lock_guard lock(mutex_);
  auto settings = std::make_unique<TServeSettings>(*engine_->CurrentSettings());
  auto& codings = settings->Codings;
  auto it = std::find_if(codings.begin(), codings.end(),
                         [&](const TCompressCoding& c) { return c.Name == name; });
  // A negative minimum size becomes 0. A name that is already registered has its function and size
  // replaced in place and keeps its position.
  TCompressCoding coding{name, aFunction, static_cast<size_t>(std::max(aCompressMinSize, 0))};
  if (it != codings.end())
    *it = coding;
  else
    codings.push_back(coding);
  // The header is rebuilt from every coding in order: gzip then deflate gives "Accept-Encoding:
  // gzip, deflate\r\n" and sets InflatesDeflate.
  settings->AcceptEncodingLine = "Accept-Encoding: ";
  settings->InflatesDeflate = false;
  for (size_t i = 0; i < codings.size(); ++i) {
    if (i > 0) settings->AcceptEncodingLine += ", ";
    settings->AcceptEncodingLine += codings[i].Name;
    if (codings[i].Name == "deflate") settings->InflatesDeflate = true;
  }
  settings->AcceptEncodingLine += "\r\n";
  engine_->PublishSettings(std::move(settings));
}

TOnHttpServerRequest THttpApiServer::OnRequest() const {
  std::lock_guard lock(mutex_);
  return engine_->CurrentSettings()->Callback;
}

void THttpApiServer::SetOnRequest(TOnHttpServerRequest aEvent) {
  std::lock_guard lock(mutex_);
  auto settings = std::make_unique<TServeSettings>(*engine_->CurrentSettings());
  settings->Callback = std::move(aEvent);
  engine_->PublishSettings(std::move(settings));
}

void THttpApiServer::Clone(int ChildThreadCount) {
  std::lock_guard lock(mutex_);
  if (!engine_->CurrentSettings()->Callback) return;
  for (int i = 0; i < ChildThreadCount; ++i)
    engine_->StartWorker(true, Notifier(onStart_), Notifier(onStop_));
}

int THttpApiServer::ThreadCount() const { return static_cast<int>(engine_->WorkerCount()); }

int THttpApiServer::ConnectionCount() const { return static_cast<int>(engine_->ConnectionCount()); }

std::vector<RawUtf8> THttpApiServer::RegisteredUrls() const {
  std::lock_guard lock(mutex_);
  std::vector<RawUtf8> urls;
  for (const TUrlPrefix& p : prefixes_) urls.push_back(p.Text);
  return urls;
}

RawUtf8 HttpApiErrorText(int result) {
  if (result == 0) return "success";
  // 183 is checked before the errno path, so it never reaches strerror_r. Negative values are
  // AddUrl's -1 for a missing engine or an empty prefix.
  if (result == kErrorAlreadyExists) return "the prefix is already registered by this process";
  if (result < 0) return "the server has no request queue";
  char buf[256];
  // The GNU strerror_r returns a pointer, into buf or to a fixed text, and its characters are
  // copied into the result.
  return strerror_r(result, buf, sizeof buf);
}

}  // namespace quorvel::httpapi
