/*
 * Runs the program's window on GTK and WebKit: it serves the embedded page and tiles under the
 * app: scheme, carries the page's calls to worker threads and brings answers and events back. GTK
 * and WebKit objects stay on the window's thread; workers reach it through a mutex-guarded queue
 * that a main-loop source empties. A call or tile request waits in a map under a number, and its
 * worker carries that number. Run() builds the window, loops until it is destroyed, then tears
 * down in an order that lets blocked workers finish before the shared state is released.
 */
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/quote.h"
#include "shell/bridge_protocol.h"
#include "shell/bridge_script.h"
#include "shell/page_tiles.h"
#include "shell/url_check.h"
#include "shell/worker_pool.h"

namespace orlenta::shell {
namespace {

constexpr const char* kScheme = "app";
constexpr const char* kStartPage = "app://localhost/index.html";
// Enough for a long import, a remote check and a few quick calls at once.
constexpr std::size_t kCallThreads = 8;

// The shell's own log: standard error.
template <class... Args>
void shellLog(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "orlenta: {}\n", fmt::format(f, std::forward<Args>(args)...));
}

// The slash has to follow the origin directly, so an address that merely begins with the same
// text, such as the origin with ".other" added, does not count as the page.
bool isPageURI(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/');
}

// Finishes a scheme request with an empty answer of `status`.
void finishEmpty(WebKitURISchemeRequest* request, int status, const char* reason) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Every window of the process (the file dialog too) shows the program's
// icon; without one the desktop's default stays.
void setDefaultIcon(std::string_view image) {
  if (image.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // A failed write fills `error`, and GLib forbids storing a second error over the first, so
  // closing then gets no place to report one.
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()),
                                            image.size(), &error);
  // Closing also ends a failed load, which the loader insists on.
  const bool closed = gdk_pixbuf_loader_close(loader, read ? &error : nullptr);
  // The loader owns the pixbuf it hands out, so the icon has to be used before the loader is
  // released at the end.
  GdkPixbuf* icon = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon != nullptr) {
    gtk_window_set_default_icon(icon);  // keeps its own reference
  } else {
    shellLog("读取窗口图标失败：{}", error != nullptr ? error->message : "未知原因");
  }
  g_clear_error(&error);
  g_object_unref(loader);
}

// One open-file dialog asked for by a worker, answered on the window's thread.
struct DialogRequest {
  std::string Title;
  std::vector<FileFilter> Filters;
  // The waiting worker holds the future. answerDialog fulfils this once, since a second set_value
  // would throw.
  std::promise<base::Result<std::string>> Answer;
  // The rest is touched only on the window's thread.
  bool Answered = false;
  GtkFileChooserNative* Native = nullptr;
  gulong ResponseHandler = 0;
};

// A page call waiting for its answer; owned by the window's thread.
struct PendingReply {
  // Both members are references taken in acceptCall and released in finishCall, or in teardown for
  // a call that got no answer.
  WebKitScriptMessageReply* Reply = nullptr;
  JSCContext* Context = nullptr;
};

// Runs once: Run() ends in teardown(), which sets closing_, and after that nothing more is queued.
// Window, view and the two request maps belong to the window's thread, while the fields from mu_
// down are shared with workers. The static functions are C callbacks that turn their untyped data
// pointer back into an object and go on from there.
class GtkShell final : public Shell {
 public:
  explicit GtkShell(const WindowOptions& options) : options_(options), workers_(kCallThreads) {}
  ~GtkShell() override = default;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  base::Status Run();

  void Emit(std::string_view event, const boost::json::value& payload) override;
  base::Result<std::string> OpenFileDialog(std::string_view title,
                                           const std::vector<FileFilter>& filters) override;
  void OpenURL(std::string_view url) override;
  void OpenFileURL(std::string_view url) override;

 private:
  // Everything below runs on the window's thread unless it says otherwise.
  void buildWindow();
  void teardown();

  // Any thread: runs `task` on the window's thread at the next main-loop
  // turn; false (task dropped) once the window is closing.
  bool post(std::function<void()> task);
  void scheduleFlushLocked();
  void flush();

