#include "shell/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "config/config.h"
#include "dispatch/operation_table.h"
#include "shell/bridge.h"
#include "shell/file_stream.h"
#include "shell/gobject.h"
#include "shell/opener.h"
#include "shell/permissions.h"
#include "shell/quit_question.h"
#include "support/json.h"
#include "support/log.h"
#include "updater/operations.h"

namespace app_lib::shell {

namespace j = kelvo_client::support::json;
namespace log = kelvo_client::support::log;
using kelvo_client::support::Error;
using kelvo_client::support::Result;
using kelvo_client::support::Status;

namespace {

constexpr std::string_view kLogTarget = "app_lib::shell";
constexpr std::string_view kScheme = "kelvo";
// Threads that open the files of the file schemes: enough that one slow disk does not hold
// up a page's pictures, few enough that a page naming a file many times cannot pile them up.
constexpr int kFileReaders = 4;

struct DialogOpenArgs {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;

  static constexpr std::string_view kJsonName = "DialogOpenArgs";
  static constexpr auto json_fields() {
    return std::tuple{j::defaulted("directory", &DialogOpenArgs::directory),
                      j::defaulted("multiple", &DialogOpenArgs::multiple),
                      j::optional("title", &DialogOpenArgs::title)};
  }
};

struct OpenUrlArgs {
  std::string url;
  static constexpr std::string_view kJsonName = "OpenUrlArgs";
  static constexpr auto json_fields() { return std::tuple{j::required("url", &OpenUrlArgs::url)}; }
};

struct UnsavedEditsArgs {
  bool unsaved = false;
  static constexpr std::string_view kJsonName = "UnsavedEditsArgs";
  static constexpr auto json_fields() { return std::tuple{j::required("unsaved", &UnsavedEditsArgs::unsaved)}; }
};

struct EventArgs {
  std::string event;
  std::optional<j::Value> payload;
  static constexpr std::string_view kJsonName = "EventArgs";
  static constexpr auto json_fields() {
    return std::tuple{j::required("event", &EventArgs::event), j::optional("payload", &EventArgs::payload)};
  }
};

template <class T>
Result<T> read_args(std::string_view name, std::string_view args_json) {
  return j::from_str<T>(args_json).with_context([&] { return fmt::format("invalid args for {}", name); });
}

// The page's address without query or fragment, as the scheme handler sees it.
std::string_view path_of(std::string_view uri) {
  std::string_view rest = uri.substr(uri.find("://") + 3);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

bool opens_outside(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "out of memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the application";
  }
  return "ended";
}

// A folder picker's open request: its reply waits for the dialog's answer.
struct PendingPick {
  dispatch::OperationReply reply;
  bool multiple;
};

// Runs `fn` on the GTK main thread (the owner of the default main context); at once when
// called there.
void run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One request of a file scheme on its way through the reader pool.
struct FileJob {
  WebKitURISchemeRequest* request;  // a reference of its own
  const FileServer* server;
  std::string uri;
  FileRequest file;
};

}  // namespace

struct Application::Impl {
  Application* app = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;    // owned by GTK; destroyed with this
  WebKitWebView* view = nullptr;  // owned by the window
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  bool tray_shown = false;  // whether a tray host shows the tray icon: a hidden window can come back
  // The page's word that the editor holds unsaved edits; false again whenever the page goes.
  bool unsaved_edits = false;
  std::function<void(bool)> unsaved_changed;
  // The shell's own question while a quit waits for a page that does not answer, and that
  // quit's status.
  std::unique_ptr<NotAnsweringDialog> not_answering;
  int pending_status = 0;
  GThreadPool* file_readers = nullptr;
  // A file scheme's handler data. Not in the file's unnamed namespace: a member's type.
  struct FileScheme {
    const FileServer* server;
    GThreadPool* readers;
  };
  std::vector<std::unique_ptr<FileScheme>> file_schemes;
  // Every connection whose handler reaches this; declared last, so it ends first.
  ScopedSignals signals;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The window goes too: its view would otherwise still call the scheme handlers, which
  // hold a pointer to this.
  ~Impl() {
    signals.disconnect_all();
    not_answering.reset();
    if (window != nullptr) gtk_widget_destroy(window);
    // Requests already taken are answered; the servers outlive this.
    if (file_readers != nullptr) g_thread_pool_free(file_readers, FALSE, TRUE);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_file_request(WebKitURISchemeRequest* request, gpointer data);
  static void serve_file_job(gpointer job, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data);

  bool trusted(std::string_view uri) const { return is_trusted_origin(origin_of(uri), app->trust_); }
  void set_unsaved(bool unsaved);
  void ask_shell(int status);
  void resume_quit();
};

Application::Application(AppContext context, TestSwitches switches, CommandHandler commands, std::string api_base_url)
    : context_(std::move(context)),
      switches_(std::move(switches)),
      commands_(std::move(commands)),
      api_base_url_(std::move(api_base_url)),
      impl_(std::make_unique<Impl>()) {
  impl_->app = this;
  impl_->loop = g_main_loop_new(nullptr, FALSE);
}

Application::~Application() { g_main_loop_unref(impl_->loop); }

GtkWindow* Application::main_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }

void Application::serve_files(std::string scheme, FileServer server) {
  file_schemes_.insert_or_assign(std::move(scheme), std::move(server));
}

// ----------------------------------------------------------------------------------------
// Assets

void Application::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = origin_of(uri) == kAppOrigin ? resolve(*self->app->context_.assets, path_of(uri)) : nullptr;
  Result<std::string> bytes = asset ? decode(*asset) : Result<std::string>(Error("Not Found"));
  if (!bytes) {
    log::error(kLogTarget, "Cannot serve {}: {}", uri, bytes.error().full());
    GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    return;
  }
  log::debug(kLogTarget, "Serving {} as {} ({} bytes)", uri, asset->key, asset->size);
  auto* owned = new std::string(std::move(*bytes));
  g_autoptr(GBytes) gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The page's own fetch() sees the type only as a header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The file is opened off the main thread, on the small reader pool (a folder on a slow disk
// must not stall the window), and answered open: WebKit reads its bytes as the page takes
// them. The request is finished back on the main thread, as WebKit wants.
void Application::Impl::on_file_request(WebKitURISchemeRequest* request, gpointer data) {
  const FileScheme& scheme = *static_cast<const FileScheme*>(data);
  auto job = std::make_unique<FileJob>();
  job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  job->server = scheme.server;
  job->uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->file.method = method ? method : "GET";
  job->file.path = percent_decode(path_of(job->uri));
  // Media elements ask for ranges to seek.
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) job->file.range = range;
  }
  g_thread_pool_push(scheme.readers, job.release(), nullptr);
}

