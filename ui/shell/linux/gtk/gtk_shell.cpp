/*
 * Implements the desktop shell on GTK and WebKitGTK with three fixed windows. Each window is a
 * frameless GTK window holding one web view, which loads the embedded front end from the program's
 * own URI scheme. Page texts arrive through a script message handler and pass through
 * RouteBridgeMessage; replies and events go back by evaluating a call into the injected bridge
 * object. Work from other threads is queued onto the GLib main loop as idle sources, and Exit
 * stops that queue accepting work. File dialogs are answered by a GTK chooser, and the tray is an
 * app indicator whose icons are written out as PNG files.
 */
#include "ui/shell/linux/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <windows.h>
#include <shobjidl.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "compat/win32/file_dialogs.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/shell_windows.h"
#include "compat/win32/text.h"
#include "ui/shell/assets.h"
#include "ui/shell/bridge_router.h"
#include "ui/tray.h"

namespace keelstone::ui {
namespace {

// Every page URL starts with this prefix; the navigation policy uses it to tell the program's
// pages from any other.
constexpr char kOrigin[] = "ostrik://localhost/";

// Injected into every page before it runs: the transport the front end's bridge looks for.
constexpr char kBridgeScript[] = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrik;
  if (!handler) return;
  window.__ostrikIpc = { post: (text) => handler.postMessage(String(text)), receive: null };
})();)JS";

// Sizes are in GTK logical pixels; a min_width of zero leaves the size request unset, as for the
// tray popover.
struct WindowSpec {
  const char* label;
  const char* url;
  const char* title;
  int width, height, min_width, min_height;
  bool centred, resizable, visible, always_on_top, in_taskbar;
};

// The windows Start creates, one of each; their labels are the keys that pages, events and window
// operations use.
constexpr WindowSpec kWindows[] = {
    {"main", "index.html", "Ostrik", 880, 600, 780, 540, true, true, true, false, true},
    {"settings", "index.html#settings", "Ostrik Settings", 720, 580, 600, 420, true, true, false, false, true},
    {"tray", "index.html#tray", "Ostrik (tray popover)", 480, 580, 0, 0, false, false, false, true, false},
};

}  // namespace

// Holds all shell state. Win objects and GTK callbacks keep a raw pointer to it, and self points
// back to the owning GtkShell for RunOnMainThread and Emit.
struct GtkShell::Impl {
  class Win;
  GtkShell* self = nullptr;
  // The transparent comparator lets a string_view label be looked up without building a string.
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;
  std::optional<AppHandle> app;
  std::thread::id main_thread;
  // Guards exiting and exit_code, which Exit and RunOnMainThread touch from any thread.
  std::mutex exit_mu;
  bool exiting = false;
  int exit_code = 0;
  // Tray.
  std::optional<TraySpec> tray;
  AppIndicator* indicator = nullptr;
  std::string icon_dir;
  int icon_serial = 0;
  RgbaImage icon_image;

  void Log(const std::string& line) {
    std::fprintf(stderr, "ostrik_ui: op: %s\n", line.c_str());
    std::fflush(stderr);
  }
  bool WindowOp(const std::string& label, const std::string& op, std::string* value);
  void OnPageText(const std::string& label, const std::string& text);
  void SendToPage(const std::string& label, const std::string& text);
  bool WriteIcon(const RgbaImage& image, std::string* name, std::string* error);
  win32::FileDialogAnswer ChooseFile(const win32::FileDialogRequest& request);
};

