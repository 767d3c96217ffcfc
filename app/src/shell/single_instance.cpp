/*
 * Decides at start whether this process may run as the one copy for its two folders. The claim
 * first registers both application ids on the session bus. If another process owns one, it is
 * activated and the claim ends there. Otherwise both file locks are tried, and one held elsewhere
 * makes the role Unreached. The returned object owns the applications and lock descriptors, so it
 * must live as long as the claim should.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/error.h"
#include "support/log.h"

namespace app_lib::shell {

namespace log = kelvo_client::support::log;
using kelvo_client::support::os_error_text;
using kelvo_client::support::UniqueFd;

namespace {

constexpr std::string_view kInstanceLogTarget = "app_lib";

// Held means that another open descriptor has the lock; Unavailable means that the attempt itself
// failed, which says nothing about another copy.
enum class Lock { Taken, Held, Unavailable };

// The kernel's lock ends with the process however it ends, so no stale file can keep a later
// start out; the descriptor is never inherited, so no child outlives it holding the lock.
Lock take_lock(const std::string& name, UniqueFd& out) {
  std::string folder = std::string(g_get_user_runtime_dir()) + "/kelvo";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    log::warn(kInstanceLogTarget, "Cannot create {}: {}", folder, os_error_text(errno));
    return Lock::Unavailable;
  }
  std::string path = folder + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    log::warn(kInstanceLogTarget, "Cannot open {}: {}", path, os_error_text(errno));
    return Lock::Unavailable;
  }
  // LOCK_NB makes the call return at once instead of waiting for the other copy to end.
  // EWOULDBLOCK is the one failure that proves a holder; other errors count as Unavailable.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    if (err == EWOULDBLOCK) return Lock::Held;
    log::warn(kInstanceLogTarget, "Cannot lock {}: {}", path, os_error_text(err));
    return Lock::Unavailable;
  }
  // The descriptor leaves this function only when locked; on the earlier returns it is closed here
  // and `out` stays as it was.
  out = std::move(fd);
  return Lock::Taken;
}

void on_activate_signal(GApplication*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

}  // namespace

SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

SingleInstance SingleInstance::claim(const InstanceName& name) {
  SingleInstance instance;
  // Never run, so they parse no command line: the program reads none.
  instance.application_.reset(gtk_application_new(name.config.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  instance.data_application_.reset(g_application_new(name.data.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  // The settings folder first: where the two folders belong to two running copies, the launch
  // hands over to the one on its settings.
  bool bus = false;
  for (GApplication* application : {G_APPLICATION(instance.application_.get()), instance.data_application_.get()}) {
    const char* id = g_application_get_application_id(application);
    g_autoptr(GError) error = nullptr;
    // A failed registration is not final: the loop goes on to the other id, and the locks below
    // still decide.
    if (!g_application_register(application, nullptr, &error)) {
      log::warn(kInstanceLogTarget, "Cannot register {} on the session bus: {}", id, error->message);
      continue;
    }
    // Remote means that another process already owns this id, so activating it here sends the
    // request to that owner.
    if (g_application_get_is_remote(application)) {
      g_application_activate(application);
      // The request is sent from the bus's own thread: it must have left before this copy ends.
      if (GDBusConnection* connection = g_application_get_dbus_connection(application)) {
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      }
      // Returns before any lock is tried, so a launch that hands over never holds one, even
      // briefly.
      instance.role_ = Role::Activated;
      return instance;
    }
    // Only the settings folder's registration is recorded, because application() hands out that
    // object alone.
    if (application == G_APPLICATION(instance.application_.get())) {
      instance.registered_ = true;
      bus = g_application_get_dbus_connection(application) != nullptr;
    }
  }
  // Registration also succeeds without a session bus, so the missing connection is what reveals
  // that case.
  if (instance.registered_ && !bus) {
    log::warn(kInstanceLogTarget, "No session bus: another running copy is told by its lock file alone");
  }
  // Both locks are tried before either result is judged. With config Taken and data Held the role
  // is Unreached; with config Unavailable and data Taken it stays Primary.
  Lock config = take_lock(name.config.lock_file, instance.config_lock_);
  Lock data = take_lock(name.data.lock_file, instance.data_lock_);
  if (config == Lock::Held || data == Lock::Held) instance.role_ = Role::Unreached;
  return instance;
}

void SingleInstance::tell_unreached() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE,
                                             "Kelvo is already running");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "Kelvo already runs with these settings or this data folder, but its window cannot be brought to the "
      "front from here "
      "(it may run in another session). Use its window or tray icon, or quit it and start Kelvo again.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Kelvo is already running");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Runs its own nested main loop until the dialog is answered, so it needs no application loop to
  // be running.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void SingleInstance::on_activate(std::function<void()> show) {
  // Kept on the heap because both handlers get its address, which must stay the same when this
  // object is moved.
  show_ = std::make_unique<std::function<void()>>(std::move(show));
  signals_.connect(application_.get(), "activate", G_CALLBACK(on_activate_signal), show_.get());
  signals_.connect(data_application_.get(), "activate", G_CALLBACK(on_activate_signal), show_.get());
}

GtkApplication* SingleInstance::application() const {
  return role_ == Role::Primary && registered_ ? application_.get() : nullptr;
}

}  // namespace app_lib::shell
