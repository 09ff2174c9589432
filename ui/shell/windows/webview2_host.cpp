// The WebView2 form of the pages. Its SDK header (WebView2.h with the control's COM interfaces)
// comes with the runtime's SDK package, not with the compiler's Windows headers; without it this
// unit builds a host whose every view fails with a clear reason, so that the rest of the Windows
// shell still compiles and is checked.
#include "ui/shell/windows/web_view.h"

#include <cstdio>
#include <cwchar>
#include <string>

#if defined(_WIN32) && __has_include(<WebView2.h>) && __has_include(<wrl.h>)
// The WebView2 form is built only for Windows, and only when both the WebView2 and WRL headers can
// be found. Otherwise the fallback host just below is compiled in its place.
#define OSTRIK_HAVE_WEBVIEW2_SDK 1
#endif

namespace keelstone::ui {

#ifndef OSTRIK_HAVE_WEBVIEW2_SDK

namespace {

// Host used when the SDK is absent. Prepare succeeds so start-up goes on, but each Create fails
// with the reason below, so WinShell::Start stops at the first window of its table.
class MissingWebView2Host : public WebViewHost {
 public:
  bool Prepare(std::string*) override { return true; }
  std::unique_ptr<WebView> Create(const WebViewSpec&, std::string* error) override {
    *error = "this build has no WebView2 SDK header, so its windows cannot show pages";
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<WebViewHost> MakeWebView2Host() { return std::make_unique<MissingWebView2Host>(); }

#endif

#ifdef OSTRIK_HAVE_WEBVIEW2_SDK

}  // namespace keelstone::ui

#include <WebView2.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl.h>

#include <deque>
#include <vector>

#include "ui/setup_app.h"
#include "ui/shell/assets.h"

namespace keelstone::ui {
namespace {

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

// The pages are served from the program under an origin of their own; nothing else is loaded.
constexpr wchar_t kOrigin[] = L"https://ostrik.localhost/";

// The page's side of the bridge, as the front end expects it in every form.
constexpr wchar_t kBridgeScript[] = LR"JS((() => {
  const wv = window.chrome && window.chrome.webview;
  if (!wv) return;
  const ipc = { post: (text) => wv.postMessage(String(text)), receive: null };
  wv.addEventListener('message', (e) => { if (ipc.receive && typeof e.data === 'string') ipc.receive(e.data); });
  window.__ostrikIpc = ipc;
})();)JS";

// Converts UTF-8 to UTF-16 in two passes: the first call only measures, the second fills a buffer
// of exactly that many units. Empty input returns early because the API reports a zero length as
// failure. A failed measurement (n of 0) also gives an empty string.
std::wstring Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Converts a null-terminated string from UTF-16 to UTF-8. With a length of -1 the count includes
// the terminator, so the last byte is cut off afterwards: for L"ab", n is 3, the buffer "ab\0"
// becomes "ab". When measuring fails the buffer is one byte, so the resize still leaves an empty
// string rather than underflowing.
std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// Plain prefix test against the whole origin, trailing slash included, so a URI counts as the
// program's own only if it begins with exactly that text. A null URI counts as foreign.
bool OwnOrigin(const wchar_t* uri) { return uri != nullptr && wcsncmp(uri, kOrigin, wcslen(kOrigin)) == 0; }

class WebView2Host;

// One window's page. The controller and core view arrive asynchronously through Attach's callback.
// Until then, Post keeps texts in early_, and that callback sends them after navigation has
// started.
class WebView2View : public WebView {
 public:
  WebView2View(WebView2Host* host, WebViewSpec spec) : host_(host), spec_(std::move(spec)) {
    // The channel carries the window's label, and replies written to it go through Post, so a
    // reply from any thread reaches the page through the main thread.
    channel_ = std::make_shared<BridgeChannel>(spec_.label, [this](const std::string& text) { Post(text); });
  }
  void Post(const std::string& text) override {
    // PostWebMessageAsString belongs to the window's thread.
    spec_.run_on_main([this, text] {
      if (webview_) {
        webview_->PostWebMessageAsString(Wide(text).c_str());
      } else {
        early_.push_back(text);
      }
    });
  }
  // The size is kept in bounds_ so a controller that arrives later can apply it in Attach. Before
  // that, only the stored rectangle changes.
  void Resize(int width, int height) override {
    bounds_ = RECT{0, 0, width, height};
    if (controller_) controller_->put_Bounds(bounds_);
  }
  void Attach(ICoreWebView2Environment* env);

