// A stand-in for the desktop's file chooser portal on the session bus, so
// that a suite can drive the window's package dialog without a person: every
// OpenFile request is answered at once with the file named on the command
// line. The program asks the portal instead of drawing its own dialog when
// GTK_USE_PORTAL=1.
//   file_portal <file>
// Prints "ready" once it owns the portal's name, then serves until killed.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

struct Portal {
  std::string uri;
  int requests = 0;
};

// The request object the caller expects: /org/freedesktop/portal/desktop/
// request/<sender without ':' and with '.' as '_'>/<handle_token>.
std::string requestPath(const char* sender, GVariant* options) {
  std::string who = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : who) {
    if (c == '.') c = '_';
  }
  const char* token = nullptr;
  std::string fallback;
  if (!g_variant_lookup(options, "handle_token", "&s", &token)) {
    static int next = 0;
    fallback = "stand_in" + std::to_string(++next);
    token = fallback.c_str();
  }
  return std::string(kPortalPath) + "/request/" + who + "/" + token;
}

void onCall(GDBusConnection* connection, const char* sender, const char*, const char*,
            const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
            gpointer data) {
  auto* portal = static_cast<Portal*>(data);
  // GLib asks the portal for proxies too once GTK_USE_PORTAL is set: none.
  if (std::string(method) == "Lookup") {
    const char* direct[] = {"direct://", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
    return;
  }
  if (std::string(method) != "OpenFile") {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariant* options = g_variant_get_child_value(parameters, 2);
  const std::string handle = requestPath(sender, options);
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

  // The answer: response 0 (chosen) with the one file.
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  const char* uris[] = {portal->uri.c_str(), nullptr};
  g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
  g_dbus_connection_emit_signal(connection, sender, handle.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", 0u, &results), nullptr);
  ++portal->requests;
}

GVariant* onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GError**, gpointer) {
  return g_variant_new_uint32(3);
}

const GDBusInterfaceVTable kVTable = {onCall, onGetProperty, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file_portal <file>\n");
    return 2;
  }
  Portal portal;
  GFile* file = g_file_new_for_commandline_arg(argv[1]);
  char* uri = g_file_get_uri(file);
  portal.uri = uri;
  g_free(uri);
  g_object_unref(file);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "file_portal: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
  for (int i = 0; node != nullptr && node->interfaces[i] != nullptr; ++i) {
    if (g_dbus_connection_register_object(bus, kPortalPath, node->interfaces[i], &kVTable, &portal,
                                          nullptr, &error) == 0) {
      break;
    }
  }
  if (error != nullptr) {
    std::fprintf(stderr, "file_portal: %s\n", error->message);
    return 1;
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kPortalName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 reply = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  if (reply != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
    std::fprintf(stderr, "file_portal: could not own %s\n", kPortalName);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