  void acceptCall(JSCValue* message, WebKitScriptMessageReply* reply);
  base::Result<boost::json::value> runCall(const std::string& message);  // on a worker
  void finishCall(std::uint64_t id, const std::string& envelope);

  void showDialog(const std::shared_ptr<DialogRequest>& request);
  void answerDialog(const std::shared_ptr<DialogRequest>& request,
                    base::Result<std::string> answer);

  void serve(WebKitURISchemeRequest* request);
  void serveTile(WebKitURISchemeRequest* request, std::string_view uri);
  void finishTile(std::uint64_t id, std::optional<base::HttpReply> reply, GBytes* body);

  static void onWindowDestroyed(GtkWidget* widget, gpointer self);
  static void onViewClose(WebKitWebView* view, gpointer self);
  static gboolean onCallMessage(WebKitUserContentManager* manager, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onAppRequest(WebKitURISchemeRequest* request, gpointer self);
  static void onAutomationStarted(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* onCreateWebView(WebKitAutomationSession* session, gpointer self);
  static void onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer holder);

  // A reference, not a copy: the options must outlive the shell, as they do in RunWindow, where
  // the shell is a local of the call that received them.
  const WindowOptions& options_;
  // Declared before mu_ and the queues, hence destroyed after them; teardown() therefore stops the
  // pool while the state its jobs use still exists.
  WorkerPool workers_;
  // Set in Run() before the page is loaded and only read afterwards, so OpenFileDialog compares
  // against it on other threads without a lock.
  std::thread::id window_thread_;

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;    // owned by GTK; nullptr once destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  std::map<std::uint64_t, PendingReply> replies_;
  std::uint64_t next_reply_ = 1;
  std::map<std::uint64_t, WebKitURISchemeRequest*> tile_requests_;  // each holds a reference
  std::uint64_t next_tile_request_ = 1;

  std::mutex mu_;  // guards inbox_, events_, flush_source_, closing_, dialogs_
  std::vector<std::function<void()>> inbox_;
  std::vector<QueuedEvent> events_;
  // Id of the pending main-loop source; 0 means no flush is due.
  guint flush_source_ = 0;
  bool closing_ = false;
  std::vector<std::shared_ptr<DialogRequest>> dialogs_;
};

base::Status GtkShell::Run() {
  if (!options_.Automation) {
    // No inspector port unless a test asked for automation: WebKit opens
    // one for either variable.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("无法打开窗口：没有可用的图形显示");
  window_thread_ = std::this_thread::get_id();
  loop_ = g_main_loop_new(nullptr, FALSE);
  buildWindow();
  gtk_widget_show_all(window_);
  // The hook finds the window built and shown but no page yet; loading starts after it returns.
  if (options_.OnStartup) options_.OnStartup(*this);
  if (view_ != nullptr) webkit_web_view_load_uri(view_, kStartPage);
  g_main_loop_run(loop_);
  teardown();
  return base::Ok();
}

// The scheme, languages and bridge script are set on the context and content manager before the
// view that uses them is created, so they hold from the first load on.
void GtkShell::buildWindow() {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kScheme, &GtkShell::onAppRequest, this, nullptr);
  // The page is Chinese whatever the system's locale; under LANG=C the
  // engine would report "C" as the page's language, which Intl (and the
  // chart library with it) refuses as a language tag.
  const gchar* const languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(context_, languages);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.Automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::onAutomationStarted),
                     this);
  }

  content_ = webkit_user_content_manager_new();
  // A frame inside the page gets no bridge, as the script is injected into the top frame only.
  std::string bridge = BridgeScript(options_.BridgeSettings);
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered below, so that no message can arrive between the
  // two and go unheard. The signal's detail is the channel name, so both calls need the same one.
  g_signal_connect(content_,
                   fmt::format("script-message-with-reply-received::{}", kBridgeChannel).c_str(),
                   G_CALLBACK(&GtkShell::onCallMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeChannel,
                                                                         nullptr);

  // These properties can only be given at construction, hence g_object_new instead of setters. The
  // automation one has to be true for onCreateWebView to hand this view to a session.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                   "is-controlled-by-automation", options_.Automation ? TRUE : FALSE, nullptr));
  const Rgba& bg = options_.Background;
  // Channels go from 0-255 to 0.0-1.0, so 51 becomes 0.2.
  GdkRGBA background{bg.R / 255.0, bg.G / 255.0, bg.B / 255.0, bg.A / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  if (options_.Automation) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                                TRUE);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkShell::onViewClose), this);

  setDefaultIcon(options_.Icon);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.Width, options_.Height);
  GdkGeometry limits{};
  limits.min_width = options_.MinWidth;
  limits.min_height = options_.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  // The window itself in the page's colour too, so nothing white shows
  // before the view has painted.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgb({},{},{}); }}", bg.R, bg.G, bg.B);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  // The provider sits on this window's own style context, so its rule does not reach other
  // windows.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::onWindowDestroyed), this);
}

