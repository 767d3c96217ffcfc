/*
 * Shows a modal warning and passes the user's choice to a callback at most once. The constructor
 * builds the dialog, takes its own reference, connects the response handler and shows the window.
 * The handler hides the dialog, empties the stored callback and only then calls it.
 */
#include "shell/quit_question.h"

#include <gtk/gtk.h>

#include <utility>

namespace app_lib::shell {

namespace {

// Positive ids, because GTK keeps the negative ones for its own responses, such as closing the
// window.
enum Response { kWait = 1, kQuitAnyway = 2 };

}  // namespace

NotAnsweringDialog::NotAnsweringDialog(GtkWindow* parent, std::function<void(bool quit)> answered)
    : answered_(std::move(answered)) {
  dialog_ = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "Kelvo's window is not responding");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog_),
      "The visual editor has unsaved changes, but the window does not answer, so they cannot be saved now. "
      "Wait for it, or quit and lose the changes.");
  gtk_window_set_title(GTK_WINDOW(dialog_), "Kelvo is not responding");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog_), "_Quit Anyway", kQuitAnyway, "_Wait", kWait, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), kWait);
  // Held, so the window's own end (destroy with parent) never leaves this a dangling pointer.
  g_object_ref_sink(dialog_);
  signals_.connect(dialog_, "response", G_CALLBACK(on_response), this);
  present();
}

NotAnsweringDialog::~NotAnsweringDialog() {
  // Disconnected first, so nothing emitted during the destruction can call back into this object.
  signals_.disconnect_all();
  gtk_widget_destroy(dialog_);
  g_object_unref(dialog_);
}

void NotAnsweringDialog::present() {
  gtk_widget_show_all(dialog_);
  gtk_window_present(GTK_WINDOW(dialog_));
}

void NotAnsweringDialog::on_response(GtkWidget* dialog, int response, gpointer data) {
  auto* self = static_cast<NotAnsweringDialog*>(data);
  gtk_widget_hide(dialog);
  // The owner may destroy this inside the call: nothing of it is touched afterwards.
  std::function<void(bool)> answered = std::move(self->answered_);
  self->answered_ = nullptr;
  // Closing the dialog arrives as a negative GTK response, so it compares unequal to kQuitAnyway
  // and counts as waiting.
  if (answered) answered(response == kQuitAnyway);
}

}  // namespace app_lib::shell
