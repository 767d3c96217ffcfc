"""An XEmbed system tray of the tests' own, as older panels have: owns the tray selection of
screen 0, announces itself, and embeds each icon that asks to dock, printing "docked <window id>".
Icons are kept in the save-set, so they go back to the root window when this process ends,
as they do when a real panel quits."""
import sys

from Xlib import X, display, error
from Xlib.protocol import event

SYSTEM_TRAY_REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0


def main():
    dpy = display.Display()
    # An icon's window may go at any moment; requests on it then fail, and that is no fault here.
    dpy.set_error_handler(lambda err, request: None)
    root = dpy.screen().root
    selection = dpy.intern_atom("_NET_SYSTEM_TRAY_S0")
    opcode = dpy.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    xembed = dpy.intern_atom("_XEMBED")
    tray = root.create_window(0, 0, 64, 64, 0, dpy.screen().root_depth, event_mask=X.StructureNotifyMask)
    tray.map()
    tray.set_selection_owner(selection, X.CurrentTime)
    assert dpy.get_selection_owner(selection) == tray, "the tray selection is taken"
    announce = event.ClientMessage(window=root, client_type=dpy.intern_atom("MANAGER"),
                                   data=(32, [X.CurrentTime, selection, tray.id, 0, 0]))
    root.send_event(announce, event_mask=X.StructureNotifyMask)
    dpy.flush()
    print("ready", flush=True)
    while True:
        ev = dpy.next_event()
        if ev.type != X.ClientMessage or ev.client_type != opcode:
            continue
        _, data = ev.data
        if data[1] != SYSTEM_TRAY_REQUEST_DOCK:
            continue
        icon = dpy.create_resource_object("window", data[2])
        try:
            icon.get_attributes()
        except error.BadWindow:
            continue  # gone before it could be docked: the icon asks again from its next window
        icon.change_save_set(X.SetModeInsert)
        icon.reparent(tray, 0, 0)
        icon.map()
        notify = event.ClientMessage(window=icon, client_type=xembed,
                                     data=(32, [X.CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, tray.id, 0]))
        icon.send_event(notify, event_mask=X.NoEventMask)
        dpy.flush()
        print(f"docked {icon.id}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
