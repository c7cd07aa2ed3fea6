// The baselines of the page-call and update benchmarks: the least a WebKitGTK program does to
// answer a page's calls through a script-message handler with reply. It gives the page the
// same `__SHELL__.invoke(cmd, args)` as the shell, so both run the same page.
//
//   bench_bare_handler direct URL      handler in the page's own world; the page posts the
//                                      JSON of {cmd, args} and parses the answer
//   bench_bare_handler isolated URL    handler in an isolated world, reached with a custom
//                                      event as the shell's bridge is; that world puts the
//                                      origin in front and hands the answer text back as it is
//   bench_bare_handler transport URL FILE
//                                      the update's bare transport: a chunk's base64 text is
//                                      posted as it is, decoded with GLib and appended to FILE
//
// Every other call is answered with the application's name.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kWorld = "bare-bridge";

constexpr const char* kDirect = R"JS(
(function () {
  var h = window.webkit.messageHandlers.bare;
  window.__SHELL__ = {
    invoke: function (cmd, args) {
      return h.postMessage(JSON.stringify({cmd: cmd, args: args})).then(JSON.parse);
    },
    listen: function () { return Promise.resolve(function () {}); }
  };
})();
)JS";

constexpr const char* kTransport = R"JS(
(function () {
  var h = window.webkit.messageHandlers.bare;
  window.__SHELL__ = {
    invoke: function (cmd, args) {
      var text = cmd === "vetmo_update_chunk" ? args.data : JSON.stringify({cmd: cmd, args: args});
      return h.postMessage(text).then(JSON.parse);
    },
    listen: function () { return Promise.resolve(function () {}); }
  };
})();
)JS";

constexpr const char* kIsolatedPage = R"JS(
(function () {
  var pending = new Map(), next = 1;
  document.addEventListener("__bare_reply", function (ev) {
    var a = ev.detail, sp = a.indexOf(" "), id = +a.slice(0, sp);
    var resolve = pending.get(id);
    pending.delete(id);
    resolve(JSON.parse(a.slice(sp + 1)));
  });
  window.__SHELL__ = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve) {
        var id = next++;
        pending.set(id, resolve);
        document.dispatchEvent(new CustomEvent("__bare_call",
            {detail: id + " " + JSON.stringify({cmd: cmd, args: args})}));
      });
    },
    listen: function () { return Promise.resolve(function () {}); }
  };
})();
)JS";

constexpr const char* kIsolatedWorld = R"JS(
(function () {
  var h = window.webkit.messageHandlers.bare;
  document.addEventListener("__bare_call", function (ev) {
    var text = ev.detail, id = text.slice(0, text.indexOf(" "));
    h.postMessage(self.origin + "\n" + text).then(function (a) {
      document.dispatchEvent(new CustomEvent("__bare_reply", {detail: id + " " + a}));
    });
  });
})();
)JS";

int g_file = -1;
unsigned long long g_received = 0;

void answer(WebKitScriptMessageReply* reply, JSCValue* from, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(from), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer) {
  char* text = jsc_value_to_string(value);
  answer(reply, value, "\"Vetmo-tesmira\"");
  g_free(text);
  return TRUE;
}

gboolean on_chunk(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer) {
  char* text = jsc_value_to_string(value);
  if (text[0] == '{') {
    g_received = 0;
    if (ftruncate(g_file, 0) != 0) std::perror("ftruncate");
    answer(reply, value, "\"begun\"");
  } else {
    gsize n = 0;
    guchar* bytes = g_base64_decode(text, &n);
    for (gsize done = 0; done < n;) {
      ssize_t w = write(g_file, bytes + done, n - done);
      if (w <= 0) break;
      done += gsize(w);
    }
    g_received += n;
    g_free(bytes);
    answer(reply, value, std::to_string(g_received));
  }
  g_free(text);
  return TRUE;
}

void add_script(WebKitUserContentManager* m, const char* src, const char* world) {
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m, s);
  webkit_user_script_unref(s);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s direct|isolated|transport URL [FILE]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  WebKitUserContentManager* m = webkit_user_content_manager_new();
  GCallback handler = G_CALLBACK(on_call);
  const char* world = nullptr;
  if (mode == "direct") {
    add_script(m, kDirect, nullptr);
  } else if (mode == "isolated") {
    world = kWorld;
    add_script(m, kIsolatedWorld, world);
    add_script(m, kIsolatedPage, nullptr);
  } else if (mode == "transport" && argc > 3) {
    g_file = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (g_file < 0) {
      std::perror(argv[3]);
      return 1;
    }
    add_script(m, kTransport, nullptr);
    handler = G_CALLBACK(on_chunk);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(m, "bare", world);
  g_signal_connect(m, "script-message-with-reply-received::bare", handler, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_maximize(GTK_WINDOW(window));
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(m);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
  gtk_widget_show_all(window);
  gtk_main();
  if (g_file >= 0) close(g_file);
  return 0;
}