void Application::Impl::serve_file_job(gpointer data, gpointer) {
  std::unique_ptr<FileJob> job(static_cast<FileJob*>(data));
  auto answer = std::make_shared<FileAnswer>((*job->server)(job->file));
  run_on_main([request = job->request, uri = std::move(job->uri), answer] {
    if (answer->status != 200 && answer->status != 206) {
      log::debug(kLogTarget, "Cannot serve {}: {}", uri, answer->status);
    }
    const bool has_body = static_cast<bool>(answer->file);
    const std::uint64_t length = has_body ? answer->length : 0;
    GObjectPtr<GInputStream> stream(has_body ? file_range_stream(std::move(answer->file), answer->offset, length)
                                             : g_memory_input_stream_new());
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status), answer->reason.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    // An SVG opened as a document still runs nothing; the type is never guessed.
    soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Fonts are fetched in CORS mode; the interface is the one reader.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    // A file changed on disk shows at the next load of the page.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (has_body) {
      // A media element seeks by asking for the rest from some offset.
      soup_message_headers_append(headers, "Accept-Ranges", "bytes");
      soup_message_headers_set_content_length(headers, static_cast<goffset>(length));
    }
    if (!answer->content_range.empty()) {
      soup_message_headers_append(headers, "Content-Range", answer->content_range.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    g_object_unref(request);
  });
}

// ----------------------------------------------------------------------------------------
// Bridge

