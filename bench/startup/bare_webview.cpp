// The baselines of the start-up benchmark: a bare WebKitGTK window, the same size as Kelvo's,
// showing a blank page and nothing else. With BARE_WEBVIEW_PAGE=1 it loads that page as Kelvo
// loads its interface instead: an HTML page served from memory through a custom scheme, with
// a background colour of its own so that its first paint can be told from the view's white.
#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"margin:0;background:#3366cc\"></body></html>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* page = std::getenv("BARE_WEBVIEW_PAGE");
  const bool load_page = page != nullptr && std::strcmp(page, "1") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (load_page) {
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", serve_page, nullptr, nullptr);
  }
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), load_page ? "bare://page/index.html" : "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
