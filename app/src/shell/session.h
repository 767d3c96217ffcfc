// shell/session.h - the desktop session's end while Kelvo runs: a logout held while the editor
// holds unsaved edits, and TERM and INT taken as a Quit.
//
//   LogoutInhibitor logout(instance.application(), app.main_window());
//   app.on_unsaved_edits([&logout](bool unsaved) { logout.set_unsaved(unsaved); });
//   quit_on_signals([&app] { app.quit(0); });
//
// Threads: the GTK main thread only.
#pragma once

#include <functional>
#include <string_view>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace app_lib::shell {

// Told to the session manager (it may show it to the user logging out).
inline constexpr std::string_view kLogoutReason = "Kelvo has unsaved changes in the visual editor";

// LogoutInhibitor - asks the session (the session manager, else the desktop portal, as GTK
// finds them on the session bus) to hold a logout while edits are unsaved, and lets go once none
// are. `application` is the registered application of this copy, which the window is set on;
// with none (no session bus) it does nothing.
class LogoutInhibitor {
 public:
  LogoutInhibitor(GtkApplication* application, GtkWindow* window);
  LogoutInhibitor(const LogoutInhibitor&) = delete;
  LogoutInhibitor& operator=(const LogoutInhibitor&) = delete;

  void set_unsaved(bool unsaved);

 private:
  GtkApplication* application_;
  GtkWindow* window_;
  unsigned cookie_ = 0;  // the session's, while it holds a logout for us
};

// quit_on_signals() - calls `quit` on the main loop for each TERM and INT signal (logged), never
// inside the signal handler. For the process's life.
void quit_on_signals(std::function<void()> quit);

}  // namespace app_lib::shell
