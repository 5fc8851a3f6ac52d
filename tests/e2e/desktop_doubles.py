#!/usr/bin/python3
"""Stand-ins for a desktop session's services on the session bus, for the end-to-end tests.

  desktop_doubles.py serve NOTIFY_LOG WATCHER_LOG
      Owns org.freedesktop.Notifications and org.kde.StatusNotifierWatcher (with a host), logs
      every Notify call and every item registration as one JSON line each, and prints "ready"
      once both names are owned. The test invokes an action of a notification with
        gdbus call --session --dest org.freedesktop.Notifications \
          --object-path /org/freedesktop/Notifications --method org.zuvo.test.Desktop.InvokeAction ID KEY
      which emits ActionInvoked(ID, KEY) and NotificationClosed(ID, 2) as a user's click would.

  desktop_doubles.py portal PORTAL_LOG
      Owns org.freedesktop.portal.Desktop with the FileChooser interface, logs every OpenFile call
      (title, options, parent window, request path) as one JSON line, and prints "ready" once the
      name is owned. The request is answered as a user would, with
        gdbus call --session --dest org.freedesktop.portal.Desktop \
          --object-path /org/freedesktop/portal/desktop --method org.zuvo.test.Portal.Answer RESPONSE URIS
      which emits Response(RESPONSE, {"uris": URIS}) on the open request, or, when none is open,
      on the next one before its OpenFile returns (only a caller that listens first gets it).

  desktop_doubles.py logind LOGIND_LOG
      Owns org.freedesktop.login1 on the system bus with the Manager's Inhibit: each call is logged
      as one JSON line (what, who, why, mode, n: its number from 1) and handed one end of a pipe;
      once the caller closes its end, {"released": n} is logged. Prints "ready" once the name is
      owned. The test has logind announce a sleep or a wake with
        gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
          --method org.zuvo.test.Logind.PrepareForSleep true|false
      which emits org.freedesktop.login1.Manager.PrepareForSleep(START).

  desktop_doubles.py find NOTIFY_LOG [--summary TEXT] [--action KEY[=LABEL]]... [--after N]
      Prints the id of the last logged Notify call (of those after the first N lines) with that
      summary and every such action (a key, or a key with that label); exits 1 when there is none.
"""
import json
import time
import sys

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s" name="name"/><arg direction="out" type="s" name="vendor"/>
      <arg direction="out" type="s" name="version"/><arg direction="out" type="s" name="spec_version"/>
    </method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/><arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/><arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/><arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/><arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u" name="id"/></method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
  <interface name="org.zuvo.test.Desktop">
    <method name="InvokeAction"><arg direction="in" type="u" name="id"/><arg direction="in" type="s" name="key"/></method>
  </interface>
</node>
"""

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s" name="service"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s" name="service"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg direction="in" type="s" name="parent_window"/><arg direction="in" type="s" name="title"/>
      <arg direction="in" type="a{sv}" name="options"/><arg direction="out" type="o" name="handle"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.zuvo.test.Portal">
    <method name="Answer"><arg direction="in" type="u" name="response"/><arg direction="in" type="as" name="uris"/></method>
  </interface>
</node>
"""

LOGIND_XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg direction="in" type="s" name="what"/><arg direction="in" type="s" name="who"/>
      <arg direction="in" type="s" name="why"/><arg direction="in" type="s" name="mode"/>
      <arg direction="out" type="h" name="pipe_fd"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b" name="start"/></signal>
  </interface>
  <interface name="org.zuvo.test.Logind">
    <method name="PrepareForSleep"><arg direction="in" type="b" name="start"/></method>
  </interface>