 private:
  HRESULT Serve(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args);

  WebView2Host* host_;
  WebViewSpec spec_;
  std::shared_ptr<BridgeChannel> channel_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  RECT bounds_{0, 0, 0, 0};
  // Texts posted before the page existed, sent in their original order once it does.
  std::vector<std::string> early_;
};

// Shares one environment among all views and creates it lazily. The first Create starts it, and
// views created while it is still pending wait in waiting_. The environment's completion callback
// attaches them.
class WebView2Host : public WebViewHost {
 public:
  bool Prepare(std::string*) override { return true; }

  // There are three cases. If the environment is ready, the view is attached at once. If it was
  // never started, the view is queued and the environment is started. If it is started but still
  // pending, the view is only queued. waiting_ keeps a raw pointer, while the caller owns the
  // returned view.
  std::unique_ptr<WebView> Create(const WebViewSpec& spec, std::string* error) override {
    auto view = std::make_unique<WebView2View>(this, spec);
    if (env_) {
      view->Attach(env_.Get());
      return view;
    }
    waiting_.push_back(view.get());
    if (!started_ && !StartEnvironment(error)) return nullptr;
    return view;
  }

 private:
  bool StartEnvironment(std::string* error) {
    // started_ is set before anything can fail, so a failed start is never retried: later Creates
    // only queue their views.
    started_ = true;
    // The control lives in a single-threaded apartment on the window's thread.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means COM was already initialised on this thread in another mode. That is
    // accepted rather than treated as a failure.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
      *error = "CoInitializeEx failed";
      return false;
    }
    // The user data folder sits under local application data, per program identifier. If that
    // folder cannot be found, data stays empty and a null path leaves the choice to WebView2.
    std::wstring data;
    PWSTR local = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local)) && local != nullptr) {
      data = std::wstring(local) + L"\\" + main::kAppIdentifier + L"\\WebView2";
    }
    // The buffer is freed on every path; CoTaskMemFree accepts the null left by a failed lookup.
    CoTaskMemFree(local);
    const HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, data.empty() ? nullptr : data.c_str(), nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
              // On failure the waiting views keep no page, and the only trace is this line on
              // stderr.
              if (FAILED(result) || env == nullptr) {
                std::fprintf(stderr, "ostrik_ui: the WebView2 environment failed (hr=0x%08lX)\n",
                             static_cast<unsigned long>(result));
                return S_OK;
              }
              // Storing env_ lets later Creates attach directly instead of queueing.
              env_ = env;
              for (WebView2View* view : waiting_) view->Attach(env);
              waiting_.clear();
              return S_OK;
            })
            .Get());
    // This result only says whether the asynchronous start was accepted. The environment itself
    // arrives in the callback above.
    if (FAILED(hr)) {
      char buf[80];
      std::snprintf(buf, sizeof(buf), "CreateCoreWebView2EnvironmentWithOptions failed (hr=0x%08lX)",
                    static_cast<unsigned long>(hr));
      *error = buf;
      return false;
    }
    return true;
  }

  ComPtr<ICoreWebView2Environment> env_;
  std::vector<WebView2View*> waiting_;
  bool started_ = false;
};

