// shell/single_instance.h - one running copy of the application per settings folder and per
// data folder.
//
//   SingleInstance instance = SingleInstance::claim(instance_name(id, folders, defaults));
//   if (instance.role() != SingleInstance::Role::Primary) { ... log it, exit 0 ... }
//   instance.on_activate([&app] { app.show_main_window(); });
//
// The session bus is the desktop's way: the first copy owns the application id there, and a
// later launch hands its activation (with the launcher's startup id, which lets the window
// take the focus) to it and ends. A lock file in the user's runtime folder keeps the rule
// where no bus is reachable, or where two launches see different buses: such a later launch
// cannot reach the first copy, so it only ends, after telling the user (tell_unreached()).
// Each folder has its own id and lock (instance_name.h), and a copy claims both: a launch that
// shares either folder with a running copy meets it, and only a copy on two other folders runs
// beside this one. Where the two folders belong to two running copies, the settings folder's
// copy is the one shown.
//
// claim() reads no settings and writes nothing but the lock file. GTK must be initialised.
// Threads: the GTK main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/gobject.h"
#include "shell/instance_name.h"
#include "support/files.h"

typedef struct _GApplication GApplication;
typedef struct _GtkApplication GtkApplication;

namespace app_lib::shell {

class SingleInstance {
 public:
  enum class Role {
    Primary,    // this is the one running copy
    Activated,  // another copy runs; it has been asked to show its window
    Unreached,  // another copy runs (it holds the lock), but no bus leads to it
  };

  // claim() - registers the settings folder's id on the session bus, then the data folder's,
  // then takes both folders' locks. Without a bus the lock alone decides (logged as a warning); a lock
  // that cannot be made at all (the folder is not writable) is logged and ignored, as before
  // any copy could tell.
  static SingleInstance claim(const InstanceName& name);

  // tell_unreached() - for Role::Unreached: a message dialog saying that Kelvo already runs on
  // these settings where this launch cannot reach it; returns once the user closes it.
  static void tell_unreached();

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  Role role() const { return role_; }

  // Calls `show` on the main thread whenever a later launch asks for the window; primary only.
  void on_activate(std::function<void()> show);

  // The registered application of the settings folder's id (the session manager knows the
  // copy by it); null unless primary and registered.
  GtkApplication* application() const;

 private:
  SingleInstance() = default;

  Role role_ = Role::Primary;
  GObjectPtr<GtkApplication> application_;     // the settings folder's id
  GObjectPtr<GApplication> data_application_;  // the data folder's id
  bool registered_ = false;
  // Held open (and locked) for the process's life.
  kelvo_client::support::UniqueFd config_lock_;
  kelvo_client::support::UniqueFd data_lock_;
  std::unique_ptr<std::function<void()>> show_;
  ScopedSignals signals_;  // declared last: ends before what its handler reaches
};

}  // namespace app_lib::shell
