// shell/application.h - the desktop layer: the window "main", its web view showing the
// embedded interface, the command bridge with its permission check, events to the page, the
// folder picker, the link opener and the automation switch.
//
//   Application app(std::move(context), TestSwitches::from_env(), commands, api_base);
//   app.set_updates(&updates);
//   KELVO_TRY(app.create_main_window());
//   KELVO_TRY(tray::create_tray(app, app.context().tray_icon_png));
//   int status = app.run();
//
// Threads: everything runs on the GTK main thread except emit() and the Reply callbacks,
// which any thread may call; they hop to the main thread with g_main_context_invoke.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/operation_table.h"
#include "shell/app_context.h"
#include "shell/dev_server.h"
#include "shell/permissions.h"
#include "shell/switches.h"
#include "support/error.h"
#include "support/files.h"
#include "tray/menu.h"

typedef struct _GtkWindow GtkWindow;

namespace app_lib::updater {
class Operations;
}

namespace app_lib::shell {

// Sent to the page when a quit waits for the user's answer about unsaved editor edits.
inline constexpr std::string_view kQuitRequestedEvent = "quit-requested";

// ok=true: text is the result's JSON text; ok=false: the plain error text for the user.
using Reply = dispatch::OperationReply;
// The program's own commands (the dispatcher); replies exactly once, on any thread.
using CommandHandler = std::function<void(std::string name, std::string args_json, Reply reply)>;

// One request of a read-only file scheme: the method, the address's percent-decoded path
// and the Range header (empty when none).
struct FileRequest {
  std::string method;
  std::string path;
  std::string range;
};
// What it answers: status, reason phrase, content type and, for a body, an open file of
// which `length` bytes from `offset` are sent as the page reads them; `content_range` is
// sent as the Content-Range header when not empty.
struct FileAnswer {
  int status = 0;
  std::string reason;
  std::string content_type;
  kelvo_client::support::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string content_range;
};
// Answers one request of a file scheme. Called on one of a few reader threads, never the
// main thread; a slow answer holds up other file requests, never the window.
using FileServer = std::function<FileAnswer(const FileRequest& request)>;

// The framework operations are those of dispatch::operation_table(), served by the members
// below; each is still subject to the permission set.
class Application final : public tray::Host, private dispatch::OperationHandlers {
 public:
  // `api_base_url`: the service address of the user's settings, answered by "app.api_base_url".
  Application(AppContext context, TestSwitches switches, CommandHandler commands, std::string api_base_url);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // create_main_window() - builds the window of the configuration, makes a close request
  // hide it ("Window hidden to tray") while a tray host shows the tray icon, and quit with
  // status 0 otherwise (asking first, as quit() does, while the editor holds unsaved edits),
  // and loads the page shell. GTK must be initialised.
  kelvo_client::support::Status create_main_window();

  // Serves the self-update operations through `updates`, which must outlive the main loop.
  // Until then they answer "Command {name} not found". Call before run().
  void set_updates(updater::Operations* updates) { updates_ = updates; }

  // Serves `scheme`://<any host>/<path> from `server`, read-only: the editor's canvas draws
  // the project folder's images, fonts and media through it. Call before create_main_window().
  // The answers forbid sniffing and never run as a document's script.
  void serve_files(std::string scheme, FileServer server);

  // Shows the interface from the development server instead of the embedded assets, and
  // serves the bridge to that server's top-frame page as to the app's own. Call before
  // create_main_window(); start-up calls it only with what dev_server_from_env() took.
  void use_dev_server(DevServer server);

  // Runs the main loop until quit(); returns the exit status given to quit().
  int run();

  const AppContext& context() const { return context_; }
  GtkWindow* main_window() const;

  // Sends a global event to the page; safe from any thread, dropped silently when the page
  // cannot take it.
  void emit(std::string event, std::string payload_json);

  // tray::Host
  void show_main_window() override;
  void emit_event(std::string_view event) override;
  // Ends the run with `status` at once, unless the page has said that the editor holds
  // unsaved edits: then the window is shown and focused and the page is sent
  // kQuitRequestedEvent, to ask the user and end the run itself ("app.quit") or not. The
  // page's word dies with it: a page that crashed or reloads asks nothing. A page that does
  // not answer is not sent the question: a dialog of the shell's own asks whether to wait for
  // it ("Wait": the run goes on) or to quit and lose the edits ("Quit Anyway"); if the page
  // answers again meanwhile, the dialog goes and the page is asked as above.
  void quit(int status) override;
  // Calls `changed` with the page's word each time it changes whether the editor holds unsaved
  // edits (false again when the page goes). Call before run().
  void on_unsaved_edits(std::function<void(bool unsaved)> changed);

  // With a tray host showing the icon, a close hides the window; without one a close quits
  // (status 0), and a hidden window comes back when the icon goes.
  void tray_shown(bool shown) override;

 private:
  struct Impl;  // the GTK and WebKit objects, their signal handlers and connections

  AppContext context_;
  TestSwitches switches_;
  CommandHandler commands_;
  std::string api_base_url_;
  updater::Operations* updates_ = nullptr;
  std::optional<DevServer> dev_server_;
  Trust trust_;
  std::map<std::string, FileServer, std::less<>> file_schemes_;
  std::unique_ptr<Impl> impl_;

  // dispatch::OperationHandlers, on the main thread.
  void app_name(std::string_view args_json, Reply reply) override;
  void app_version(std::string_view args_json, Reply reply) override;
  void app_identifier(std::string_view args_json, Reply reply) override;
  void app_api_base_url(std::string_view args_json, Reply reply) override;
  void app_set_unsaved_edits(std::string_view args_json, Reply reply) override;
  void app_quit(std::string_view args_json, Reply reply) override;
  void event_listen(std::string_view args_json, Reply reply) override;
  void event_unlisten(std::string_view args_json, Reply reply) override;
  void event_emit(std::string_view args_json, Reply reply) override;
  void path_home_dir(std::string_view args_json, Reply reply) override;
  void dialog_open(std::string_view args_json, Reply reply) override;
  void opener_open_url(std::string_view args_json, Reply reply) override;
  void updater_check(std::string_view args_json, Reply reply) override;
  void updater_download_and_install(std::string_view args_json, Reply reply) override;
  void updater_cancel(std::string_view args_json, Reply reply) override;

  std::string start_uri() const;
  // Whether a quit with `status` must wait for a question; shows the window and asks when so.
  bool ask_before_quitting(int status);
  void end(int status);
  void handle_call(std::string_view text, std::string_view page_uri, Reply reply);
};

}  // namespace app_lib::shell
