#!/usr/bin/python3
"""A Secret Service stand-in on the session bus, for the store's tests.

  fake_secret_service.py READY_FILE hang
      owns org.freedesktop.secrets and never reads a message: every call stays unanswered.
  fake_secret_service.py READY_FILE prompt SECONDS SECRET
      holds one locked item whose secret is SECRET. Reading it needs an unlock prompt, which
      the "user" answers SECONDS after it is shown; every call is answered at once.

READY_FILE is created once the name is owned.
"""
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
ITEM_PATH = SERVICE_PATH + "/collection/login/1"
PROMPT_PATH = SERVICE_PATH + "/prompt/u1"
SESSION_PATH = SERVICE_PATH + "/session/s1"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
PROMPT_IFACE = "org.freedesktop.Secret.Prompt"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class Service(dbus.service.Object):
    def __init__(self, bus, secret):
        super().__init__(bus, SERVICE_PATH)
        self.secret = secret
        self.unlocked = False

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Collections": dbus.Array([], signature="o")}

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        if algorithm != "plain":
            raise NotSupported("only plain")
        return dbus.String("", variant_level=1), dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        items = dbus.Array([dbus.ObjectPath(ITEM_PATH)], signature="o")
        none = dbus.Array([], signature="o")
        return (items, none) if self.unlocked else (none, items)

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        if self.unlocked:
            return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        if not self.unlocked:
            return {}
        value = dbus.ByteArray(self.secret.encode("utf-8"))
        return {dbus.ObjectPath(ITEM_PATH): (dbus.ObjectPath(SESSION_PATH), dbus.ByteArray(b""),
                                             value, "text/plain")}


class Prompt(dbus.service.Object):
    def __init__(self, bus, service, seconds):
        super().__init__(bus, PROMPT_PATH)
        self.service = service
        self.seconds = seconds

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary({}, signature="sv")

    @dbus.service.method(PROMPT_IFACE, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        GLib.timeout_add(int(self.seconds * 1000), self.answer)

    def answer(self):
        self.service.unlocked = True
        self.Completed(False, dbus.Array([dbus.ObjectPath(ITEM_PATH)], signature="o",
                                         variant_level=1))
        return False

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


def main():
    ready_file, mode = sys.argv[1], sys.argv[2]
    if mode == "hang":
        bus = dbus.SessionBus()
        bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        open(ready_file, "w").close()
        while True:  # nothing reads the connection, so nothing is ever answered
            time.sleep(3600)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus, sys.argv[4])
    Prompt(bus, service, float(sys.argv[3]))
    bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    open(ready_file, "w").close()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
