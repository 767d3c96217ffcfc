// shell/gobject.h - owners for GObject references and signal connections, for members and
// values that outlive a scope (g_autoptr serves locals).
//
//   ScopedSignals signals;
//   signals.connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
//   // ~ScopedSignals disconnects it: no late emission reaches a destroyed `this`.
//
// Threads: a ScopedSignals is used and destroyed on the thread that emits its signals (the
// GTK main thread for every widget).
#pragma once

#include <glib-object.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace app_lib::shell {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// ScopedSignals - the connections one C++ object made to handlers that reach it; they end
// with it. Each instance is held by a weak reference, so an instance finalized first (its
// handlers then gone with it) is neither kept alive nor touched.
class ScopedSignals {
 public:
  ScopedSignals() = default;
  ~ScopedSignals() { disconnect_all(); }
  ScopedSignals(const ScopedSignals&) = delete;
  ScopedSignals& operator=(const ScopedSignals&) = delete;
  ScopedSignals(ScopedSignals&&) noexcept = default;
  ScopedSignals& operator=(ScopedSignals&& other) noexcept {
    if (this == &other) return *this;
    disconnect_all();
    connections_ = std::move(other.connections_);
    return *this;
  }

  // connect() - g_signal_connect_data() whose connection this owner ends; `destroy` frees
  // `data` when the connection ends, whichever side ends it. Returns the handler id.
  gulong connect(gpointer instance, const char* signal, GCallback handler, gpointer data,
                 GClosureNotify destroy = nullptr) {
    gulong id = g_signal_connect_data(instance, signal, handler, data, destroy, GConnectFlags{});
    if (id != 0) connections_.push_back(std::make_unique<Connection>(G_OBJECT(instance), id));
    return id;
  }

  void disconnect_all() { connections_.clear(); }

  std::size_t size() const { return connections_.size(); }

 private:
  struct Connection {
    GWeakRef instance;  // registered by address, so a Connection never moves
    gulong id;

    Connection(GObject* object, gulong handler) : id(handler) { g_weak_ref_init(&instance, object); }
    ~Connection() {
      if (GObject* object = static_cast<GObject*>(g_weak_ref_get(&instance))) {
        if (g_signal_handler_is_connected(object, id)) g_signal_handler_disconnect(object, id);
        g_object_unref(object);
      }
      g_weak_ref_clear(&instance);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
  };
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace app_lib::shell
