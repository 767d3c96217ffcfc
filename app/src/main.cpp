// The executable: app_lib::run does the work; main only calls it.
#include <pthread.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "core/app_state.h"
#include "commands/project_files.h"
#include "runs/watch.h"
#include "shell/app_context.h"
#include "shell/application.h"
#include "shell/dev_server.h"
#include "shell/instance_name.h"
#include "shell/session.h"
#include "shell/single_instance.h"
#include "shell/switches.h"
#include "startup/startup.h"
#include "support/error.h"
#include "support/log.h"
#include "tray/menu.h"
#include "updater/operations.h"
#include "updater/updater.h"

namespace app_lib {

namespace log = kelvo_client::support::log;
using kelvo_client::support::Error;
using kelvo_client::support::Result;

namespace {

// The context is built on a thread of its own with an 8 MiB stack; start-up waits for it.
Result<shell::AppContext> build_context_on_thread() {
  struct Job {
    std::optional<Result<shell::AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(data)->result = shell::build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) startup::fatal("Failed to start the application context thread", kelvo_client::support::os_error(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

void run() {
  startup::start_logging();
  Result<shell::AppContext> context = build_context_on_thread();
  if (!context) startup::fatal("The generated application context failed during creation", context.error());

  if (!gtk_init_check(nullptr, nullptr)) {
    startup::fatal("Failed to run the application",
                   Error("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  // One running copy per settings folder and per data folder: a later launch sharing either
  // with it hands over to it before it reads the settings, the credentials or the index.
  shell::ResolvedFolders folders = shell::resolved_instance_folders();
  shell::SingleInstance instance = shell::SingleInstance::claim(
      shell::instance_name(context->config.product.identifier, folders.folders, folders.defaults));
  switch (instance.role()) {
    case shell::SingleInstance::Role::Primary: break;
    case shell::SingleInstance::Role::Activated:
      log::info(startup::kLogTarget, "Kelvo is already running: its window is brought to the front");
      startup::exit_process(0);
    case shell::SingleInstance::Role::Unreached:
      log::info(startup::kLogTarget,
                "Kelvo is already running, but with no session bus leading to it its window cannot be brought "
                "to the front");
      shell::SingleInstance::tell_unreached();
      startup::exit_process(0);
  }

  // The application state ("Failed to initialize app state", exit 101), dispatcher.
  startup::Core core = startup::build_core();
  dispatch::Dispatcher& dispatcher = *core.dispatcher;
  // The service address of the user's settings: the interface sends the access token to this
  // origin and no other. Trailing slashes go, as the client drops them before adding a route.
  std::string api_base = core.state->config.api_base_url;
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  shell::Application app(
      std::move(*context), shell::TestSwitches::from_env(),
      [&dispatcher](std::string name, std::string args, shell::Reply reply) {
        dispatcher.invoke(std::move(name), std::move(args), std::move(reply));
      },
      std::move(api_base));
  // Self-update: the settings are read once, before any install could replace the executable.
  auto update_settings =
      updater::settings_from_config(app.context().config.updater, app.context().config.product.version);
  if (!update_settings) startup::fatal("Failed to set up the application", update_settings.error());
  updater::Operations updates(
      updater::Updater(std::move(*update_settings)),
      [&app](std::string event, std::string payload) { app.emit(std::move(event), std::move(payload)); });
  app.set_updates(&updates);
  // The editor's canvas draws the page's images and media from the chosen folder, read-only.
  app.serve_files(std::string(commands::kProjectScheme), [state = core.state](const shell::FileRequest& request) {
    commands::ProjectFileAnswer a = commands::serve_project_file(*state, request.method, request.path, request.range);
    return shell::FileAnswer{
        a.status, std::string(a.reason),     std::move(a.content_type), std::move(a.file), a.offset,
        a.length, std::move(a.content_range)};
  });
  // A development session shows the interface from the Vite dev server (hot reload).
  auto dev_server = shell::dev_server_from_env();
  if (!dev_server) startup::fatal("Failed to set up the application", dev_server.error());
  if (*dev_server) app.use_dev_server(std::move(**dev_server));
  if (auto made = app.create_main_window(); !made) startup::fatal("Failed to run the application", made.error());
  instance.on_activate([&app] {
    log::info(startup::kLogTarget, "Window brought to the front for another launch");
    app.show_main_window();
  });
  // The session's end: a logout waits while the editor holds unsaved edits, and TERM and INT
  // quit as the tray's Quit does.
  shell::LogoutInhibitor logout(instance.application(), app.main_window());
  app.on_unsaved_edits([&logout](bool unsaved) { logout.set_unsaved(unsaved); });
  shell::quit_on_signals([&app] { app.quit(0); });

  // The set-up step: the tray (the close hook came with the window), then the launch-time
  // auto-start of watching on a thread of its own that nothing waits for.
  // Declared after `app`, so its menu's connections to `app` end first.
  auto tray = tray::create_tray(app, app.context().tray_icon_png);
  if (!tray) startup::fatal("Failed to set up the application", tray.error());
  std::thread([state = core.state] {
    log::info(startup::kLogTarget, "App setup: Attempting auto-start watch...");
    runs::auto_start_watch_with_fields(state);
  }).detach();
  startup::exit_process(app.run());
}

}  // namespace app_lib

int main() { app_lib::run(); }