gboolean Application::Impl::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Both stay alive until the answer is back on the main thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The references are dropped on the main thread, right after the answer, never on a worker.
  Reply answer = [reply, js, answered](bool ok, std::string text) {
    if (answered->exchange(true)) return;
    std::string wire = ok ? ok_reply(std::move(text)) : error_reply(text);
    run_on_main([reply, js, wire = std::move(wire)]() mutable {
      GObjectPtr<JSCValue> value(jsc_value_new_string(js, wire.c_str()));
      // The page's text now lives in the script engine; a large answer is not held twice here.
      std::string().swap(wire);
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!jsc_value_is_string(message)) {
    answer(false, "Invalid bridge message: not a JSON text");
    return TRUE;
  }
  g_autofree char* text = jsc_value_to_string(message);
  const char* page = webkit_web_view_get_uri(self->view);
  self->app->handle_call(text, page ? page : "", std::move(answer));
  return TRUE;
}

void Application::handle_call(std::string_view text, std::string_view page_uri, Reply reply) {
  Result<BridgeCall> call = parse_call(text);
  if (!call) {
    reply(false, call.error().message());
    return;
  }
  // Only the relay posts, and it lives in the top frame alone; the main frame's address is
  // checked here too, so nothing is answered while it shows anything but the app.
  Caller caller{context_.config.window.label, true, origin_of(page_uri)};
  if (auto refusal = check(context_.capability, call->cmd, caller, trust_)) {
    reply(false, *refusal);
    return;
  }
  if (is_framework_operation(call->cmd)) {
    const dispatch::OperationEntry* operation = dispatch::find_operation(call->cmd);
    if (operation == nullptr) {
      reply(false, fmt::format("Command {} not found", call->cmd));
      return;
    }
    (static_cast<dispatch::OperationHandlers&>(*this).*(operation->serve))(call->args_json, std::move(reply));
    return;
  }
  if (!commands_) {
    reply(false, fmt::format("Command {} not found", call->cmd));
    return;
  }
  commands_(std::move(call->cmd), std::move(call->args_json), std::move(reply));
}

void Application::emit(std::string event, std::string payload_json) {
  run_on_main([this, event = std::move(event), payload = std::move(payload_json)] {
    if (impl_->view == nullptr) return;
    std::string script = event_script(event, payload);
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Application::emit_event(std::string_view event) { emit(std::string(event), "null"); }

// ----------------------------------------------------------------------------------------
// Framework operations

// The application-information answers come from the build-time context.
void Application::app_name(std::string_view, Reply reply) { reply(true, json_string(context_.config.product.name)); }

void Application::app_version(std::string_view, Reply reply) {
  reply(true, json_string(context_.config.product.version));
}

void Application::app_identifier(std::string_view, Reply reply) {
  reply(true, json_string(context_.config.product.identifier));
}

// The interface sends the access token to this origin and no other.
void Application::app_api_base_url(std::string_view, Reply reply) { reply(true, json_string(api_base_url_)); }

// The page tells each change, so a quit with nothing unsaved never waits for the page.
void Application::app_set_unsaved_edits(std::string_view args, Reply reply) {
  auto parsed = read_args<UnsavedEditsArgs>("app.set_unsaved_edits", args);
  if (!parsed) return reply(false, parsed.error().full());
  if (impl_->unsaved_edits != parsed->unsaved) {
    log::info("app_lib", "{}",
              parsed->unsaved ? "The editor holds unsaved edits" : "The editor holds no unsaved edits");
  }
  impl_->set_unsaved(parsed->unsaved);
  reply(true, "null");
}

// The page's own answer to kQuitRequestedEvent: the user saved or discarded the edits.
void Application::app_quit(std::string_view, Reply reply) {
  log::info("app_lib", "Quitting as the window asked");
  reply(true, "null");
  end(0);
}

// Listeners live in the page (the "kelvo-event" DOM event); native sends every event to all.
void Application::event_listen(std::string_view, Reply reply) { reply(true, "null"); }

void Application::event_unlisten(std::string_view, Reply reply) { reply(true, "null"); }

void Application::event_emit(std::string_view args, Reply reply) {
  auto parsed = read_args<EventArgs>("event.emit", args);
  if (!parsed) return reply(false, parsed.error().full());
  std::string payload = "null";
  if (parsed->payload) {
    auto dumped = j::dump(*parsed->payload, false);
    if (!dumped) return reply(false, dumped.error().full());
    payload = std::move(*dumped);
  }
  emit(std::move(parsed->event), std::move(payload));
  reply(true, "null");
}

// GLib's answer: $HOME when set, else the password database's entry.
void Application::path_home_dir(std::string_view, Reply reply) {
  Result<std::string> home = home_dir_reply(g_get_home_dir());
  if (!home) return reply(false, home.error().message());
  reply(true, std::move(*home));
}

void Application::opener_open_url(std::string_view args, Reply reply) {
  auto parsed = read_args<OpenUrlArgs>("opener.open_url", args);
  if (!parsed) return reply(false, parsed.error().full());
  Status opened = open_address(parsed->url, switches_.test_opened);
  if (!opened) return reply(false, opened.error().message());
  reply(true, "null");
}

void Application::dialog_open(std::string_view args, Reply reply) {
  auto parsed = read_args<DialogOpenArgs>("dialog.open", args);
  if (!parsed) return reply(false, parsed.error().full());
  if (switches_.test_folder) {
    Result<std::string> picked = picked_paths_reply(std::span(&*switches_.test_folder, 1), parsed->multiple);
    if (!picked) return reply(false, picked.error().message());
    return reply(true, std::move(*picked));
  }
  GtkFileChooserAction action =
      parsed->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = parsed->title.value_or(parsed->directory ? "Select Folder" : "Open File");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), main_window(), action, "_Select", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), parsed->multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new PendingPick{std::move(reply), parsed->multiple};
  // The connection is the dialog's own: it ends with the dialog, which the handler releases.
  g_signal_connect(dialog, "response", G_CALLBACK(Impl::on_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Application::Impl::on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<PendingPick> pick(static_cast<PendingPick*>(data));
  GObjectPtr<GtkNativeDialog> owned(d);
  if (response != GTK_RESPONSE_ACCEPT) return pick->reply(true, "null");
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
  for (GSList* f = files; f; f = f->next) {
    paths.emplace_back(static_cast<char*>(f->data));
  }
  g_slist_free_full(files, g_free);
  Result<std::string> picked = picked_paths_reply(paths, pick->multiple);
  if (!picked) return pick->reply(false, picked.error().message());
  pick->reply(true, std::move(*picked));
}

void Application::updater_check(std::string_view, Reply reply) {
  if (updates_ == nullptr) return reply(false, "Command updater.check not found");
  updates_->check(std::move(reply));
}

void Application::updater_download_and_install(std::string_view, Reply reply) {
  if (updates_ == nullptr) return reply(false, "Command updater.download_and_install not found");
  updates_->download_and_install(std::move(reply));
}

void Application::updater_cancel(std::string_view, Reply reply) {
  if (updates_ == nullptr) return reply(false, "Command updater.cancel not found");
  updates_->cancel(std::move(reply));
}

// ----------------------------------------------------------------------------------------
// Window

gboolean Application::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->tray_shown) {
    // Hidden, the window could come back through nothing, and nothing could quit the app.
    if (self->app->ask_before_quitting(0)) {
      log::info("app_lib", "Window closed with unsaved editor edits: asking before quitting");
      return TRUE;
    }
    log::info("app_lib", "Window closed with no tray icon: quitting");
    self->app->end(0);
    return TRUE;
  }
  gtk_widget_hide(widget);
  log::info("app_lib", "Window hidden to tray");
  return TRUE;
}

gboolean Application::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // target="_blank" links to the web, mail or phone go to the user's own programs.
    if (opens_outside(uri)) {
      Status opened = open_address(uri, self->app->switches_.test_opened);
      if (!opened) log::warn(kLogTarget, "{}", opened.error().full());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The policy does not tell the main frame from a subframe; the editor's canvas and other
  // subframes start as about:blank or about:srcdoc. The main frame is held by on_load_changed.
  if (self->trusted(uri) || uri == "about:blank" || uri == "about:srcdoc") return FALSE;
  log::warn(kLogTarget, "Navigation to {} refused", uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The main frame never leaves the app: a load elsewhere is stopped before it commits, and one
// that commits at once (about:blank does) is replaced by the app's start page. The bridge
// refuses every call meanwhile, as it answers only the app's own origin.
void Application::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A page loaded anew holds no edits, whatever the one before it said.
  if (event == WEBKIT_LOAD_STARTED) self->set_unsaved(false);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  const char* current = webkit_web_view_get_uri(view);
  std::string uri = current ? current : "";
  if (self->trusted(uri)) return;
  log::warn(kLogTarget, "Navigation to {} refused", uri);
  if (event == WEBKIT_LOAD_STARTED) {
    webkit_web_view_stop_loading(view);
    return;
  }
  webkit_web_view_load_uri(view, self->app->start_uri().c_str());
}

// The edits went with the page's process: nothing is left to ask about.
void Application::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                  gpointer data) {
  auto* self = static_cast<Impl*>(data);
  log::warn(kLogTarget, "The window's web process ended ({})", termination_text(reason));
  self->set_unsaved(false);
  if (self->not_answering) self->resume_quit();
}

void Application::Impl::on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!webkit_web_view_get_is_web_process_responsive(view)) {
    log::warn("app_lib", "The window does not answer");
    return;
  }
  log::info("app_lib", "The window answers again");
  if (self->not_answering) self->resume_quit();
}

