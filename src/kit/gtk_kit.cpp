// The kit on GTK 3 + WebKitGTK 4.1. Every GTK and WebKit call happens on the thread that runs
// Run(); other threads hand work over with PostToUi.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "kit/assets.h"
#include "kit/bridge.h"
#include "kit/embedded.h"
#include "kit/kit.h"
#include "kit/page_runtime.h"

namespace cvn::kit {

namespace {

// The scheme that Create registers with WebKit. kOrigin has to begin with it, or loading the page
// would never reach OnSchemeRequest.
constexpr const char* kScheme = "app";
// The closing slash matters to the prefix test in IsOurPage: without it, a host whose name merely
// begins with localhost would pass as our page.
constexpr const char* kOrigin = "app://localhost/";
// Serves as the signal detail and as the registered handler name; the two must be equal for
// OnMessage to be called.
constexpr const char* kHandlerName = "cvnKit";

// Gives up one reference, so a GRef must be handed a reference it owns, such as the result of a
// _new function, and not a pointer borrowed from a getter.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Runs fn on the GTK thread at its next loop turn. An idle source, unlike
// g_main_context_invoke, never runs fn on the calling thread, also not before the loop starts or
// after it has ended (then fn is simply never run).
void PostToUi(std::function<void()> fn) {
  // The heap copy of fn belongs to the source: GLib calls the last lambda when the source goes,
  // which also frees what fn captured, such as a shared_ptr to the page. Default priority, not
  // idle priority, keeps the work from waiting behind redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run; otherwise fn would run again on each loop turn.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Null counts as foreign, since a web view that has loaded nothing has no address.
bool IsOurPage(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kOrigin); }

// Settled at compile time from the target's macros, so a 32-bit build on a 64-bit machine still
// reports 386.
const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

// The window, its web view and the bridge state. Fields are used on the GTK thread only, except
// generation_ (read by emitters on any thread) and what the constructor sets.
class Page : public std::enable_shared_from_this<Page> {
 public:
  // Members are initialised in the order of their declaration, so options_ must stay declared
  // before methods_, which reads options_.bound.
  explicit Page(Options options) : options_(std::move(options)), methods_(options_.bound) {}

  Status Create();
  void Load() { webkit_web_view_load_uri(view_, kOrigin); }
  void Destroy();
  void LeaveWorkers();

  // shared_from_this needs a shared_ptr that already owns the page, which is why Run uses
  // make_shared. The returned context keeps the page alive for as long as a callback holds on to
  // it.
  KitContext Context() { return {context_, shared_from_this()}; }
  // To be called before the first worker starts, as workers read context_ without a lock.
  void SetContext(std::shared_ptr<cvn::Context> c) { context_ = std::move(c); }

  // Any thread.
  void Emit(const std::string& name, const Json& data);
  void Show();

  // GTK thread.
  void Spawn(std::function<void()> task);
  void RequestClose();

  const Options& options() const { return options_; }

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    // TRUE marks the event as handled, so WebKit opens no menu.
    return TRUE;
  }
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);

  void Deliver(std::uint64_t generation, const std::string& script);
  void HandleMessage(const std::string& text);
  void HandleRuntime(const RuntimeMessage& msg, std::uint64_t generation);
  void Reap(std::uint64_t worker);

  Options options_;
  // Worker threads use it at the same time without a lock, so it must not change after
  // construction.
  const Methods methods_;
  std::shared_ptr<cvn::Context> context_;
  // Counts committed loads. Work done for a page carries the number it saw, and Deliver compares:
  // a reply begun at 1 is dropped once a reload has made it 2.
  std::atomic<std::uint64_t> generation_{0};

