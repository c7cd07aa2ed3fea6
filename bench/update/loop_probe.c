/* Loaded with LD_PRELOAD into the program under test: a 1 ms timer on the default main
 * context of its main thread notes every gap between two ticks above 4 ms, that is every
 * time the event loop was held up, as "WALL_US GAP_US" lines in $LOOP_PROBE_OUT. Only the
 * program named by $LOOP_PROBE_EXE runs it: launchers before it and the engine's processes
 * after it load the probe too, and do nothing. */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static FILE* out;
static gint64 last;

static gboolean tick(gpointer data) {
  (void)data;
  gint64 now = g_get_monotonic_time();
  if (last != 0 && now - last > 4000) {
    fprintf(out, "%lld %lld\n", (long long)g_get_real_time(), (long long)(now - last));
    fflush(out);
  }
  last = now;
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void start_probe(void) {
  const char* path = getenv("LOOP_PROBE_OUT");
  const char* exe = getenv("LOOP_PROBE_EXE");
  if (path == NULL || *path == '\0' || exe == NULL) return;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (strcmp(self, exe) != 0) return;
  out = fopen(path, "w");
  if (out == NULL) return;
  g_timeout_add_full(G_PRIORITY_HIGH, 1, tick, NULL, NULL);
}