void Application::Impl::set_unsaved(bool unsaved) {
  if (unsaved == unsaved_edits) return;
  unsaved_edits = unsaved;
  if (unsaved_changed) unsaved_changed(unsaved);
}

void Application::Impl::ask_shell(int status) {
  pending_status = status;
  app->show_main_window();
  if (not_answering) {
    not_answering->present();
    return;
  }
  log::warn("app_lib", "The window does not answer: asking whether to wait for it");
  not_answering = std::make_unique<NotAnsweringDialog>(GTK_WINDOW(window), [this](bool quit) {
    not_answering.reset();
    if (!quit) {
      log::info("app_lib", "Waiting for the window to answer");
      return;
    }
    log::warn("app_lib", "Quitting without the window's answer: its unsaved edits are lost");
    app->end(pending_status);
  });
}

// The shell's question is moot once the page answers again, or has gone with its edits: the
// quit goes on as for an answering page.
void Application::Impl::resume_quit() {
  not_answering.reset();
  if (!app->ask_before_quitting(pending_status)) app->end(pending_status);
}

void Application::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kelvo");
  const std::string& version = self->app->context_.config.product.version;
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  self->signals.connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* Application::Impl::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void Application::Impl::on_view_close(WebKitWebView*, gpointer data) {
  // Only a WebDriver session asks to close the view; the app ends with it.
  static_cast<Impl*>(data)->app->end(0);
}