  // True from the last step of Create until Destroy. Posted work tests it before using window_ or
  // view_.
  bool alive_ = false;
  // Set once a close is accepted, so a further request neither asks onBeforeClose again nor quits
  // the loop twice.
  bool closing_ = false;
  GRef<WebKitWebContext> webContext_;
  GRef<WebKitUserContentManager> content_;
  // Not owned here: GTK holds the toplevel window until gtk_widget_destroy, and the window holds
  // the view as its child.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  // The last single primary press. Moving the window needs its button, root position and time,
  // none of which a DragMessage carries.
  std::optional<GdkEventButton> lastPress_;
  // Ids are not reused, so a late Reap cannot join a different thread.
  std::uint64_t nextWorker_ = 1;
  // Threads not yet joined, touched on the GTK thread only. Destroying a joinable std::thread ends
  // the program, so an entry must be joined or detached before it is erased.
  std::map<std::uint64_t, std::thread> workers_;
};

// Works from the inside out: the context and the content manager come first because the view takes
// them at construction, then the view, then the window around it. On an error alive_ is still
// false and the caller cleans up with Destroy, as Run does.
Status Page::Create() {
  const bool automation = [] {
    const char* v = std::getenv("CVNTOOLS_AUTOMATION");
    return v != nullptr && std::string(v) == "1";
  }();

  webContext_.reset(webkit_web_context_new());
  // One local document: no memory or disk cache sized for browsing.
  webkit_web_context_set_cache_model(webContext_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(webContext_.get(), kScheme, &Page::OnSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext_.get());
  // WebKit then treats the scheme like https where it asks for a secure origin, and lets CORS
  // requests reach it instead of refusing them outright.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(webContext_.get(), TRUE);
    g_signal_connect(webContext_.get(), "automation-started",
                     G_CALLBACK(&Page::OnAutomationStarted), this);
  }

  content_.reset(webkit_user_content_manager_new());
  // Document start puts the runtime in place before the page's own scripts run. The std::string
  // supplies the terminating null that a string_view does not promise.
  WebKitUserScript* script = webkit_user_script_new(
      std::string(PageRuntimeScript()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  // The content manager keeps its own reference.
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(content_.get(),
                   (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&Page::OnMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(content_.get(), kHandlerName)) {
    return Error("cannot register the page's message handler");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page has no history to go back to and plays, draws and stores nothing of this kind,
  // so none of it is switched on.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   options_.gpuPolicy == GpuPolicy::kAlways
                                                       ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context, the content manager and the automation flag can be given only at construction,
  // hence g_object_new instead of setters.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_.get(),
                                       "user-content-manager", content_.get(), "settings", settings,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(settings);
  const auto& bg = options_.background;
  // GdkRGBA wants channels from 0 to 1, so a red of 51 becomes 0.2. Alpha depends on
  // transparentWebView alone; background.a is applied to the window in OnDraw.
  GdkRGBA viewBackground{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0,
                         options_.transparentWebView ? 0.0 : 1.0};
  webkit_web_view_set_background_color(view_, &viewBackground);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Page::OnLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Page::OnDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Page::OnContextMenu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Page::OnButtonPress), this);
  // No zoom for the user: a pinch on a touchpad would otherwise scale the page.
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*) {
                     // Setting the level raises this signal again. The test ends the round: 1.2 is
                     // set back to 1.0, and the second notification finds 1.0 and does nothing.
                     if (webkit_web_view_get_zoom_level(view) != 1.0) {
                       webkit_web_view_set_zoom_level(view, 1.0);
                     }
                   }),
                   nullptr);
  // window.close() in the page, or WebDriver ending its session.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<Page*>(self)->RequestClose();
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  // Translucent: an RGBA visual where the screen offers one, painted by us.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  // The visual has to be chosen before gtk_widget_realize below, because the native window is
  // created with it. Where the screen offers none, the window keeps the default visual.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(window_, visual);
  }
  // Stops GTK from painting its theme background, so OnDraw alone decides what lies under the
  // view.
  gtk_widget_set_app_paintable(window_, TRUE);
  g_signal_connect(window_, "draw", G_CALLBACK(&Page::OnDraw), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Page::OnDelete), this);
  if (!options_.icon.empty()) {
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    // The image is complete only after a successful close. Bytes that cannot be decoded leave the
    // window without an icon and do not fail Create.
    if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(options_.icon.data()),
                                options_.icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader.get()));
    } else {
      // A loader must be closed before it is freed, also after a failed write; closing it once
      // more does nothing.
      gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Creates the native window without putting it on screen; Show does that later.
  gtk_widget_realize(window_);
  // Comes last, so that nothing uses the window or the view half built.
  alive_ = true;
  return {};
}