// Runs on the window's thread once the loop has ended. The steps build on each other: refuse new
// work, cancel dialogs, call the shutdown hook, wait for the workers, then release what they might
// still have needed.
void GtkShell::teardown() {
  std::vector<std::shared_ptr<DialogRequest>> dialogs;
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // The loop has stopped, but the source would stay attached to the default main context with
    // `this` in it; removing it keeps a later loop from calling into a dead shell.
    if (flush_source_ != 0) g_source_remove(flush_source_);
    flush_source_ = 0;
    // A copy, since answerDialog erases from dialogs_ and locks mu_ itself; that is also why the
    // answers are given after this block.
    dialogs = dialogs_;
    dropped.swap(inbox_);
    events_.clear();
  }
  // A worker may be waiting for a dialog: answer it as a cancel first, so
  // that every running call can end.
  for (const auto& request : dialogs) answerDialog(request, std::string{});
  dropped.clear();
  // The shutdown hook before the wait for the running calls: it is what
  // tells long work (an import, a remote download) to end, so that the
  // process exits promptly instead of when that work is done.
  if (options_.OnShutdown) options_.OnShutdown(*this);
  workers_.Stop();
  // What is left got no answer, because post() refused it or its task was dropped; only the
  // references are given back.
  for (auto& [id, pending] : replies_) {
    webkit_script_message_reply_unref(pending.Reply);
    g_object_unref(pending.Context);
  }
  replies_.clear();
  for (auto& [id, request] : tile_requests_) g_object_unref(request);
  tile_requests_.clear();
  g_clear_object(&content_);
  g_clear_object(&context_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

// The check and the push share one lock with teardown(), so a task is either queued before
// closing, and then run or dropped, or it is refused.
bool GtkShell::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  inbox_.push_back(std::move(task));
  scheduleFlushLocked();
  return true;
}

void GtkShell::scheduleFlushLocked() {
  // The caller holds mu_. A source already pending picks up everything queued before it runs, so a
  // burst of events costs one flush.
  if (flush_source_ != 0) return;
  flush_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->flush();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShell::flush() {
  std::vector<std::function<void()>> tasks;
  std::vector<QueuedEvent> events;
  {
    std::lock_guard lock(mu_);
    // Cleared in the same locked step as the swaps: something queued a moment later sees 0 and
    // schedules a new flush, instead of relying on this one, which has already taken its share.
    flush_source_ = 0;
    tasks.swap(inbox_);
    events.swap(events_);
  }
  // Events first: a call's progress events reach the page before its answer.
  if (!events.empty() && view_ != nullptr) {
    std::string script = EventBatchScript(events);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Run without the lock: a task may take mu_ itself, as answerDialog does, and one thread must
  // not lock a std::mutex twice.
  for (auto& task : tasks) task();
}

void GtkShell::Emit(std::string_view event, const boost::json::value& payload) {
  // Encoded before the lock is taken, so a large payload does not hold up the other threads.
  std::string text = boost::json::serialize(payload);
  std::lock_guard lock(mu_);
  if (closing_) return;
  events_.emplace_back(std::string(event), std::move(text));
  scheduleFlushLocked();
}

// Keeps the reply under a new number and hands the call to a worker, which runs it and posts the
// envelope back for finishCall to match with that number. Messages that fail the checks are
// answered at once and do not enter the map.
void GtkShell::acceptCall(JSCValue* message, WebKitScriptMessageReply* reply) {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !isPageURI(uri)) {
    webkit_script_message_reply_return_error_message(reply, "只有应用自身的页面可以调用");
    return;
  }
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "调用消息必须是 JSON 文本");
    return;
  }
  char* raw = jsc_value_to_string(message);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);

  std::uint64_t id = next_reply_++;
  // The reply and the context are only lent for the duration of the signal, so both get a
  // reference to stay valid until the answer.
  replies_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  bool queued = workers_.Post([this, id, text = std::move(text)] {
    std::string envelope = ReplyEnvelope(runCall(text));
    // Once the window is closing the post is refused and the envelope is lost; teardown() then
    // releases the reply.
    post([this, id, envelope = std::move(envelope)] { finishCall(id, envelope); });
  });
  if (!queued) finishCall(id, ReplyEnvelope(base::Fail("窗口正在关闭")));
}

