"""The application that glimmet's desktop test drives: one GTK 3 window with
a button whose presses count into a label, a text field, a password field
whose length (never its text) shows in a label, a button that removes
another, a label that tells whether the window is active, and a scrollable
list. It presents its own window, since no window
manager runs, and quits by itself after a minute should the test not end it.
"""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("glimmet-desktop-app")
GLib.set_application_name("Glimmet Desktop")

window = Gtk.Window(title="Glimmet Desktop")
window.set_default_size(360, 460)
window.move(20, 10)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
window.add(box)

presses = Gtk.Label(label="Presses: 0")
count = Gtk.Button(label="Count")
count.connect("clicked", lambda _: presses.set_text(f"Presses: {int(presses.get_text().split()[1]) + 1}"))

name = Gtk.Entry()
name.get_accessible().set_name("Name")
pin = Gtk.Entry()
pin.set_visibility(False)
pin.get_accessible().set_name("PIN")
pin_length = Gtk.Label(label="PIN length: 0")
pin.connect("changed", lambda e: pin_length.set_text(f"PIN length: {len(e.get_text())}"))

spare = Gtk.Button(label="Spare")
drop = Gtk.Button(label="Drop")
drop.connect("clicked", lambda _: spare.destroy() if spare.get_parent() else None)

rows = Gtk.ListBox()
for i in range(30):
    rows.add(Gtk.Label(label=f"Row {i}"))
scrolled = Gtk.ScrolledWindow()
scrolled.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.ALWAYS)
scrolled.set_size_request(320, 120)
scrolled.add(rows)

# Whether the window holds the focus, for the test to wait on before it
# sends input (the front check of an input action waits only half a second).
active = Gtk.Label(label="Active: no")
window.connect("notify::is-active", lambda w, _: active.set_text(f"Active: {'yes' if w.is_active() else 'no'}"))

for widget in (count, presses, name, pin, pin_length, drop, spare, active, scrolled):
    box.pack_start(widget, False, False, 0)

window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()
GLib.timeout_add_seconds(60, Gtk.main_quit)
Gtk.main()