// Clears alive_ first, so signals raised during the teardown and work still queued find the page
// gone. The view dies with its parent window and only needs its pointer cleared. With window_
// still null after a failed Create, this does no harm.
void Page::Destroy() {
  alive_ = false;
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
}

// A call still running at the end (a start still connecting, say) would hold the program
// open for as long as it takes: it goes on by itself, holding the page, until the process ends.
void Page::LeaveWorkers() {
  // This also lets go of threads that have finished but whose Reap was never run because the loop
  // had ended.
  for (auto& [id, t] : workers_) t.detach();
  workers_.clear();
}

// To be called on the GTK thread, which alone touches workers_. A thread cannot join itself, so
// its last act is to post Reap. Even a task that ends at once is not reaped before emplace is
// done, since Reap waits for a later loop turn. A task must not throw: an exception that leaves a
// thread ends the program.
void Page::Spawn(std::function<void()> task) {
  std::uint64_t id = nextWorker_++;
  auto self = shared_from_this();
  workers_.emplace(id, std::thread([self, id, task = std::move(task)] {
                     task();
                     PostToUi([self, id] { self->Reap(id); });
                   }));
}

void Page::Reap(std::uint64_t worker) {
  auto it = workers_.find(worker);
  if (it == workers_.end()) return;
  // The thread posted this as its final act, so the join waits for little more than its exit and
  // does not stall the window.
  it->second.join();
  workers_.erase(it);
}

// The generation is read and the script built on the calling thread: the event belongs to the page
// that was there when it was raised, and data need not outlive the call.
void Page::Emit(const std::string& name, const Json& data) {
  std::uint64_t generation = generation_.load();
  PostToUi([self = shared_from_this(), generation, script = EventScript(name, data)] {
    self->Deliver(generation, script);
  });
}

void Page::Show() {
  PostToUi([self = shared_from_this()] {
    if (!self->alive_) return;
    gtk_widget_show(self->window_);
    gtk_window_present(GTK_WINDOW(self->window_));
  });
}

void Page::Deliver(std::uint64_t generation, const std::string& script) {
  // A page that was reloaded since gets nothing meant for its predecessor.
  if (!alive_ || generation != generation_.load()) return;
  // With no callback given, the script's result and its errors are not reported back.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The common way out for the window's close request, the page's window.close() and Quit. When
// onBeforeClose returns true, closing_ stays false and the next request asks again. It only ends
// the loop; the teardown follows in Run once gtk_main has returned.
void Page::RequestClose() {
  if (!alive_ || closing_) return;
  if (options_.onBeforeClose && options_.onBeforeClose(Context())) return;
  closing_ = true;
  gtk_main_quit();
}

gboolean Page::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  const auto& bg = static_cast<Page*>(self)->options_.background;
  cairo_set_source_rgba(cr, bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0);
  // SOURCE replaces the pixels together with their alpha. The default operator would blend, and a
  // translucent colour would build up over what was there.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  // FALSE lets GTK go on and draw the web view on top.
  return FALSE;
}

gboolean Page::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Page*>(self)->RequestClose();
  return TRUE;  // the loop's end destroys the window
}

