#include "shell/session.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <string>
#include <utility>

#include "support/log.h"

namespace app_lib::shell {

namespace log = kelvo_client::support::log;

namespace {

constexpr std::string_view kSessionLogTarget = "app_lib";

struct SignalQuit {
  const char* name;
  std::function<void()>* quit;
};

gboolean on_signal(gpointer data) {
  auto* s = static_cast<SignalQuit*>(data);
  log::info(kSessionLogTarget, "Quit requested by {}", s->name);
  (*s->quit)();
  return G_SOURCE_CONTINUE;
}

}  // namespace

LogoutInhibitor::LogoutInhibitor(GtkApplication* application, GtkWindow* window)
    : application_(application), window_(window) {
  // The session manager tells the user logging out which window holds it up.
  if (application_ != nullptr && window_ != nullptr) gtk_window_set_application(window_, application_);
}

void LogoutInhibitor::set_unsaved(bool unsaved) {
  if (application_ == nullptr) return;
  if (unsaved && cookie_ == 0) {
    // The session manager is given the window's id, which exists once it is realized.
    if (window_ != nullptr) gtk_widget_realize(GTK_WIDGET(window_));
    cookie_ = gtk_application_inhibit(application_, window_, GTK_APPLICATION_INHIBIT_LOGOUT,
                                      std::string(kLogoutReason).c_str());
    if (cookie_ != 0) log::info(kSessionLogTarget, "Logout held while the editor holds unsaved edits");
  } else if (!unsaved && cookie_ != 0) {
    gtk_application_uninhibit(application_, cookie_);
    cookie_ = 0;
    log::info(kSessionLogTarget, "Logout no longer held");
  }
}

void quit_on_signals(std::function<void()> quit) {
  // Both live as long as the process: the sources are never removed.
  auto* shared = new std::function<void()>(std::move(quit));
  for (auto [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    g_unix_signal_add(signal, on_signal, new SignalQuit{name, shared});
  }
}

}  // namespace app_lib::shell
