// WebKit's own ceiling for a custom scheme: a window whose scheme handler
// answers every request at once from memory, for comparison with the preview
// scheme. Reads every file under FOLDER into memory, then its page fetches the
// files named in LIST (one relative path a line) one after another, ROUNDS
// times, and the program prints {"ms": [...], "bytes": n} and ends.
// Usage: bare_scheme_window FOLDER LIST ROUNDS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> files;  // request path to bytes
std::string page;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void answer(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string* body = nullptr;
  const char* type = "application/octet-stream";
  if (path && std::string(path) == "/index.html") {
    body = &page;
    type = "text/html";
  } else if (auto it = files.find(path ? path : ""); it != files.end()) {
    body = &it->second;
  }
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes stay owned by the map: no copy per request.
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), type);
  g_object_unref(stream);
}

void done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare_scheme_window FOLDER LIST ROUNDS\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const fs::path folder = argv[1];
  std::vector<std::string> list;
  std::istringstream lines(read_file(argv[2]));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    list.push_back("/files/" + line);
    files["/files/" + line] = read_file(folder / line);
  }
  page = "<!doctype html><script>const list = " + nlohmann::json(list).dump() + ", rounds = " + argv[3] + R"(;
(async () => {
  const ms = [];
  let bytes = 0;
  for (let r = 0; r < rounds; r += 1) {
    const start = performance.now();
    bytes = 0;
    for (const path of list) bytes += (await (await fetch(path)).arrayBuffer()).byteLength;
    ms.push(performance.now() - start);
  }
  window.webkit.messageHandlers.done.postMessage(JSON.stringify({ ms, bytes }));
})();
</script>)";

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare-preview", answer, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "done");
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(done), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare-preview://localhost/index.html");
  gtk_main();
  return 0;
}
