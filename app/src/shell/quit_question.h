// shell/quit_question.h - who is asked before a quit while the editor may hold unsaved edits,
// and the shell's own question for a window that does not answer.
//
//   switch (quit_question(unsaved, webkit_web_view_get_is_web_process_responsive(view))) { ... }
//   auto dialog = std::make_unique<NotAnsweringDialog>(window, [](bool quit) { ... });
//
// Threads: the GTK main thread only.
#pragma once

#include <functional>

#include "shell/gobject.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace app_lib::shell {

enum class QuitQuestion {
  None,   // nothing unsaved: quit at once
  Page,   // the page asks the user (it saves or drops the edits, then quits or not)
  Shell,  // the page does not answer: the shell asks whether to wait for it
};

// The page's word on unsaved edits, and whether its process answers now. A page that crashed or
// reloaded has said nothing (its word died with it).
constexpr QuitQuestion quit_question(bool unsaved_edits, bool page_answers) {
  if (!unsaved_edits) return QuitQuestion::None;
  return page_answers ? QuitQuestion::Page : QuitQuestion::Shell;
}

// NotAnsweringDialog - a modal message over `parent` saying that the window does not answer
// while it holds unsaved edits, with "Wait" (the default; also a close of the dialog) and "Quit
// Anyway". `answered` gets true for Quit Anyway, false for Wait, once; the dialog is gone from
// the screen by then, and the owner may destroy this inside `answered`. Destroying it earlier
// takes the dialog away unanswered.
class NotAnsweringDialog {
 public:
  NotAnsweringDialog(GtkWindow* parent, std::function<void(bool quit)> answered);
  ~NotAnsweringDialog();
  NotAnsweringDialog(const NotAnsweringDialog&) = delete;
  NotAnsweringDialog& operator=(const NotAnsweringDialog&) = delete;

  // Brings the dialog to the front again.
  void present();

 private:
  static void on_response(GtkWidget* dialog, int response, gpointer data);

  GtkWidget* dialog_;
  std::function<void(bool)> answered_;
  ScopedSignals signals_;  // declared last: ends before what its handler reaches
};

}  // namespace app_lib::shell