// Several workers can be in here at once, so options_.Call has to cope with concurrent calls. A
// message that does not parse, a missing handler and a std::exception all become error results,
// which the page sees as a rejected promise.
base::Result<boost::json::value> GtkShell::runCall(const std::string& message) {
  auto request = ParseCallMessage(message);
  if (!request) return base::Propagate(request);
  if (!options_.Call) return base::Failf("未知操作：{}", request->Name);
  try {
    return options_.Call(request->Name, request->Args);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if it does, the page gets an answer
    // and the process goes on.
    shellLog("操作 {} 抛出异常：{}", request->Name, e.what());
    return base::Failf("操作 {} 内部错误", request->Name);
  }
}

void GtkShell::finishCall(std::uint64_t id, const std::string& envelope) {
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  PendingReply pending = it->second;
  // Taken out of the map before replying, so a second finish for the same number finds nothing.
  replies_.erase(it);
  JSCValue* value = jsc_value_new_string(pending.Context, envelope.c_str());
  webkit_script_message_reply_return_value(pending.Reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.Reply);
  g_object_unref(pending.Context);
}

// Blocks the calling worker until the dialog ends. An empty path means cancelled; an error means
// the choice has no local path or the caller is on the window's thread.
base::Result<std::string> GtkShell::OpenFileDialog(std::string_view title,
                                                   const std::vector<FileFilter>& filters) {
  // The answer is produced by the main loop, so waiting for it on the loop's own thread would
  // never end.
  if (std::this_thread::get_id() == window_thread_) {
    return base::Fail("不能在窗口线程上等待文件对话框");
  }
  auto request = std::make_shared<DialogRequest>();
  request->Title = std::string(title);
  request->Filters = filters;
  auto answer = request->Answer.get_future();
  {
    std::lock_guard lock(mu_);
    // Checking closing_ and listing the request happen under one lock, so teardown() either finds
    // the request in dialogs_ and cancels it, or it is turned away here. The task is pushed by
    // hand because post() would lock mu_ again.
    if (closing_) return std::string{};
    dialogs_.push_back(request);
    inbox_.push_back([this, request] { showDialog(request); });
    scheduleFlushLocked();
  }
  // Answered by the operator, or as a cancel when the window closes.
  return answer.get();
}

