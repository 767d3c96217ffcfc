"""A session manager of the tests' own: takes org.gnome.SessionManager on the session bus and
prints each Inhibit ("inhibit <cookie> <app id> <window id> <flags> <reason as JSON>") and
Uninhibit ("uninhibit <cookie>") call it receives."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.gnome.SessionManager"


class SessionManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/gnome/SessionManager")
        self.next_cookie = 7
        self.held = set()

    @dbus.service.method(IFACE, in_signature="susu", out_signature="u")
    def Inhibit(self, app_id, toplevel_xid, reason, flags):
        cookie = self.next_cookie
        self.next_cookie += 1
        self.held.add(cookie)
        print(f"inhibit {cookie} {app_id} {int(toplevel_xid)} {int(flags)} {json.dumps(str(reason))}", flush=True)
        return dbus.UInt32(cookie)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def Uninhibit(self, cookie):
        self.held.discard(int(cookie))
        print(f"uninhibit {int(cookie)}", flush=True)

    @dbus.service.method(IFACE, in_signature="u", out_signature="b")
    def IsInhibited(self, flags):
        return bool(self.held)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus)  # noqa: F841 - held for the process's life
    SessionManager(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