// Another button, or the extra event GTK sends for a double click, clears the memory, so only a
// plain primary press can lead to a window move.
gboolean Page::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* page = static_cast<Page*>(self);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    // The event is GTK's and valid only during this call, hence the copy. Its pointers hold no
    // references, so only the plain numbers may be used later.
    page->lastPress_ = *event;
  } else {
    page->lastPress_.reset();
  }
  // FALSE passes the press on, so the page still gets its click.
  return FALSE;
}

void Page::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Committed is when the new document replaces the old one. Counting at the start of a load would
  // drop replies to a page that is still showing.
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Page*>(self)->generation_;
}

gboolean Page::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer) {
  // This test must come before the cast below, as only these two types carry a navigation
  // decision. FALSE leaves other kinds to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request for a new window is refused even for our own address; only navigation in place
  // passes.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsOurPage(uri)) return FALSE;
  // Only our own page is ever shown; the user's links go through BrowserOpenURL.
  Log(std::string("kit: refused navigation to ") + (uri ? uri : "(none)"));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Page::OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* page = static_cast<Page*>(self);
  if (!page->alive_ || !IsOurPage(webkit_web_view_get_uri(page->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The runtime sends JSON text. Another kind of value is dropped unanswered, as there is no id to
  // answer to.
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  page->HandleMessage(text);
}

// Bound calls and onDomReady may block, so they go to worker threads. Runtime functions, refusals
// and drags are handled right here, because they need GTK or the view.
void Page::HandleMessage(const std::string& text) {
  auto parsed = ParseMessage(text);
  if (!parsed) {
    Log("kit: dropped a page message: " + parsed.error().message());
    return;
  }
  // Read before any work starts, so that a slow reply is tied to the page that asked and not to
  // the one showing when it is done.
  const std::uint64_t generation = generation_.load();
  auto self = shared_from_this();
  if (auto* call = std::get_if<CallMessage>(&parsed.value())) {
    // self keeps the page, and with it methods_, alive for a call that outlasts the loop.
    Spawn([self, generation, call = std::move(*call)] {
      Result<Json> reply = Error("the call failed");
      try {
        reply = self->methods_.Call(call.index, call.args);
      } catch (const std::exception& e) {
        // Nothing may leave a call unanswered, not even a fault in a bound operation.
        reply = Error(e.what());
      }
      // ReplyScript runs here on the worker, so writing out a large reply does not hold up the GTK
      // thread; only the finished text crosses over.
      PostToUi([self, generation, script = ReplyScript(call.id, reply)] {
        self->Deliver(generation, script);
      });
    });
  } else if (auto* rt = std::get_if<RuntimeMessage>(&parsed.value())) {
    HandleRuntime(*rt, generation);
  } else if (std::holds_alternative<ReadyMessage>(parsed.value())) {
    if (options_.onDomReady) {
      Spawn([self] { self->options_.onDomReady(self->Context()); });
    }
  } else if (auto* refused = std::get_if<RefusedMessage>(&parsed.value())) {
    Log("kit: refused a page message: " + refused->error);
    Deliver(generation, ReplyScript(refused->id, Error(refused->error)));
  } else if (std::holds_alternative<DragMessage>(parsed.value())) {
    // Without a remembered press there is nothing to move with. Clearing it afterwards means one
    // press starts at most one move.
    if (lastPress_) {
      gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(lastPress_->button),
                                 static_cast<gint>(lastPress_->x_root),
                                 static_cast<gint>(lastPress_->y_root), lastPress_->time);
      lastPress_.reset();
    }
  }
}

// Runs on the GTK thread and answers at once. The reply starts as null, which is also what the
// page gets when an address is not opened: that is only logged.
void Page::HandleRuntime(const RuntimeMessage& msg, std::uint64_t generation) {
  // Yields the first argument if it is a string, else empty text: ["a", "b"] gives a, while [5]
  // and [] give nothing.
  auto text_arg = [&]() -> std::string {
    if (msg.args.is_array() && !msg.args.empty() && msg.args[0].is_string()) {
      return msg.args[0].get<std::string>();
    }
    return {};
  };
  Result<Json> reply = Json(nullptr);
  if (msg.function == "LogInfo") {
    Log("INF | " + text_arg());
  } else if (msg.function == "WindowMinimise") {
    gtk_window_iconify(GTK_WINDOW(window_));
  } else if (msg.function == "Quit") {
    // alive_ stays true until Run calls Destroy, so the reply below can still be handed to the
    // view.
    RequestClose();
  } else if (msg.function == "BrowserOpenURL") {
    std::string url = text_arg();
    if (!IsWebAddress(url)) {
      Log("kit: not opening an address that is not http or https");
    } else {
      GError* error = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &error)) {
        Log(std::string("kit: cannot open the browser: ") + error->message);
        g_error_free(error);
      }
    }
  } else if (msg.function == "ClipboardSetText") {
    std::string text = text_arg();
    // The length is in bytes, not characters. GTK copies the text, so the local string may go.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    reply = Json(true);
  } else if (msg.function == "Environment") {
    // Each inner pair begins with a string, which makes nlohmann build an object and not an array
    // of arrays.
    reply = Json{{"buildType", options_.buildType}, {"platform", "linux"}, {"arch", Arch()}};
  } else {
    reply = Error("unknown runtime function " + msg.function);
  }
  if (msg.id != 0) Deliver(generation, ReplyScript(msg.id, reply));
}

