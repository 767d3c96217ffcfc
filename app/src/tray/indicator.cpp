// The indicator and its GTK menu: the only part of the tray that needs a display.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <string>

#include "shell/gobject.h"
#include "support/log.h"
#include "tray/menu.h"

namespace app_lib::tray {

namespace log = kelvo_client::support::log;
using kelvo_client::support::Error;
using kelvo_client::support::Result;
using kelvo_client::support::Status;

namespace {

struct ItemBinding {
  Host* host;
  std::string_view id;  // points into kMenu
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  handle_menu_event(*binding->host, binding->id);
}

void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

// The indicator names its icon by file name in a theme folder; ours is the embedded PNG
// written to the per-user runtime folder (overwritten at each start, gone at logout).
Status write_icon(std::string_view png, std::string& folder) {
  folder = std::string(g_get_user_runtime_dir()) + "/kelvo";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return Error(fmt::format("Failed to create tray icon folder {}", folder));
  }
  std::string file = folder + "/" + std::string(kTrayId) + ".png";
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), &error)) {
    return Error(fmt::format("Failed to write tray icon {}: {}", file, error->message));
  }
  return {};
}

}  // namespace

// Whether the desktop shows the icon: a StatusNotifier host's watcher took the indicator, or
// the indicator's own fallback icon (made when no watcher is there) sits in an XEmbed tray.
// The fallback icon is seen by deriving from the indicator, which makes and drops it
// through two class functions meant to be replaced.
//
// The indicator library (0.5.92) gets the session bus and watches the StatusNotifier
// watcher's name in two separate asynchronous steps. When the name's owner is reported before
// the bus has arrived, it makes its watcher proxy on no connection (GLib logs
// "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed") and never
// registers the icon while that watcher runs. The bus is got before the indicator is made, so
// the library's own get finds it made; the two steps can still finish in either order on a
// loaded machine. So a watchdog: while a watcher owns its name and the indicator has made no
// proxy for it within kSecondChanceAfter, the indicator is made again.
struct Tray::Parts {
  GtkWidget* menu = nullptr;       // a reference of our own; the indicator holds another
  GtkWidget* show_item = nullptr;  // in `menu`
  std::string icon_folder;
  shell::GObjectPtr<GDBusConnection> bus;  // null without a session bus
  shell::GObjectPtr<AppIndicator> indicator;
  Host* host = nullptr;
  bool watcher_took = false;
  bool icon_embedded = false;
  bool shown = false;
  guint watcher_watch = 0;                 // our own watch of the watcher's name
  guint second_chance = 0;                 // the timeout that checks on the indicator
  int indicators_remade = 0;               // bounded: a watcher that never takes any icon is left be
  shell::ScopedSignals signals;            // the items' connections to the host
  shell::ScopedSignals indicator_signals;  // the current indicator's

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    if (second_chance != 0) g_source_remove(second_chance);
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    signals.disconnect_all();
    indicator_signals.disconnect_all();
    // The indicator drops its fallback icon as it goes; nothing is told of it any more.
    if (indicator) g_object_set_data(G_OBJECT(indicator.get()), kPartsKey, nullptr);
    indicator.reset();
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }

  static constexpr const char* kPartsKey = "kelvo-tray-parts";
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr guint kSecondChanceAfter = 3;  // seconds
  static constexpr int kMaxRemade = 3;
  static inline AppIndicatorClass* parent_class = nullptr;

  // make_indicator() - the indicator with the id, icon, title, menu and status of the tray.
  Status make_indicator() {
    std::string id(kTrayId);
    indicator.reset(
        APP_INDICATOR(g_object_new(indicator_type(), "id", id.c_str(), "category", "ApplicationStatus", "icon-name",
                                   id.c_str(), "icon-theme-path", icon_folder.c_str(), nullptr)));
    AppIndicator* made = indicator.get();
    if (made == nullptr) return Error("Failed to create tray indicator");
    g_object_set_data(G_OBJECT(made), kPartsKey, this);
    indicator_signals.connect(made, "connection-changed", G_CALLBACK(on_connection_changed), this);
    app_indicator_set_title(made, std::string(kTooltip).c_str());
    app_indicator_set_menu(made, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(made, show_item);
    app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  // The old indicator is disposed at once, which takes its object and menu off the bus so the
  // new one can use the same paths. Our reference to it is kept, never dropped: the library's
  // failed start holds another anyway, and finalizing would dispose it a second time, which
  // frees its menu server twice. At most kMaxRemade such husks stay.
  void remake_indicator() {
    indicator_signals.disconnect_all();
    AppIndicator* old = indicator.release();
    g_object_set_data(G_OBJECT(old), kPartsKey, nullptr);
    g_object_run_dispose(G_OBJECT(old));
    ++indicators_remade;
    if (Status made = make_indicator(); !made) {
      log::warn(kLogTarget, "Tray icon not made again: {}", made.error().full());
    }
  }

  // Whether the indicator holds a proxy for a watcher that owns its name: its registration is
  // then made or under way, and the library itself falls back if the watcher refuses it.
  bool indicator_reached_watcher() const {
    gboolean connected = FALSE;
    if (indicator) g_object_get(indicator.get(), "connected", &connected, nullptr);
    return connected != FALSE;
  }

  static gboolean on_second_chance(gpointer data) {
    auto* self = static_cast<Parts*>(data);
    self->second_chance = 0;
    if (!self->indicator || self->shown || self->indicator_reached_watcher()) return G_SOURCE_REMOVE;
    if (self->indicators_remade >= kMaxRemade) return G_SOURCE_REMOVE;
    log::info(kLogTarget,
              "Tray icon not taken by the StatusNotifier watcher within {} s, though it runs: making the indicator "
              "again",
              kSecondChanceAfter);
    self->remake_indicator();
    self->second_chance = g_timeout_add_seconds(kSecondChanceAfter, on_second_chance, self);
    return G_SOURCE_REMOVE;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Parts*>(data);
    if (self->second_chance == 0) {
      self->second_chance = g_timeout_add_seconds(kSecondChanceAfter, on_second_chance, self);
    }
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Parts*>(data);
    // No watcher: the library shows its fallback icon by itself.
    if (self->second_chance != 0) g_source_remove(self->second_chance);
    self->second_chance = 0;
  }

  void update() {
    bool now = watcher_took || icon_embedded;
    if (now == shown) return;
    shown = now;
    if (now) {
      log::info(kLogTarget, "Tray icon shown by a tray host");
    } else {
      log::info(kLogTarget, "Tray icon not shown: no tray host");
    }
    host->tray_shown(now);
  }

  static Parts* of(AppIndicator* indicator) {
    return static_cast<Parts*>(g_object_get_data(G_OBJECT(indicator), kPartsKey));
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Parts*>(data);
    self->watcher_took = connected != FALSE;
    self->update();
  }

  static void on_embedded_changed(GObject* icon, GParamSpec*, gpointer data) {
    auto* self = static_cast<Parts*>(data);
    gboolean embedded = FALSE;
    g_object_get(icon, "embedded", &embedded, nullptr);
    self->icon_embedded = embedded != FALSE;
    self->update();
  }

  static GtkStatusIcon* fallback(AppIndicator* indicator) {
    GtkStatusIcon* icon = parent_class->fallback(indicator);
    if (Parts* self = of(indicator); self != nullptr && icon != nullptr) {
      self->signals.connect(icon, "notify::embedded", G_CALLBACK(on_embedded_changed), self);
      on_embedded_changed(G_OBJECT(icon), nullptr, self);
    }
    return icon;
  }

  static void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (Parts* self = of(indicator)) {
      g_signal_handlers_disconnect_by_data(icon, self);
      self->icon_embedded = false;
      self->update();
    }
    parent_class->unfallback(indicator, icon);
  }

  static void class_init(gpointer klass, gpointer) {
    parent_class = static_cast<AppIndicatorClass*>(g_type_class_peek_parent(klass));
    auto* own = static_cast<AppIndicatorClass*>(klass);
    own->fallback = fallback;
    own->unfallback = unfallback;
  }

  static GType indicator_type() {
    static const GType type =
        g_type_register_static_simple(APP_INDICATOR_TYPE, "KelvoTrayIndicator", sizeof(AppIndicatorClass), class_init,
                                      sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
  }
};

Tray::Tray() = default;
Tray::~Tray() = default;
Tray::Tray(Tray&&) noexcept = default;
Tray& Tray::operator=(Tray&&) noexcept = default;

Result<Tray> create_tray(Host& host, std::string_view icon_png) {
  // The picture is part of the executable: failing to decode it means a corrupt build,
  // which ends start-up as any set-up failure does. Decoding needs no display, so this
  // comes before any widget is made.
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool decoded = loader != nullptr && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon_png.data()),
                                                              icon_png.size(), nullptr);
  // A loader is closed whatever its writes did; it complains when freed unclosed.
  if (loader != nullptr && !gdk_pixbuf_loader_close(loader, nullptr)) decoded = false;
  if (!decoded) {
    log::error(kLogTarget, "Failed to load tray icon");
    return Error("Failed to load tray icon");
  }

  Tray tray;
  tray.parts_ = std::make_unique<Tray::Parts>();
  Tray::Parts& parts = *tray.parts_;
  parts.menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  GtkWidget* menu = parts.menu;
  GtkWidget* show_item = nullptr;
  for (const MenuEntry& entry : kMenu) {
    if (entry.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    parts.signals.connect(item, "activate", G_CALLBACK(on_item_activate), new ItemBinding{&host, entry.id},
                          free_binding);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (entry.id == "show") show_item = item;
  }
  gtk_widget_show_all(menu);

  if (Status written = write_icon(icon_png, parts.icon_folder); !written) return written.error();
  parts.show_item = show_item;
  parts.host = &host;

  // The session bus, got here and held: the library's own asynchronous get then finds it made.
  // Without a bus there is no watcher to look for; the indicator warns and falls back.
  parts.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (Status made = parts.make_indicator(); !made) return made.error();
  if (parts.bus) {
    parts.watcher_watch = g_bus_watch_name_on_connection(
        parts.bus.get(), Tray::Parts::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, Tray::Parts::on_watcher_appeared,
        Tray::Parts::on_watcher_vanished, &parts, nullptr);
  }
  log::info(kLogTarget, "System tray icon created successfully");
  return tray;
}

}  // namespace app_lib::tray