Status Application::create_main_window() {
  const WindowConfig& w = context_.config.window;
  KELVO_TRY_ASSIGN(std::filesystem::path data_dir, kelvo_client::config::Config::data_dir());
  std::string web_data = (data_dir / "webview").string();
  std::string web_cache = std::string(g_get_user_cache_dir()) + "/kelvo-client/webview";
  GObjectPtr<WebKitWebsiteDataManager> data_manager(
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                               web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr)));
  impl_->web_context.reset(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(), nullptr)));
  WebKitWebContext* ctx = impl_->web_context.get();
  webkit_web_context_register_uri_scheme(ctx, std::string(kScheme).c_str(), Impl::on_scheme_request, impl_.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (!file_schemes_.empty() && impl_->file_readers == nullptr) {
    GError* failure = nullptr;
    impl_->file_readers = g_thread_pool_new(Impl::serve_file_job, nullptr, kFileReaders, FALSE, &failure);
    if (impl_->file_readers == nullptr) {
      Error error(fmt::format("cannot start the file readers: {}", failure ? failure->message : "unknown error"));
      g_clear_error(&failure);
      return error;
    }
  }
  for (const auto& [scheme, server] : file_schemes_) {
    impl_->file_schemes.push_back(std::make_unique<Impl::FileScheme>(Impl::FileScheme{&server, impl_->file_readers}));
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), Impl::on_file_request, impl_->file_schemes.back().get(),
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (switches_.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    impl_->signals.connect(ctx, "automation-started", G_CALLBACK(Impl::on_automation_started), impl_.get());
  }

  // The handler exists only in the bridge's own script world, whose one script is the relay,
  // in the top frame: no page script, in any frame, can post to it.
  impl_->content.reset(webkit_user_content_manager_new());
  std::string world(kBridgeWorld);
  std::string handler(kHandlerName);
  impl_->signals.connect(impl_->content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                         G_CALLBACK(Impl::on_message), impl_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content.get(), handler.c_str(),
                                                                         world.c_str());
  std::string relay = relay_script(trust_.dev_origin.value_or(""));
  WebKitUserScript* script =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content.get(), script);
  webkit_user_script_unref(script);

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                             impl_->content.get(), "is-controlled-by-automation",
                                             switches_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl_->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Painted without composited layers: nothing shown needs them (the editor's canvas runs no
  // page script, so no WebGL), and the layer tree with its GL context costs the web process
  // about 140 MiB and a first start a shader compile.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  impl_->signals.connect(impl_->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
  impl_->signals.connect(impl_->view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_.get());
  impl_->signals.connect(impl_->view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated),
                         impl_.get());
  impl_->signals.connect(impl_->view, "notify::is-web-process-responsive", G_CALLBACK(Impl::on_responsive_changed),
                         impl_.get());
  if (switches_.automation) impl_->signals.connect(impl_->view, "close", G_CALLBACK(Impl::on_view_close), impl_.get());

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  GdkGeometry limits{};
  limits.min_width = w.min_width;
  limits.min_height = w.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_decorated(window, w.decorations);
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (const Asset* favicon = find_exact(*context_.assets, "/favicon.png")) {
    if (auto png = decode(*favicon)) {
      GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
      if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader.get()));
      }
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl_->view));
  impl_->signals.connect(window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());

  webkit_web_view_load_uri(impl_->view, start_uri().c_str());
  if (w.visible) {
    gtk_widget_show_all(impl_->window);
    if (w.focus) gtk_window_present(window);
  }
  return {};
}

