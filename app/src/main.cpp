// The executable: app_lib::run does the work; main only calls it.
#include <pthread.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "shell/app_context.h"
#include "shell/application.h"
#include "shell/switches.h"
#include "support/error.h"
#include "support/log.h"
#include "tray/menu.h"

namespace app_lib {

namespace log = kelvo_client::support::log;
using kelvo_client::support::Error;
using kelvo_client::support::Result;

namespace {

// Ends the process now: the log is flushed line by line already, running commands and
// watch runs end with the process, and nothing is saved at exit.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fatal(std::string_view what, const Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.full().c_str());
  end_process(101);
}

// The context is built on a thread of its own with a large stack, as the generated tables
// may be deep to parse; start-up waits for it.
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
  if (rc != 0) fatal("Failed to start the application context thread", kelvo_client::support::os_error(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

void run() {
  log::init_from_env();

  Result<shell::AppContext> context = build_context_on_thread();
  if (!context) {
    std::fprintf(stderr, "The generated application context failed during creation: %s\n",
                 context.error().full().c_str());
    end_process(101);
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("Failed to run the application", Error("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  shell::Application app(std::move(*context), shell::TestSwitches::from_env(), nullptr);
  if (auto made = app.create_main_window(); !made) fatal("Failed to run the application", made.error());

  // The set-up step: the tray, then the close hook (installed with the window).
  if (auto tray = tray::create_tray(app, app.context().tray_icon_png); !tray) {
    fatal("Failed to set up the application", tray.error());
  }
  end_process(app.run());
}

}  // namespace app_lib

int main() { app_lib::run(); }
