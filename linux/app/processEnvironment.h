#pragma once
// The environment of the application's own processes (this one and the web
// processes WebKit starts from it), apart from that of the programs it starts
// for the user (a browser, the tray, a program the page names).
#include <gio/gio.h>

namespace processEnvironment {

// Before GTK and WebKit start: switches off what the window's processes
// load but a small page never uses. A value the user set stands.
void lighten();

// A launch context, and an environment for g_spawn_*, without what
// lighten() set: a program started for the user runs as it would from the
// desktop. Free with g_object_unref and g_strfreev.
GAppLaunchContext *launchContext();
gchar **forChildren();

} // namespace processEnvironment