// One GTK window and its web view for one WindowSpec. It is created by Start and lives as long as
// the shell, since closing only hides it.
class GtkShell::Impl::Win : public ShellWindow {
 public:
  // Builds the window and view and starts loading the page; the window is shown only when the spec
  // says visible, and otherwise stays hidden until Show.
  Win(Impl* impl, const WindowSpec& spec, WebKitWebContext* context) : impl_(impl), label_(spec.label) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title);
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    if (spec.min_width > 0) gtk_widget_set_size_request(window_, spec.min_width, spec.min_height);
    // Undecorated, so minimizing, maximizing, dragging and closing come through the window
    // operations the page requests (see WindowOp).
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
    if (spec.centred) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(window_), spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), !spec.in_taskbar);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // This name must match the one kBridgeScript reads from window.webkit.messageHandlers; each
    // posted message reaches OnMessage with this Win as user data.
    webkit_user_content_manager_register_script_message_handler(ucm, "ostrik");
    g_signal_connect(ucm, "script-message-received::ostrik", G_CALLBACK(&Win::OnMessage), this);
    // All views share the given web context, which carries the registered scheme; the local
    // reference to the content manager is released once the view has taken it.
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Win::OnDecidePolicy), this);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Win::OnDelete), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Win::OnFocusOut), this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), (std::string(kOrigin) + spec.url).c_str());
    gtk_widget_show(view_);

    const std::string label = label_;
    // The compatibility layer's handle stands for this window to Win32-style callers such as
    // Logoff; its procedure only logs each message and returns 0.
    hwnd_ = win32::RegisterShellWindow([impl, label](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
      char buf[64];
      std::snprintf(buf, sizeof(buf), ": message 0x%04x wparam %lu", msg, static_cast<unsigned long>(wp));
      impl->Log(label + buf);
      return 0;
    });
    if (spec.visible) {
      gtk_widget_show(window_);
      impl_->Log(label_ + ": show");
    }
  }
  ~Win() override { win32::UnregisterShellWindow(hwnd_); }

  std::string Label() const override { return label_; }
  bool Show(std::string*) override {
    gtk_widget_show(window_);
    impl_->Log(label_ + ": show");
    return true;
  }
  bool Unminimize(std::string*) override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    impl_->Log(label_ + ": unminimize");
    return true;
  }
  bool SetFocus(std::string*) override {
    gtk_window_present(GTK_WINDOW(window_));
    impl_->Log(label_ + ": focus");
    return true;
  }
  bool Hide(std::string*) override {
    gtk_widget_hide(window_);
    impl_->Log(label_ + ": hide");
    return true;
  }
  bool IsVisible(bool* visible, std::string*) override {
    *visible = gtk_widget_get_visible(window_);
    return true;
  }
  bool SetPosition(double x, double y, std::string*) override {
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(x), static_cast<int>(y));
    char buf[64];
    std::snprintf(buf, sizeof(buf), ": position %g,%g", x, y);
    impl_->Log(label_ + buf);
    return true;
  }
  bool OuterSize(uint32_t* width, uint32_t* height, std::string*) override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // GTK sizes are logical, and multiplying by the scale factor gives device pixels, e.g. 880x600
    // at scale 2 reports 1760x1200.
    const int scale = gtk_widget_get_scale_factor(window_);
    *width = static_cast<uint32_t>(w * scale);
    *height = static_cast<uint32_t>(h * scale);
    return true;
  }
  bool CurrentMonitor(std::optional<Monitor>* monitor, std::string* error) override {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window that was never shown is not realized and has no GdkWindow, so the call fails for
    // it.
    if (gdk == nullptr) {
      *error = "the window is not realized";
      return false;
    }
    *monitor = Describe(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk));
    return true;
  }
  void* NativeHandle() override { return hwnd_; }
  void SetEventHandler(std::function<bool(WindowEvent)> handler) override { handler_ = std::move(handler); }

  // The geometry is logical; the result is scaled to device pixels and carries the integer scale
  // factor, or is empty when there is no monitor.
  static std::optional<Monitor> Describe(GdkMonitor* m) {
    if (m == nullptr) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int scale = gdk_monitor_get_scale_factor(m);
    return Monitor{static_cast<uint32_t>(r.width * scale), static_cast<uint32_t>(r.height * scale),
                   static_cast<double>(scale)};
  }
  // The handler returns true to refuse a close; a close that is not refused hides the window
  // rather than destroying it.
  void Deliver(WindowEvent event) {
    const bool refused = handler_ ? handler_(event) : false;
    if (event == WindowEvent::kCloseRequested && !refused) gtk_widget_hide(window_);
  }
  GtkWidget* Widget() { return window_; }
  WebKitWebView* View() { return WEBKIT_WEB_VIEW(view_); }

 private:
  // Returning TRUE suppresses GTK's default destroy and leaves the outcome to Deliver.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, Win* self) {
    self->Deliver(WindowEvent::kCloseRequested);
    return TRUE;  // windows are never destroyed while the program runs
  }
  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, Win* self) {
    if (self->handler_) self->handler_(WindowEvent::kFocusLost);
    return FALSE;
  }
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, Win* self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The injected script posts String(text), so a non-string value did not come through it and is
    // dropped.
    if (!jsc_value_is_string(value)) {
      self->impl_->Log("bridge " + self->label_ + ": ignored a message that is not text");
      return;
    }
    char* text = jsc_value_to_string(value);
    self->impl_->OnPageText(self->label_, text != nullptr ? text : "");
    g_free(text);
  }
  // The bridge answers only the program's own pages: navigation elsewhere is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 Win* self) {
    // Only navigation and new-window decisions are checked; returning FALSE leaves every other
    // decision to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new-window request is refused even for the program's own URL, so each page stays in its
    // single view.
    if (uri == nullptr || std::string(uri).rfind(kOrigin, 0) != 0 || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      self->impl_->Log("bridge " + self->label_ + ": refused navigation to " + (uri != nullptr ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  Impl* impl_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  HWND hwnd_ = nullptr;
  std::function<bool(WindowEvent)> handler_;
};

namespace {

// Serves the program's scheme from the embedded assets. The leading slash is dropped, an empty
// path means index.html, and a name with a further slash is refused as not found. The fragment is
// not part of the path, so "index.html#settings" serves index.html as text/html together with the
// content security policy.
void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string name = path != nullptr && path[0] == '/' ? path + 1 : (path != nullptr ? path : "");
  if (name.empty()) name = "index.html";
  const Asset* asset = name.find('/') == std::string::npos ? FindAsset(name) : nullptr;
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // No destroy function is given because the embedded bytes are static and outlive the stream.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  const std::string mime(MimeTypeOf(name));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "ostrik://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Runs the queued function once; removing the source then makes GLib call DropQueued, which
// deletes it.
gboolean RunQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void DropQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// Reached through the window_op hook on the main thread. On success, value holds a JSON value
// ("null" unless the op reports one); on failure, it holds the error text, which the router
// quotes.
bool GtkShell::Impl::WindowOp(const std::string& label, const std::string& op, std::string* value) {
  auto it = windows.find(label);
  if (it == windows.end()) {
    *value = "window not found: " + label;
    return false;
  }
  Win& win = *it->second;
  GtkWindow* w = GTK_WINDOW(win.Widget());
  *value = "null";
  if (op == "minimize") {
    gtk_window_iconify(w);
  } else if (op == "toggle-maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (op == "is-maximized") {
    *value = gtk_window_is_maximized(w) ? "true" : "false";
  } else if (op == "start-drag") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    // The drag starts from the pointer's current position on the default seat, with button 1 taken
    // as the button held.
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "close") {
    // Behaves like a window-manager close: the window's handler may refuse it, otherwise the
    // window hides.
    win.Deliver(WindowEvent::kCloseRequested);
  } else {
    *value = "unknown window operation: " + op;
    return false;
  }
  return true;
}

// Delivers a text by evaluating a call to the injected receive function with the text as a JSON
// string literal. Off the main thread the call is queued; a label with no window does nothing.
void GtkShell::Impl::SendToPage(const std::string& label, const std::string& text) {
  const std::string script =
      "window.__ostrikIpc && window.__ostrikIpc.receive && window.__ostrikIpc.receive(" + JsonQuote(text) + ")";
  auto send = [this, label, script] {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    webkit_web_view_evaluate_javascript(it->second->View(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  };
  // GTK and WebKit calls are kept on the main thread, which Start records and Run records again.
  if (std::this_thread::get_id() == main_thread) send();
  else self->RunOnMainThread(send);
}

void GtkShell::Impl::OnPageText(const std::string& label, const std::string& text) {
  auto channel = std::make_shared<BridgeChannel>(label, [this, label](const std::string& t) { SendToPage(label, t); });
  // One channel per window keeps its requests in progress.
  static std::map<std::string, std::shared_ptr<BridgeChannel>> channels;
  // emplace leaves an existing entry untouched, so the channel built above is only used for a
  // window's first text.
  auto [it, added] = channels.emplace(label, channel);
  // The hooks capture this Impl; the emit hook broadcasts to every page through Emit and discards
  // its error text.
  BridgeHooks hooks;
  hooks.log = [this](const std::string& line) { Log(line); };
  hooks.run_on_main = [this](std::function<void()> fn) { return self->RunOnMainThread(std::move(fn)); };
  hooks.app = [this]() { return app; };
  hooks.window_op = [this](const std::string& l, const std::string& op, std::string* value) {
    return WindowOp(l, op, value);
  };
  hooks.emit = [this](const std::string& event, const std::string& payload) {
    std::string ignored;
    self->Emit(event, payload, &ignored);
  };
  RouteBridgeMessage(hooks, it->second, text);
}

// Writes the image as a PNG in icon_dir and returns its base name, which the indicator finds
// through its icon theme path. The buffer must hold at least width*height*4 bytes, e.g. 4096 for
// 32x32.
bool GtkShell::Impl::WriteIcon(const RgbaImage& image, std::string* name, std::string* error) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() < size_t{image.width} * image.height * 4) {
    *error = "the icon image is empty";
    return false;
  }
  // The pixbuf wraps the image's bytes without copying them and has no destroy function, so it is
  // saved and released within this call.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  // Indicators cache icons by name: every image gets a name of its own.
  *name = "ostrik-tray-" + std::to_string(++icon_serial);
  const std::string path = icon_dir + "/" + *name + ".png";
  GError* gerror = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &gerror, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    *error = gerror != nullptr ? gerror->message : "cannot write the icon";
    if (gerror != nullptr) g_error_free(gerror);
    return false;
  }
  return true;
}

// The file dialogs as a GTK chooser, modal to the invoking window and running its own loop on
// the UI thread as the system's dialog does. It starts in the machine's C: drive; a choice
// outside the machine's drives has no Windows path and is refused as one that is not found.
win32::FileDialogAnswer GtkShell::Impl::ChooseFile(const win32::FileDialogRequest& request) {
  // The chooser is parented to the window whose handle the request names; if none matches, it has
  // no parent.
  GtkWindow* parent = nullptr;
  for (auto& [label, win] : windows) {
    if (win->NativeHandle() == request.owner) parent = GTK_WINDOW(win->Widget());
  }
  const bool save = request.save;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(save ? "Save rules" : "Open rules", parent,
                                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // MachineRoot() plus "/c" is the host folder for the C: drive; if that folder is missing, the
  // chooser opens in its own default folder.
  const std::string drive = win32::MachineRoot() + "/c";
  if (std::filesystem::is_directory(drive)) gtk_file_chooser_set_current_folder(chooser, drive.c_str());
  if (!request.filter_spec.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, win32::ToUtf8(request.filter_name).c_str());
    // The dialog's patterns are separated by ';'.
    std::string spec = win32::ToUtf8(request.filter_spec);
    // Splits on ';' and skips empty pieces, so "*.json;;*.txt" adds "*.json" and "*.txt"; the <=
    // bound lets the piece after the last ';' be handled.
    for (size_t start = 0; start <= spec.size();) {
      size_t end = spec.find(';', start);
      if (end == std::string::npos) end = spec.size();
      if (end > start) gtk_file_filter_add_pattern(filter, spec.substr(start, end - start).c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (save) {
    // The overwrite confirmation follows FOS_OVERWRITEPROMPT in the request's options.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, (request.options & FOS_OVERWRITEPROMPT) != 0);
    gtk_file_chooser_set_current_name(chooser, win32::ToUtf8(request.file_name).c_str());
  }
  Log(std::string("dialog: show ") + (save ? "save" : "open"));
  win32::FileDialogAnswer answer;
  // gtk_dialog_run blocks in a nested main loop, so queued idle work keeps running while the
  // chooser is open.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* chosen = gtk_file_chooser_get_filename(chooser);
    const std::wstring path = win32::WindowsPathFromNative(chosen != nullptr ? chosen : "");
    g_free(chosen);
    // An empty result, or one still starting with '/', is taken as having no Windows path.
    if (path.empty() || path[0] == L'/') {
      answer.result = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    } else {
      answer.path = path;
    }
  } else {
    answer.result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  gtk_widget_destroy(dialog);
  Log(std::string("dialog: answered ") + (FAILED(answer.result) ? "no path" : win32::ToUtf8(answer.path)));
  return answer;
}

// Installs ChooseFile as the win32 layer's dialog answerer; the destructor replaces it with an
// empty one.
GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  win32::SetFileDialogAnswerer(
      [impl = impl_.get()](const win32::FileDialogRequest& request) { return impl->ChooseFile(request); });
}
GtkShell::~GtkShell() { win32::SetFileDialogAnswerer({}); }

bool GtkShell::PrepareContext(std::string*) { return true; }

// Runs on the main thread before any window exists. It initializes GTK, registers the scheme as
// secure and CORS-enabled on the default context, creates every window in kWindows, and makes a
// per-process icon folder under the user runtime directory, or under /tmp when there is none.
bool GtkShell::Start(std::string* error) {
  impl_->main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "cannot open the display";
    return false;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "ostrik", ServeAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ostrik");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ostrik");
  for (const WindowSpec& spec : kWindows) {
    impl_->windows.emplace(spec.label, std::make_unique<Impl::Win>(impl_.get(), spec, context));
  }
  const char* runtime = g_get_user_runtime_dir();
  // The process id in the folder name keeps the icon files of separate running instances apart.
  impl_->icon_dir = std::string(runtime != nullptr ? runtime : "/tmp") + "/ostrik-ui-" + std::to_string(getpid());
  std::filesystem::create_directories(impl_->icon_dir);
  return true;
}

void GtkShell::SetApp(const AppHandle& app) { impl_->app.emplace(app); }

// Blocks in gtk_main until Exit's idle callback quits it, then deletes the icon folder and returns
// the code Exit stored.
int GtkShell::Run() {
  impl_->main_thread = std::this_thread::get_id();
  gtk_main();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->icon_dir, ignored);
  return impl_->exit_code;
}

// Only the first Exit takes effect; later calls only log. The quit is queued at idle priority, so
// work that RunOnMainThread already queued, at the higher default priority, runs first.
void GtkShell::Exit(int code) {
  impl_->Log("exit " + std::to_string(code));
  {
    std::lock_guard<std::mutex> lock(impl_->exit_mu);
    if (impl_->exiting) return;
    impl_->exiting = true;
    impl_->exit_code = code;
  }
  g_idle_add([](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// Refused once Exit has begun, and the router turns that into a "the program is ending" rejection.
// Otherwise the function is heap-copied into an idle source, and DropQueued deletes it after it
// runs or when the source is removed without running.
bool GtkShell::RunOnMainThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(impl_->exit_mu);
    if (impl_->exiting) return false;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new std::function<void()>(std::move(fn)), DropQueued);
  return true;
}

bool GtkShell::OnMainThread() const { return std::this_thread::get_id() == impl_->main_thread; }

// Collects the handles first, then sends WM_QUERYENDSESSION to every window before any of them
// gets WM_ENDSESSION; each window procedure only logs them.
void GtkShell::Logoff() {
  impl_->Log("logoff");
  std::vector<HWND> handles;
  for (auto& [label, window] : impl_->windows) handles.push_back(static_cast<HWND>(window->NativeHandle()));
  for (HWND h : handles) SendMessageW(h, WM_QUERYENDSESSION, 0, 0);
  for (HWND h : handles) SendMessageW(h, WM_ENDSESSION, TRUE, 0);
}

bool GtkShell::Emit(std::string_view event, std::string_view payload_json, std::string*) {
  impl_->Log("event " + std::string(event) + " " + std::string(payload_json));
  const std::string message =
      "{\"t\":\"event\",\"event\":" + JsonQuote(event) + ",\"payload\":" + std::string(payload_json) + "}";
  // Broadcasts through SendToPage once for each window in kWindows.
  for (const WindowSpec& spec : kWindows) impl_->SendToPage(spec.label, message);
  return true;
}

bool GtkShell::EmitTo(std::string_view label, std::string_view event, std::string_view payload_json,
                      std::string* error) {
  if (impl_->windows.find(label) == impl_->windows.end()) {
    *error = "window not found: " + std::string(label);
    return false;
  }
  impl_->Log("event " + std::string(event) + " " + std::string(payload_json) + " to " + std::string(label));
  impl_->SendToPage(std::string(label),
                    "{\"t\":\"event\",\"event\":" + JsonQuote(event) + ",\"payload\":" + std::string(payload_json) + "}");
  return true;
}

ShellWindow* GtkShell::Window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

// Re-applies the tray icon through the tray module with the app handle; without a handle nothing
// changes, yet the call still succeeds.
bool GtkShell::RefreshTrayIcon(std::string_view tray_id, std::string* error) {
  if (!HasTray(tray_id)) {
    *error = "tray icon not found";
    return false;
  }
  if (impl_->app) tray::apply_tray_icon(*impl_->app);
  return true;
}

bool GtkShell::PrimaryMonitor(std::optional<Monitor>* monitor, std::string*) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Falls back to the first monitor when the display names no primary one; with no monitors at all
  // the result is empty.
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  *monitor = Impl::Win::Describe(m);
  return true;
}

std::optional<RgbaImage> GtkShell::DefaultWindowIcon() { return tray::program_icon(); }

// Keeps a single tray. The icon file is written first, then the indicator is built on that name
// with icon_dir as its theme path. Each menu item carries its id as object data, which the
// activate callback reads.
bool GtkShell::CreateTray(TraySpec spec, std::string* error) {
  std::string icon_name;
  if (!impl_->WriteIcon(spec.icon, &icon_name, error)) return false;
  impl_->indicator = app_indicator_new(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl_->indicator == nullptr) {
    *error = "the tray icon could not be created";
    return false;
  }
  app_indicator_set_icon_theme_path(impl_->indicator, impl_->icon_dir.c_str());
  app_indicator_set_icon_full(impl_->indicator, icon_name.c_str(), spec.tooltip.c_str());
  app_indicator_set_title(impl_->indicator, spec.tooltip.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  GtkWidget* menu = gtk_menu_new();
  Impl* impl = impl_.get();
  for (const TrayMenuItem& item : spec.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "ostrik-id", g_strdup(item.id.c_str()), g_free);
    // The callback reads the Impl's tray when the item is activated, so it sees the spec stored at
    // the end of this function.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, Impl* im) {
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "ostrik-id"));
                       if (im->tray && im->tray->on_menu) im->tray->on_menu(id != nullptr ? id : "");
                     }), impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  // The indicator reports no left click; its middle click activates this item, which is never
  // shown, so the menu keeps its three items.
  GtkWidget* click = gtk_menu_item_new_with_label("");
  g_signal_connect(click, "activate", G_CALLBACK(+[](GtkMenuItem*, Impl* im) {
                     im->Log("tray-icon: middle click");
                     if (im->tray && im->tray->on_icon) im->tray->on_icon(TrayIconEvent::kLeftUp);
                   }), impl);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), click);
  gtk_widget_show_all(menu);
  gtk_widget_hide(click);
  // Routes the indicator's middle click to the hidden item, which reports it to on_icon as a
  // left-button release.
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(impl_->indicator, click);
  impl_->icon_image = spec.icon;
  impl_->Log("tray-icon " + spec.id + ": created");
  impl_->tray = std::move(spec);
  return true;
}

bool GtkShell::HasTray(std::string_view tray_id) { return impl_->tray && impl_->tray->id == tray_id; }

// A new image always gets a new file name (see WriteIcon), so the indicator loads it afresh; the
// stored tooltip is kept.
bool GtkShell::SetTrayIcon(std::string_view tray_id, const RgbaImage& image, std::string* error) {
  if (!HasTray(tray_id) || impl_->indicator == nullptr) {
    *error = "tray icon not found";
    return false;
  }
  std::string name;
  if (!impl_->WriteIcon(image, &name, error)) return false;
  app_indicator_set_icon_full(impl_->indicator, name.c_str(), impl_->tray->tooltip.c_str());
  impl_->icon_image = image;
  // The log names the program icon "normal" and any other image "red".
  impl_->Log("tray-icon " + std::string(tray_id) + ": image " +
             (image.rgba == tray::program_icon().rgba ? "normal" : "red"));
  return true;
}

}  // namespace keelstone::ui