std::string Application::start_uri() const {
  if (dev_server_) return dev_server_->start_uri;
  return fmt::format("{}://app/{}", kScheme, context_.config.window.url);
}

void Application::use_dev_server(DevServer server) {
  trust_.dev_origin = server.origin;
  dev_server_ = std::move(server);
}

void Application::show_main_window() {
  if (impl_->window == nullptr) return;
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void Application::tray_shown(bool shown) {
  impl_->tray_shown = shown;
  if (shown || impl_->window == nullptr || gtk_widget_get_visible(impl_->window)) return;
  log::info("app_lib", "Window shown again: no tray shows its icon");
  show_main_window();
}

void Application::on_unsaved_edits(std::function<void(bool unsaved)> changed) {
  impl_->unsaved_changed = std::move(changed);
}

void Application::quit(int status) {
  if (ask_before_quitting(status)) {
    log::info("app_lib", "Unsaved editor edits: asking before quitting");
    return;
  }
  end(status);
}

bool Application::ask_before_quitting(int status) {
  if (impl_->view == nullptr) return false;
  switch (quit_question(impl_->unsaved_edits, webkit_web_view_get_is_web_process_responsive(impl_->view))) {
    case QuitQuestion::None: return false;
    case QuitQuestion::Page:
      show_main_window();
      emit(std::string(kQuitRequestedEvent), "null");
      return true;
    case QuitQuestion::Shell:
      // A page that does not answer could never take the question, nor let the app end.
      impl_->ask_shell(status);
      return true;
  }
  return false;
}

void Application::end(int status) {
  impl_->exit_status = status;
  g_main_loop_quit(impl_->loop);
}

int Application::run() {
  g_main_loop_run(impl_->loop);
  return impl_->exit_status;
}

}  // namespace app_lib::shell
