/*
 * Implements the desktop shell on GTK and WebKitGTK. Start-up runs in a fixed order: an optional
 * single-instance check, then build (setup hook, bridge token, web context with the app and
 * preview schemes, injected bridge script, window), then run, which blocks in gtk_main and reports
 * the exit events. App pages are served from embedded assets on the main thread. Preview files are
 * opened on worker threads, and their answers are handed back through on_main_thread. Bridge
 * messages are checked against the window's token, passed to the command handler, and answered
 * once. Preview windows share the main view's web context and are destroyed with the main window.
 */
#include "shell/window/gtk_shell.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/operational_log.h"
#include "context/asset_server.h"
#include "jobs/preview/preview_workers.h"
#include "platform/app_data_dir.h"
#include "shell/dialogs_gtk/gtk_file_dialogs.h"
#include "shell/window/bridge_message.h"
#include "shell/window/script_dialog.h"

namespace yelt {

namespace {

// Runs `fn` on the main thread: at once when called there, else queued on
// the main loop. Not g_main_context_invoke: when no loop holds the context
// (before the window runs, or after it has closed) that runs `fn` on the
// calling worker, which must never touch the web view.
template <class Fn>
void on_main_thread(Fn fn) {
  GMainContext* main_context = g_main_context_default();
  // The default context is owned by the thread iterating it, which is the main thread while
  // gtk_main runs, so only there does fn run inline.
  if (g_main_context_is_owner(main_context)) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  // The default priority is higher than an idle source's own idle priority, so queued replies are
  // not held behind idle work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The heap copy of fn belongs to the source: it runs once (G_SOURCE_REMOVE), and the destroy
  // notify deletes it, even if the source is destroyed before it ever runs.
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, main_context);
  // The context keeps its own reference after attaching, so dropping this one lets the source free
  // itself once removed.
  g_source_unref(source);
}

// Answers with `stream` of `size` bytes; takes the stream.
void finish_with_stream(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                        const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* stream,
                        gint64 size) {
  // The response holds its own reference to the stream, so the caller's reference is consumed
  // here, as the comment above promises.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers are appended in the given order, so a name listed twice is sent twice rather than
  // replaced.
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  const gsize size = body.size();
  // g_bytes_new copies the body, so the string may go away when this function returns.
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with_stream(request, status, content_type, headers, stream, static_cast<gint64>(size));
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& text) {
  // The request ends with an error rather than a 404 response, so the page sees a failed load.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The page reads one content at a time; the glTF loader may add a scene's
// buffers and images in parallel.
constexpr size_t kPreviewThreads = 4;
// Passed to the worker pool together with the thread count; a request the pool refuses is answered
// with 503 in on_preview_request.
constexpr size_t kPreviewRequestsInFlight = 32;
constexpr int kPreviewWindowWidth = 1024;
constexpr int kPreviewWindowHeight = 720;
constexpr double kWebProcessMemoryPollSeconds = 120.0;

// Drops any parameters: "text/html; charset=utf-8" gives "text/html", and a value with no ';' is
// kept whole, because find returns npos.
std::string mime_of(const std::string& content_type) { return content_type.substr(0, content_type.find(';')); }

class GtkShell final : public DesktopShell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(options) {}

  void register_uri_scheme(const std::string& scheme, PreviewHandler handler) override {
    // Only one preview scheme is kept, and a second call replaces the first.
    preview_scheme_ = scheme;
    preview_handler_ = std::move(handler);
  }
  void set_setup_hook(std::function<Status()> setup) override { setup_ = std::move(setup); }
  void set_command_handler(CommandHandler handler) override { command_handler_ = std::move(handler); }

  ~GtkShell() override {
    // app_ exists only after hand_over_to_running_instance has created it.
    if (app_) g_object_unref(app_);
  }

  // One program per user, the way GTK programs are: the first launch owns the
  // application id on the session bus, a later one asks it to present its
  // window. Without a bus the launch goes on and the data-folder lock guards.
  bool hand_over_to_running_instance(const AppContext& context) override {
    // With an id GLib rejects, no GApplication is made and the launch goes on unchecked.
    if (!g_application_id_is_valid(context.identifier.c_str())) return false;
    app_ = g_application_new(context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
      log_line(std::string("DIRUVazavodur single-instance check unavailable: ") + (error ? error->message : ""));
      if (error) g_error_free(error);
      return false;
    }
    // A local (primary) instance keeps the launch going and listens for activate, so later
    // launches can bring its window forward.
    if (!g_application_get_is_remote(app_)) {
      g_signal_connect(app_, "activate", G_CALLBACK(&GtkShell::on_activate), this);
      return false;
    }
    // Remote: activate is sent to the primary instance, and the flush makes sure the message
    // leaves before this launch ends.
    g_application_activate(app_);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return true;
  }

  Status build(AppContext context) override {
    // Taken before the setup hook runs, so show_start_failure can title its box even when the
    // setup fails.
    title_ = context.window.title;
    if (setup_) {
      // On failure build returns before context_ is stored, so context_ stays empty and no window
      // exists.
      YELT_TRY_STATUS(setup_());
    }
    context_ = std::move(context);
    context_->assets->on_setup();
    // A token that cannot be made ends the build before any display is opened.
    YELT_TRY(token_, new_bridge_token());

    g_set_prgname(context_->identifier.c_str());
    g_set_application_name(context_->product_name.c_str());
    // Returns false when no display can be opened.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    // The web engine's own storage stays in a folder of its own, apart from the job store.
    WebKitWebsiteDataManager* data = nullptr;
    // The cache folder is the one agents' jobs are kept out of, taken as the guard takes it.
    auto data_dir = resolve_app_data_dir();
    auto cache_dir = resolve_webview_cache_dir();
    // If either folder cannot be resolved, data stays null and the context is built without a data
    // manager of its own.
    if (data_dir && cache_dir) {
      const std::string webview_dir = *data_dir + "/webview";
      data = webkit_website_data_manager_new("base-data-directory", webview_dir.c_str(), "base-cache-directory",
                                             cache_dir->c_str(), nullptr);
    }
    WebKitMemoryPressureSettings* memory = web_process_memory_settings();
    WebKitWebContext* web_context = WEBKIT_WEB_CONTEXT(
        data ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory,
                            nullptr)
             : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    // The context holds its own reference to the data manager through the property.
    if (data) g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context, kAppScheme, &GtkShell::on_app_request, this, nullptr);
    // Marked secure, so the app's pages count as a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                          kAppScheme);
    if (preview_handler_) {
      webkit_web_context_register_uri_scheme(web_context, preview_scheme_.c_str(), &GtkShell::on_preview_request,
                                             this, nullptr);
      // Registered only with a handler; CORS-enabled so the app's pages may fetch from it across
      // origins.
      webkit_security_manager_register_uri_scheme_as_cors_enabled(
          webkit_web_context_get_security_manager(web_context), preview_scheme_.c_str());
    }
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Reply-capable: every message reaches on_bridge_message with a reply object that must be
    // answered.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::yeltBridge",
                     G_CALLBACK(&GtkShell::on_bridge_message), this);
    // Injected into the top frame at document start, so the API exists before any page script runs
    // and subframes never receive the token.
    add_user_script(content, bridge_script(token_, kBridgeObject, kBridgeHandler));
    if (options_.automation) add_user_script(content, policy_violation_recorder_script());

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             content, "is-controlled-by-automation", options_.automation, nullptr));
    // The web view keeps its own references to the content manager and the context.
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(web_view_, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(web_view_, "close", G_CALLBACK(&GtkShell::on_web_view_close), this);
    g_signal_connect(web_view_, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, kMainWindowName);
    const WindowConfig& w = context_->window;
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    // Only the minimum size is hinted, so the window may grow freely but not shrink below the
    // configured size.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_window_icon();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

    webkit_web_view_load_uri(web_view_, page_address(w.url).c_str());
    gtk_widget_show_all(window_);
    return {};
  }

  void show_notice(const std::string& text) override {
    // Without a window (the build did not finish), the notice is dropped.
    if (!window_) return;
    // Beside the window, not in its way: the person closes it when read.
    GtkWidget* dialog = message_box(GTK_WINDOW(window_), GTK_MESSAGE_WARNING, "启动提示", text);
    // The non-modal box destroys itself on any response.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }

  void show_start_failure(const std::string& text) override {
    // Started from a menu, the person sees no standard error. A test driving
    // the program must not wait on a box.
    if (options_.automation || !gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog = message_box(nullptr, GTK_MESSAGE_ERROR, "无法启动", text);
    // Blocks in a nested loop until the person closes the box.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  void run(std::function<void(RunEvent)> on_event) override {
    on_event_ = std::move(on_event);
    // An exit request from the system (or the terminal going away) ends the
    // program like closing its window.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      // GLib delivers the signal on the main loop rather than in a signal handler, so request_exit
      // runs on the main thread.
      g_unix_signal_add(signal_number, &GtkShell::on_exit_signal, this);
    }
    gtk_main();
    // gtk_main returns only after on_destroy quits it, so kExit always follows the window's
    // destruction.
    emit(RunEvent::kExit);
  }

 private:
  static std::string page_address(const std::string& path) {
    return std::string(kAppScheme) + "://" + kAppHost + "/" + path;
  }

  // The web process measures its own memory by reading /proc/self/smaps,
  // some 25 ms of CPU time for the workbench's 1,500 mappings: at the
  // engine's default of every 30 s that was a third of an idle window's web
  // process. Growth past its limits is still noticed within two minutes, and
  // system-wide pressure still reaches it at once from the UI process.
  static WebKitMemoryPressureSettings* web_process_memory_settings() {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(settings, kWebProcessMemoryPollSeconds);
    return settings;
  }

  GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, const char* heading, const std::string& text) const {
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_CLOSE, "%s", heading);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_.c_str());
    return dialog;
  }

  static void add_user_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void set_window_icon() {
    auto png = context_->assets->lookup_asset(context_->window_icon_asset);
    // A missing icon asset leaves the window with the toolkit's default icon.
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        // The default icon also covers windows made later, such as the preview windows.
        gtk_window_set_default_icon(pixbuf);
      }
    } else {
      // The loader is closed on a failed write too, since GdkPixbuf warns about a loader finalized
      // without close.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  void emit(RunEvent event) {
    if (on_event_) on_event_(event);
  }

  // The window goes; the exit request comes first so that engines die before the loop ends.
  void request_exit() {
    // Makes repeated calls harmless, for example a signal that arrives after the window has
    // already been closed.
    if (exit_requested_) return;
    exit_requested_ = true;
    emit(RunEvent::kExitRequested);
    if (window_) gtk_widget_destroy(window_);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Set here so that a later request_exit, such as from a signal during shutdown, emits no
    // second kExitRequested.
    shell->exit_requested_ = true;
    shell->emit(RunEvent::kExitRequested);
    // Returning FALSE lets GTK destroy the window, which leads to on_destroy.
    return FALSE;  // never held up: the window closes
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Cleared so show_notice, open_preview_window and on_create_web_view see that the main window
    // has gone.
    shell->window_ = nullptr;
    shell->web_view_ = nullptr;
    // Each destroy runs on_preview_window_destroy, which removes that window from the list.
    shell->close_preview_windows();
    gtk_main_quit();
  }

  // A second launch asked for the window.
  static void on_activate(GApplication*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->window_) gtk_window_present(GTK_WINDOW(shell->window_));
  }

  // The page's window.close() arrives here and ends the program like closing the window.
  static void on_web_view_close(WebKitWebView*, gpointer self) { static_cast<GtkShell*>(self)->request_exit(); }

  static gboolean on_exit_signal(gpointer self) {
    static_cast<GtkShell*>(self)->request_exit();
    // The watch is removed after its first delivery; request_exit would ignore a repeat anyway.
    return G_SOURCE_REMOVE;
  }

  // Navigation stays inside the app's own pages. A new window is only ever
  // the preview page, opened by the shell in a window of its own.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    // Returning FALSE leaves response decisions to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The request itself is always ignored; only a preview address leads the shell to open a
    // window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (is_preview_page(uri)) static_cast<GtkShell*>(self)->open_preview_window(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A null address, or one outside the app such as an https link, is ignored.
    if (uri && is_app_navigation(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A page's window.open: the shell opens the preview page itself and hands
  // the page no window of its own to script.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_preview_page(uri)) static_cast<GtkShell*>(self)->open_preview_window(uri);
    // Returning no view refuses the page a window handle of its own.
    return nullptr;
  }

  // A preview in a window of its own: the same web context (so the same
  // schemes and page policy), no command bridge, closed with the main window.
  void open_preview_window(const char* uri) {
    // Once the main window is destroyed, no preview opens.
    if (!web_view_) return;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options_.automation) add_user_script(content, policy_violation_recorder_script());
    // Sharing the main view's context keeps both schemes registered; without the bridge script,
    // the preview page holds no token.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(web_view_),
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              options_.automation, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), this);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), context_->window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kPreviewWindowWidth, kPreviewWindowHeight);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The window title follows the page's title, and empty titles are ignored.
    g_signal_connect(view, "notify::title", G_CALLBACK(&GtkShell::on_preview_title), window);
    // The page's window.close() destroys only its own window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_preview_window_destroy), this);
    // Tracked so close_preview_windows can destroy it along with the main window.
    preview_windows_.push_back(window);
    webkit_web_view_load_uri(view, uri);
    gtk_widget_show_all(window);
  }

  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) {
    // context_ is set by build before any view exists to raise a dialog.
    return show_script_dialog(view, dialog, static_cast<GtkShell*>(self)->context_->window.title.c_str());
  }

  static void on_preview_title(WebKitWebView* view, GParamSpec*, gpointer window) {
    const char* title = webkit_web_view_get_title(view);
    if (title && *title) gtk_window_set_title(GTK_WINDOW(window), title);
  }

  static void on_preview_window_destroy(GtkWidget* window, gpointer self) {
    auto& windows = static_cast<GtkShell*>(self)->preview_windows_;
    windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
  }

  void close_preview_windows() {
    // Iterates a copy, because each destroy removes the window from preview_windows_ through
    // on_preview_window_destroy.
    const std::vector<GtkWidget*> open = preview_windows_;
    for (GtkWidget* window : open) gtk_widget_destroy(window);
  }

  static void on_app_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!names_app_host(webkit_uri_scheme_request_get_uri(request))) return finish_not_found(request, "not found");
    // A request without a path is served as the root "/".
    auto served = serve_embedded_asset(*shell->context_, path ? path : "/");
    // An error is reported with its text; an empty result means that no asset matches.
    if (!served) return finish_not_found(request, served.error());
    if (!*served) return finish_not_found(request, "not found");
    AssetResponse& r = **served;
    finish_request(request, 200, mime_of(r.content_type), r.headers, std::move(r.body));
  }

  // Looks the job up and opens the file on a preview worker; the file is then
  // streamed to WebKit as it reads, never held whole in memory.
  static void on_preview_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // This reference keeps the request alive while a worker holds it; it is released on the main
    // thread after finishing, or at once if the pool refuses the task.
    g_object_ref(request);
    auto refused = shell->preview_workers_.submit(
        [request, handler = shell->preview_handler_, path = std::string(path ? path : "")] {
          PreviewResponse response;
          try {
            response = handler(path);
          } catch (const std::exception& e) {
            // A throwing handler becomes a 500 answer with the exception's text.
            response = preview_failure(500, std::string("preview failed: ") + e.what());
          }
          // The request is finished on the main thread, the only thread that may touch WebKit.
          on_main_thread([request, response = std::move(response)]() mutable {
            finish_preview(request, std::move(response));
            g_object_unref(request);
          });
        });
    if (refused) {
      // The pool's refusal reason becomes the body of a 503 answer.
      finish_preview(request, preview_failure(503, *refused));
      g_object_unref(request);
    }
  }

  static PreviewResponse preview_failure(int status, std::string text) {
    // Carries Access-Control-Allow-Origin "*" because the app's pages read the preview scheme
    // across origins.
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}}, std::move(text), {}};
  }

  static void finish_preview(WebKitURISchemeRequest* request, PreviewResponse response) {
    std::string content_type;
    for (const auto& [name, value] : response.headers) {
      // Names are compared case-insensitively, and the last Content-Type header wins.
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = mime_of(value);
    }
    if (response.file.is_open()) {
      // The size is read before release hands the descriptor to the stream, which closes it when
      // done (TRUE).
      const auto size = static_cast<gint64>(response.file.size());
      GInputStream* stream = g_unix_input_stream_new(response.file.release(), TRUE);
      finish_with_stream(request, response.status, content_type, response.headers, stream, size);
    } else {
      finish_request(request, response.status, content_type, response.headers, std::move(response.body));
    }
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // A value that cannot be turned into JSON becomes "", which fails parsing and is refused.
    char* text = jsc_value_to_json(value, 0);
    std::optional<BridgeCall> call = read_bridge_message(text ? text : "", shell->token_);
    g_free(text);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // These references keep the JS context and the reply alive until the answer is posted on the
    // main thread.
    webkit_script_message_reply_ref(reply);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto done = [js, reply, answered](CommandAnswer answer) {
      // done may run on any thread and more than once; exchange lets only the first answer
      // through, so the reply is returned and the references are released exactly once.
      if (answered->exchange(true)) return;
      on_main_thread([js, reply, answer = std::move(answer)] {
        JSCValue* result = jsc_value_new_string(js, bridge_reply_text(answer).c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    if (!call) {
      // A refused message is still answered, with an "e" reply, so the page's promise rejects
      // instead of hanging.
      done(CommandAnswer{false, "", kBridgeRefused});
      return TRUE;
    }
    // The handler may keep done and answer later; a false return or no handler at all means the
    // command is unknown.
    if (!shell->command_handler_ || !shell->command_handler_(call->command, call->args, done)) {
      done(CommandAnswer{false, "", unknown_command_error(call->command)});
    }
    // TRUE tells WebKit that the reply is handled here.
    return TRUE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "diruvazavodur");
    // The session reports the package's major, minor and patch numbers as the application version.
    webkit_application_info_set_version(info, static_cast<guint64>(shell->context_->package.version.major),
                                        static_cast<guint64>(shell->context_->package.version.minor),
                                        static_cast<guint64>(shell->context_->package.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_create_web_view), self);
  }

  // The session drives the one window; it gets no second one.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    // The automation session drives the main view itself instead of getting a new one.
    return static_cast<GtkShell*>(self)->web_view_;
  }

  GtkShellOptions options_;
  GApplication* app_ = nullptr;
  std::string preview_scheme_;
  PreviewHandler preview_handler_;
  // Worker threads for preview requests, with a cap on how many may be in flight.
  PreviewWorkers preview_workers_{kPreviewThreads, kPreviewRequestsInFlight};
  std::function<Status()> setup_;
  CommandHandler command_handler_;
  std::function<void(RunEvent)> on_event_;
  // Empty until build succeeds; handlers that read it run only after the build.
  std::optional<AppContext> context_;
  std::string title_;  // the window's, known before the setup runs
  // Empty until build makes it, and read_bridge_message refuses every message while it is empty.
  std::string token_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::vector<GtkWidget*> preview_windows_;
  // Ensures that kExitRequested is emitted once, whether the exit starts with closing the window,
  // a signal or the page.
  bool exit_requested_ = false;
};

}  // namespace

// Returns the shell as its abstract interface; the GTK class itself stays inside this file.
std::unique_ptr<DesktopShell> make_gtk_shell(GtkShellOptions options) { return std::make_unique<GtkShell>(options); }

}  // namespace yelt
