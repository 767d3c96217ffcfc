/* Fault injection for the window tests, loaded into the application with LD_PRELOAD: the first
   session bus that the tray indicator library asks for is held back until the library has seen
   the StatusNotifier watcher's name and tried to make its watcher proxy. That is the order a
   loaded machine now and then gives the library's two asynchronous start-up steps; here it
   comes every time. Other callers are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

#include <gio/gio.h>

/* Without a watcher the library never tries: the bus comes after this long anyway. */
enum { HELD_AT_MOST_MS = 10000 };

typedef struct {
  GAsyncReadyCallback callback;
  gpointer data;
  GAsyncResult* result; /* null until the real bus has come */
} Held;

static Held* held;           /* the library's first bus, while held back */
static gboolean proxy_tried; /* the library has tried to make its watcher proxy */

static gboolean from_indicator_library(void* address) {
  Dl_info caller;
  return dladdr(address, &caller) != 0 && caller.dli_fname != NULL && strstr(caller.dli_fname, "appindicator") != NULL;
}

static gboolean deliver(gpointer unused) {
  (void)unused;
  if (held == NULL || held->result == NULL) return G_SOURCE_REMOVE;
  Held* h = held;
  held = NULL;
  h->callback(NULL, h->result, h->data);
  g_object_unref(h->result);
  g_free(h);
  return G_SOURCE_REMOVE;
}

static void arrived(GObject* source, GAsyncResult* result, gpointer unused) {
  (void)source;
  (void)unused;
  held->result = g_object_ref(result);
  g_timeout_add(proxy_tried ? 0 : HELD_AT_MOST_MS, deliver, NULL);
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static gboolean held_once;
  if (real == NULL)
    real = (void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer))dlsym(RTLD_NEXT, "g_bus_get");
  if (!held_once && from_indicator_library(__builtin_return_address(0))) {
    held_once = TRUE;
    held = g_new0(Held, 1);
    held->callback = callback;
    held->data = data;
    real(type, cancellable, arrived, NULL);
    return;
  }
  real(type, cancellable, callback, data);
}

void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info, const gchar* name,
                      const gchar* path, const gchar* interface, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
  static void (*real)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*, const gchar*,
                      GCancellable*, GAsyncReadyCallback, gpointer);
  if (real == NULL) {
    real = (void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*, const gchar*,
                     GCancellable*, GAsyncReadyCallback, gpointer))dlsym(RTLD_NEXT, "g_dbus_proxy_new");
  }
  gboolean first_try = !proxy_tried && from_indicator_library(__builtin_return_address(0));
  real(connection, flags, info, name, path, interface, cancellable, callback, data);
  if (first_try) {
    proxy_tried = TRUE;
    if (held != NULL && held->result != NULL) g_idle_add(deliver, NULL);
  }
}
