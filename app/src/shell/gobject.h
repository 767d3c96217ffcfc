// shell/gobject.h - owners for GLib references, so every unref sits in one place.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <string>

namespace app_lib::shell {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
// Holds one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Runs `fn` on the thread that owns the default main context (the GTK main thread); at
// once when called there.
void run_on_main(std::function<void()> fn);

}  // namespace app_lib::shell
