// shell/gobject.h - an owner for one GObject reference, for members and values that outlive
// a scope (g_autoptr serves locals).
#pragma once

#include <glib-object.h>

#include <memory>

namespace app_lib::shell {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace app_lib::shell
