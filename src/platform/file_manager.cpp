/*
 * Reveals a path by first asking the session bus whether anything owns the FileManager1 name and,
 * if so, sending it ShowItems with the file's URI. When there is no bus, no owner or no URI, it
 * falls back to xdg-open on the parent folder, started detached.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include <filesystem>

#include "platform/child_process.h"

namespace yelt {
namespace {

bool file_manager_present(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.FileManager1"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  // A failed call, such as no bus daemon or the 1000 ms time-out passing, counts as no file
  // manager.
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool show_items_over_dbus(const std::string& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool sent = false;
  if (file_manager_present(bus)) {
    // ShowItems takes file URIs; a path that cannot form one falls through to xdg-open.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
      const gchar* uris[] = {uri, nullptr};
      // Fire and forget: the file manager may take its time to come up.
      g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      // The asynchronous call is only queued; flushing writes it out before the connection
      // reference is dropped.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_free(uri);
      sent = true;
    }
  }
  g_object_unref(bus);
  return sent;
}

}  // namespace

Status reveal_in_file_manager(const std::string& path) {
  // Made absolute first because parent_path needs a full path: "a.txt" alone has an empty parent,
  // while /home/u/a.txt gives /home/u.
  const std::string absolute = std::filesystem::absolute(path).string();
  if (show_items_over_dbus(absolute)) return {};
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {std::filesystem::path(absolute).parent_path().string()};
  options.stdout_mode = ChildOutput::kInherit;
  options.stderr_mode = ChildOutput::kInherit;
  return spawn_detached(options);
}

}  // namespace yelt