void GtkShell::showDialog(const std::shared_ptr<DialogRequest>& request) {
  if (request->Answered) return;
  // The window can be destroyed while this task is still queued; the worker needs an answer all
  // the same.
  if (window_ == nullptr) {
    answerDialog(request, std::string{});
    return;
  }
  request->Native = gtk_file_chooser_native_new(request->Title.c_str(), GTK_WINDOW(window_),
                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->Native);
  for (const auto& filter : request->Filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.DisplayName.c_str());
    // "*.zip;*.json" becomes two patterns; the empty piece after a trailing ";" is skipped.
    gchar** patterns = g_strsplit(filter.Pattern.c_str(), ";", -1);
    for (gchar** pattern = patterns; *pattern != nullptr; ++pattern) {
      if (**pattern == '\0') continue;
      gtk_file_filter_add_pattern(gtk_filter, *pattern);
      // Patterns match case-sensitively here; "*.zip" must also find "*.ZIP".
      gchar* upper = g_utf8_strup(*pattern, -1);
      if (std::string_view(*pattern) != upper) gtk_file_filter_add_pattern(gtk_filter, upper);
      g_free(upper);
    }
    g_strfreev(patterns);
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->Native), TRUE);
  // The handler's data is a shared_ptr on the heap, which keeps the request alive while the
  // handler is connected; the notify function deletes it on disconnect.
  auto* holder = new std::shared_ptr<DialogRequest>(request);
  request->ResponseHandler = g_signal_connect_data(
      request->Native, "response", G_CALLBACK(&GtkShell::onDialogResponse), holder,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogRequest>*>(data); },
      GConnectFlags{});
  // The handler's data slot is taken by the request, so the shell travels on the dialog itself.
  g_object_set_data(G_OBJECT(request->Native), "orlenta-shell", this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->Native));
}

void GtkShell::onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer holder) {
  // Copy first: answering disconnects the handler, which frees `holder`.
  std::shared_ptr<DialogRequest> request = *static_cast<std::shared_ptr<DialogRequest>*>(holder);
  auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(dialog), "orlenta-shell"));
  if (response != GTK_RESPONSE_ACCEPT) {
    self->answerDialog(request, std::string{});
    return;
  }
  gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (file == nullptr) {
    self->answerDialog(request, base::Fail("所选文件不在本地磁盘上"));
    return;
  }
  std::string path = file;
  g_free(file);
  self->answerDialog(request, std::move(path));
}

// Closes the dialog, if one was shown, and wakes the worker. It is reached from the response, from
// teardown and from a missing window; whichever comes first wins and a later call does nothing.
void GtkShell::answerDialog(const std::shared_ptr<DialogRequest>& request,
                            base::Result<std::string> answer) {
  if (request->Answered) return;
  request->Answered = true;
  if (request->Native != nullptr) {
    // Disconnected before the dialog is destroyed, so that its closing cannot come back as another
    // response.
    g_signal_handler_disconnect(request->Native, request->ResponseHandler);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(request->Native));
    g_object_unref(request->Native);
    request->Native = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    std::erase(dialogs_, request);
  }
  // Comes last, as the worker may go on at once: by now the dialog is gone and the request is off
  // the list.
  request->Answer.set_value(std::move(answer));
}

void GtkShell::OpenURL(std::string_view url) {
  if (auto checked = CheckExternalURL(url); !checked) {
    shellLog("拒绝打开地址：{}", checked.error());
    return;
  }
  // The address is copied into the task, because the caller's text may be gone by the time it
  // runs. A failed launch goes to the log; the caller is not told.
  post([address = std::string(url)] {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
      shellLog("打开地址 {} 失败：{}", base::Quoted(address), error->message);
      g_error_free(error);
    }
  });
}

void GtkShell::OpenFileURL(std::string_view url) {
  post([address = std::string(url)] {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
      shellLog("打开 {} 失败：{}", base::Quoted(address), error->message);
      g_error_free(error);
    }
  });
}

