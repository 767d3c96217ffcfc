/* Fault injection for the window tests, loaded into the application with LD_PRELOAD: the first
   session bus that the tray indicator library asks for arrives late, after the library has seen
   the StatusNotifier watcher's name. That is the order a loaded machine now and then gives its
   two asynchronous start-up steps; here it comes every time. Other callers are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

#include <gio/gio.h>

enum { LATE_BY_MS = 1500 };

typedef struct {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
} Held;

static gboolean deliver(gpointer p) {
  Held* held = p;
  held->callback(held->source, held->result, held->data);
  g_object_unref(held->result);
  g_free(held);
  return G_SOURCE_REMOVE;
}

static void hold(GObject* source, GAsyncResult* result, gpointer p) {
  Held* held = p;
  held->source = source;
  held->result = g_object_ref(result);
  g_timeout_add(LATE_BY_MS, deliver, held);
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static gboolean delayed_once;
  if (real == NULL) real = (void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer))dlsym(RTLD_NEXT, "g_bus_get");
  Dl_info caller;
  if (!delayed_once && dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != NULL &&
      strstr(caller.dli_fname, "appindicator") != NULL) {
    delayed_once = TRUE;
    Held* held = g_new0(Held, 1);
    held->callback = callback;
    held->data = data;
    real(type, cancellable, hold, held);
    return;
  }
  real(type, cancellable, callback, data);
}
