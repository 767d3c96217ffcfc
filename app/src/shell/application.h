// shell/application.h - the desktop layer: the window "main", its web view showing the
// embedded interface, the command bridge with its permission check, events to the page, the
// folder picker, the link opener and the automation switch.
//
//   Application app(std::move(context), TestSwitches::from_env(), commands);
//   KELVO_TRY(app.create_main_window());
//   KELVO_TRY(tray::create_tray(app, app.context().tray_icon_png));
//   int status = app.run();
//
// Threads: everything runs on the GTK main thread except emit() and the Reply callbacks,
// which any thread may call; they hop to the main thread with g_main_context_invoke.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/switches.h"
#include "support/error.h"
#include "tray/menu.h"

typedef struct _GtkWindow GtkWindow;

namespace app_lib::shell {

// ok=true: text is the result's JSON text; ok=false: the plain error text for the user.
using Reply = std::function<void(bool ok, std::string text)>;
// The program's own commands (the dispatcher); replies exactly once, on any thread.
using CommandHandler = std::function<void(std::string name, std::string args_json, Reply reply)>;
// A framework operation ("dialog.open"); called on the main thread, replies exactly once.
using Operation = std::function<void(std::string_view args_json, Reply reply)>;

class Application final : public tray::Host {
 public:
  Application(AppContext context, TestSwitches switches, CommandHandler commands);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // create_main_window() - builds the window of the configuration, makes a close request
  // hide it ("Window hidden to tray") and loads the page shell. GTK must be initialised.
  kelvo_client::support::Status create_main_window();

  // Serves a framework operation by its full name; it is still subject to the permission set.
  void add_operation(std::string name, Operation operation);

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
  void quit(int status) override;

 private:
  struct Impl;  // the GTK and WebKit objects and their signal handlers

  AppContext context_;
  TestSwitches switches_;
  CommandHandler commands_;
  std::map<std::string, Operation, std::less<>> operations_;
  std::unique_ptr<Impl> impl_;

  void add_builtin_operations();
  std::string start_uri() const;
  void handle_call(std::string_view text, std::string_view page_uri, Reply reply);
};

}  // namespace app_lib::shell