// Tile addresses are tried first; anything else has to name an embedded page file. The request is
// finished before returning, except for a tile handed to a worker.
void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri != nullptr && std::string_view(uri).starts_with(kPageTilesPrefix)) {
    serveTile(request, uri);
    return;
  }
  const PageFile* file = nullptr;
  if (uri != nullptr && isPageURI(uri)) {
    file = FindPageFile(options_.Page, webkit_uri_scheme_request_get_path(request));
  }
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  static const unsigned char kNothing[1] = {0};
  // Without a free function the stream reads the file's bytes in place, so they have to outlive
  // it. The static byte gives an empty file a valid address with length 0.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->Size > 0 ? file->Data : kNothing, static_cast<gssize>(file->Size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->Size));
  std::string mime(MimeTypeFor(file->Path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Who asks is settled before what is asked: a request from another view or page gets 403 whether
// or not the tile exists.
void GtkShell::serveTile(WebKitURISchemeRequest* request, std::string_view uri) {
  WebKitWebView* asker = webkit_uri_scheme_request_get_web_view(request);
  const char* shown = asker != nullptr && asker == view_ ? webkit_web_view_get_uri(asker) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (shown == nullptr ||
      !TileRequestFromPage(
          shown, origin != nullptr ? std::optional<std::string_view>(origin) : std::nullopt)) {
    finishEmpty(request, 403, "Forbidden");
    return;
  }
  std::optional<std::string> path = PageTilePath(uri);
  if (!path || !options_.Tiles) {
    finishEmpty(request, 404, "Not Found");
    return;
  }
  const std::uint64_t id = next_tile_request_++;
  // The reference keeps the request alive while the worker runs; finishTile or teardown() drops
  // it.
  tile_requests_[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  // Reading and deciphering a tile may touch the disk: off the window's thread.
  const bool queued = workers_.Post([this, id, path = std::move(*path)] {
    base::ByteBuffer body;
    std::string fields;  // the page reads no header of a tile
    base::ServedRequest tile_request;
    tile_request.Method = "GET";
    tile_request.Path = path;
    std::optional<base::HttpReply> reply = options_.Tiles(tile_request, body, fields);
    // Copies the bytes, as `body` ends with this job; without a reply the length is 0 and
    // finishTile answers 404. If the post is refused, the copy is still this worker's to release.
    GBytes* bytes = g_bytes_new(body.bytes().data(), reply ? body.size() : 0);
    if (!post([this, id, reply, bytes] { finishTile(id, reply, bytes); })) g_bytes_unref(bytes);
  });
  if (!queued) finishTile(id, std::nullopt, g_bytes_new(nullptr, 0));
}

// Takes over the reference to `body` and releases it even when the number is unknown.
void GtkShell::finishTile(std::uint64_t id, std::optional<base::HttpReply> reply, GBytes* body) {
  auto it = tile_requests_.find(id);
  if (it != tile_requests_.end()) {
    WebKitURISchemeRequest* request = it->second;
    tile_requests_.erase(it);
    if (!reply) {
      finishEmpty(request, 404, "Not Found");
    } else {
      GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
      webkit_uri_scheme_response_set_status(response, reply->Status, nullptr);
      const std::string type(reply->ContentType);
      webkit_uri_scheme_response_set_content_type(response, type.c_str());
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
    }
    g_object_unref(request);
  }
  g_bytes_unref(body);
}

// The null checks elsewhere rely on these pointers being cleared, since the window and its view
// are about to go. Quitting the loop lets Run() move on to teardown().
void GtkShell::onWindowDestroyed(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  g_main_loop_quit(shell->loop_);
}

// A page that closes itself takes the same way out as the operator: destroying the window raises
// "destroy".
void GtkShell::onViewClose(WebKitWebView*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->window_ != nullptr) gtk_widget_destroy(shell->window_);
}

gboolean GtkShell::onCallMessage(WebKitUserContentManager*, JSCValue* message,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShell*>(self)->acceptCall(message, reply);
  return TRUE;
}

// FALSE leaves the decision to WebKit's default handling; TRUE after the ignore call ends it here.
// A request for a new window is ignored even for the page's own address.
gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // The bridge belongs to our page alone: the view never leaves it, and
  // never opens other windows. Outside addresses go through OpenExternal.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      (isPageURI(uri) || std::string_view(uri) == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::onAppRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->serve(request);
}

void GtkShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Orlenta");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::onCreateWebView), self);
}

// A session drives the window's existing view instead of getting a new one.
WebKitWebView* GtkShell::onCreateWebView(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

}  // namespace

// Returns once the window is gone and the workers have stopped; `options` is read by reference all
// that time, on their threads too.
base::Status RunWindow(const WindowOptions& options) {
  GtkShell shell(options);
  return shell.Run();
}

}  // namespace orlenta::shell