// Creates the controller for the parent window asynchronously. keep holds a reference to the
// environment for the callbacks that capture it, and Serve uses it to build responses.
void WebView2View::Attach(ICoreWebView2Environment* env) {
  ComPtr<ICoreWebView2Environment> keep(env);
  env->CreateCoreWebView2Controller(
      spec_.parent,
      Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          [this, keep](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            if (FAILED(result) || controller == nullptr) {
              std::fprintf(stderr, "ostrik_ui: the page of %s could not be made (hr=0x%08lX)\n", spec_.label.c_str(),
                           static_cast<unsigned long>(result));
              return S_OK;
            }
            controller_ = controller;
            controller_->get_CoreWebView2(&webview_);
            // Applies any size that Resize stored before the controller existed.
            controller_->put_Bounds(bounds_);
            EventRegistrationToken token{};
            // Routes every request under the program's origin to Serve, which answers from the
            // built-in assets.
            webview_->AddWebResourceRequestedFilter((std::wstring(kOrigin) + L"*").c_str(),
                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
            webview_->add_WebResourceRequested(
                Callback<ICoreWebView2WebResourceRequestedEventHandler>(
                    [this, keep](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                      return Serve(keep.Get(), args);
                    })
                    .Get(),
                &token);
            // Navigation anywhere but the program's own pages is refused, and so are new windows.
            webview_->add_NavigationStarting(
                Callback<ICoreWebView2NavigationStartingEventHandler>(
                    [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                      LPWSTR uri = nullptr;
                      args->get_Uri(&uri);
                      // Cancelling keeps the view on the program's pages; a null or foreign URI is
                      // refused.
                      if (!OwnOrigin(uri)) args->put_Cancel(TRUE);
                      CoTaskMemFree(uri);
                      return S_OK;
                    })
                    .Get(),
                &token);
            webview_->add_NewWindowRequested(
                Callback<ICoreWebView2NewWindowRequestedEventHandler>(
                    [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                      // Marking the request handled without supplying a window means no new window
                      // opens.
                      args->put_Handled(TRUE);
                      return S_OK;
                    })
                    .Get(),
                &token);
            // The bridge answers only the program's own pages.
            webview_->add_WebMessageReceived(
                Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                    [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                      LPWSTR source = nullptr;
                      args->get_Source(&source);
                      // The origin is checked before the text is read, so messages from foreign
                      // pages are dropped unread.
                      const bool own = OwnOrigin(source);
                      CoTaskMemFree(source);
                      LPWSTR text = nullptr;
                      if (own && SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text != nullptr) {
                        spec_.on_message(channel_, Narrow(text));
                      }
                      CoTaskMemFree(text);
                      return S_OK;
                    })
                    .Get(),
                &token);
            // The script is registered before Navigate, so the bridge object exists before the
            // first document's own scripts run.
            webview_->AddScriptToExecuteOnDocumentCreated(kBridgeScript, nullptr);
            webview_->Navigate((std::wstring(kOrigin) + Wide(spec_.page)).c_str());
            // Sends the texts posted before the page existed, after navigation has been started.
            for (const std::string& text : early_) webview_->PostWebMessageAsString(Wide(text).c_str());
            early_.clear();
            return S_OK;
          })
          .Get());
}

// Maps a request to an asset name. It strips the origin, then query and fragment; an empty name
// becomes index.html; any name containing '/' gets a 404. For example, origin + "app.js?v=2#x"
// serves "app.js", and origin + "a/b.js" gets 404.
HRESULT WebView2View::Serve(ICoreWebView2Environment* env, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  args->get_Request(&request);
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  // A URI outside the origin gives an empty name here, which then serves index.html.
  std::string name = OwnOrigin(uri) ? Narrow(uri + wcslen(kOrigin)) : std::string();
  CoTaskMemFree(uri);
  name = name.substr(0, name.find_first_of("?#"));
  if (name.empty()) name = "index.html";
  const Asset* asset = name.find('/') == std::string::npos ? FindAsset(name) : nullptr;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (asset == nullptr) {
    env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", &response);
  } else {
    ComPtr<IStream> body;
    // Attach adopts the stream's reference without adding one, so it is released once when body
    // goes out of scope.
    body.Attach(SHCreateMemStream(asset->data, static_cast<UINT>(asset->size)));
    // no-store makes each load come back through Serve. The content security policy is sent only
    // with the entry page.
    std::string headers = "Content-Type: " + std::string(MimeTypeOf(name)) + "\r\nCache-Control: no-store";
    if (name == "index.html") headers += "\r\nContent-Security-Policy: " + std::string(kContentSecurityPolicy);
    env->CreateWebResourceResponse(body.Get(), 200, L"OK", Wide(headers).c_str(), &response);
  }
  return args->put_Response(response.Get());
}

}  // namespace

std::unique_ptr<WebViewHost> MakeWebView2Host() { return std::make_unique<WebView2Host>(); }

#endif

}  // namespace keelstone::ui