void Page::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  // WebDriver drives the one real window; it never gets a second one.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer page) -> WebKitWebView* {
                     // WebKit expects a view made with is-controlled-by-automation, which Create
                     // sets whenever automation is on.
                     return static_cast<Page*>(page)->view_;
                   }),
                   self);
}

// Answers the page's requests from the assets in memory. A foreign address or unknown path gets a
// 404 with a short text, so the request is finished either way and the page is not left waiting.
void Page::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* page = static_cast<Page*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (IsOurPage(uri))
    asset = FindAsset(page->options_.assets, webkit_uri_scheme_request_get_path(request));
  static constexpr std::string_view kNotFound = "not found";
  std::string_view body = asset ? asset->data : kNotFound;
  // The stream neither copies nor frees the bytes, and WebKit may read them after this function
  // returns, so they must live on in storage that outlasts the call.
  GRef<GInputStream> stream(
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  const std::string type(asset ? asset->contentType : "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404,
                                        asset ? nullptr : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The page's own fetches read the type from the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The order matters: the context is set before anything can ask for it, the window is gone before
// onShutdown runs, and the workers are let go last, so a running call does not delay the return.
Status Run(Options options) {
  // Reports failure where gtk_init would end the program.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  auto page = std::make_shared<Page>(std::move(options));
  // The page holds the context and the context holds this emitter, so a shared_ptr here would
  // close a circle and the page would never be freed.
  std::weak_ptr<Page> weak = page;
  page->SetContext(cvn::Context::Root([weak](const std::string& name) {
    if (auto p = weak.lock()) p->Emit(name, Json::array());
  }));
  if (auto created = page->Create(); !created) {
    page->Destroy();
    return created;
  }
  if (page->options().onStartup) {
    page->Spawn([page] { page->options().onStartup(page->Context()); });
  }
  page->Load();
  if (!page->options().startHidden) page->Show();
  // Returns after RequestClose has quit the loop. What is posted from then on is not run, so
  // events raised in onShutdown reach no page.
  gtk_main();
  page->Destroy();
  if (page->options().onShutdown) page->options().onShutdown(page->Context());
  page->LeaveWorkers();
  return {};
}

void WindowShow(const KitContext& ctx) {
  if (ctx.page) ctx.page->Show();
}

void EventsEmit(const KitContext& ctx, const std::string& name, Json data) {
  if (ctx.page) ctx.page->Emit(name, data);
}

}  // namespace cvn::kit