</node>
"""

NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
LOGIND_PATH = "/org/freedesktop/login1"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
WATCHER_PATH = "/StatusNotifierWatcher"


def log_line(path, record):
    record.setdefault("t", time.time())
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def own_and_run(bus, names):
    """Owns the names on the bus, says ready once it has them all, and serves until one is lost."""
    from gi.repository import Gio, GLib

    loop = GLib.MainLoop()
    owned = set()

    def acquired(connection, name):
        owned.add(name)
        if len(owned) == len(names):
            print("ready", flush=True)

    def lost(connection, name):
        print(f"lost the name {name}", file=sys.stderr, flush=True)
        loop.quit()

    for name in names:
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    loop.run()
    return 1


def serve(notify_log, watcher_log):
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
    watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    state = {"next_id": 0, "items": []}

    def emit(path, interface, signal, signature, values):
        bus.emit_signal(None, path, interface, signal, GLib.Variant(signature, values) if signature else None)

    def on_notifications(connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body", "body-markup"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("zuvo-test-notifications", "zuvo", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, icon, summary, body, actions, hints, timeout = args
            if replaces_id:
                nid = replaces_id
            else:
                state["next_id"] += 1
                nid = state["next_id"]
            log_line(notify_log, {"id": nid, "app_name": app_name, "replaces_id": replaces_id, "summary": summary,
                                  "body": body, "actions": actions, "sender": sender})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
            emit(NOTIFICATIONS_PATH, "org.freedesktop.Notifications", "NotificationClosed", "(uu)", (args[0], 3))
        elif method == "InvokeAction":
            nid, key = args
            invocation.return_value(None)
            emit(NOTIFICATIONS_PATH, "org.freedesktop.Notifications", "ActionInvoked", "(us)", (nid, key))
            emit(NOTIFICATIONS_PATH, "org.freedesktop.Notifications", "NotificationClosed", "(uu)", (nid, 2))

    def on_watcher(connection, sender, path, interface, method, params, invocation):
        (service,) = params.unpack()
        if method == "RegisterStatusNotifierItem":
            # An item names its bus name, or an object path on the caller's connection.
            item = sender + service if service.startswith("/") else service
            if item not in state["items"]:
                state["items"].append(item)
            log_line(watcher_log, {"method": method, "service": service, "sender": sender})
            invocation.return_value(None)
            emit(WATCHER_PATH, "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered", "(s)", (item,))
        elif method == "RegisterStatusNotifierHost":
            log_line(watcher_log, {"method": method, "service": service, "sender": sender})
            invocation.return_value(None)
            emit(WATCHER_PATH, "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered", None, None)

    def watcher_property(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", state["items"])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    for interface in notifications.interfaces:
        bus.register_object(NOTIFICATIONS_PATH, interface, on_notifications, None, None)
    bus.register_object(WATCHER_PATH, watcher.interfaces[0], on_watcher, watcher_property, None)

    return own_and_run(bus, ("org.freedesktop.Notifications", "org.kde.StatusNotifierWatcher"))


def portal(portal_log):
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML)
    state = {"open": None, "next": None, "count": 0}

    def respond(handle, answer):
        response, uris = answer
        bus.emit_signal(None, handle, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (response, {"uris": GLib.Variant("as", uris)})))
        return False

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "OpenFile":
            parent_window, title, options = params.unpack()
            state["count"] += 1
            token = options.get("handle_token") or f"t{state['count']}"
            handle = f"/org/freedesktop/portal/desktop/request/{sender[1:].replace('.', '_')}/{token}"
            log_line(portal_log, {"method": method, "parent_window": parent_window, "title": title,
                                  "options": options, "handle": handle, "sender": sender})
            # An answer ready at once comes before the reply, as the portal's documentation warns it may.
            if state["next"] is not None:
                respond(handle, state["next"])
                state["next"] = None
            else:
                state["open"] = handle
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        elif method == "Answer":
            answer = params.unpack()
            invocation.return_value(None)
            if state["open"] is not None:
                respond(state["open"], answer)
                state["open"] = None
            else:
                state["next"] = answer

    def get_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 3) if name == "version" else None

    for interface in node.interfaces:
        bus.register_object(PORTAL_PATH, interface, on_call, get_property, None)
    return own_and_run(bus, ("org.freedesktop.portal.Desktop",))


def logind(logind_log):
    import os
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    node = Gio.DBusNodeInfo.new_for_xml(LOGIND_XML)
    state = {"count": 0}

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Inhibit":
            what, who, why, mode = params.unpack()
            state["count"] += 1
            n = state["count"]
            read_end, write_end = os.pipe()
            fds = Gio.UnixFDList.new()
            fds.append(write_end)  # a copy goes to the caller
            os.close(write_end)
            log_line(logind_log, {"method": method, "what": what, "who": who, "why": why, "mode": mode, "n": n,
                                  "sender": sender})

            def released(fd, condition):
                log_line(logind_log, {"released": n})
                os.close(fd)
                return False

            GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.HUP | GLib.IOCondition.IN, released)
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
        elif method == "PrepareForSleep" and interface == "org.zuvo.test.Logind":
            (start,) = params.unpack()
            invocation.return_value(None)
            log_line(logind_log, {"signal": "PrepareForSleep", "start": start})
            bus.emit_signal(None, LOGIND_PATH, "org.freedesktop.login1.Manager", "PrepareForSleep",
                            GLib.Variant("(b)", (start,)))

    for interface in node.interfaces:
        bus.register_object(LOGIND_PATH, interface, on_call, None, None)
    return own_and_run(bus, ("org.freedesktop.login1",))


def find(notify_log, options):
    summary = None
    actions = []
    after = 0
    while options:
        opt, value = options[0], options[1]
        options = options[2:]
        if opt == "--summary":
            summary = value
        elif opt == "--action":
            actions.append(value)
        elif opt == "--after":
            after = int(value)
        else:
            raise SystemExit(f"unknown option {opt}")
    found = None
    try:
        with open(notify_log, encoding="utf-8") as f:
            lines = f.read().splitlines()[after:]
    except FileNotFoundError:
        lines = []
    for line in lines:
        n = json.loads(line)
        offered = set()
        for key, label in zip(n["actions"][0::2], n["actions"][1::2]):
            offered |= {key, f"{key}={label}"}
        if (summary is None or n["summary"] == summary) and all(a in offered for a in actions):
            found = n["id"]
    if found is None:
        return 1
    print(found)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        sys.exit(serve(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "logind":
        sys.exit(logind(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "portal":
        sys.exit(portal(sys.argv[2]))
    if len(sys.argv) >= 3 and sys.argv[1] == "find":
        sys.exit(find(sys.argv[2], sys.argv[3:]))
    sys.exit(__doc__)
