/* A measurement aid for the soak, preloaded into the agent when the runner is
 * given --allocator-figures: a thread that appends tcmalloc's own figures to
 * a file every few seconds, one JSON line each, so that a growing "heap in
 * use" can be split into the thread caches, the central free lists, the
 * transfer cache and the page heap. Every tenth line is followed by the
 * allocator's full statistics text (per size class) in a second file.
 *
 *   cc -shared -fPIC -O2 -o allocator_figures.so allocator_figures.c -ldl -lpthread
 *   SOAK_ALLOC_FIGURES=/run/figures.jsonl SOAK_ALLOC_FIGURES_SEC=5 LD_PRELOAD=./allocator_figures.so agent
 * ...
 *
 * Without tcmalloc in the process, or without SOAK_ALLOC_FIGURES, it does
 * nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef int (*get_property_fn)(const char*, size_t*);
typedef void (*get_stats_fn)(char*, int);

static const char* const kProperties[] = {
    "generic.current_allocated_bytes",       "generic.heap_size",
    "tcmalloc.pageheap_free_bytes",          "tcmalloc.pageheap_unmapped_bytes",
    "tcmalloc.central_cache_free_bytes",     "tcmalloc.transfer_cache_free_bytes",
    "tcmalloc.thread_cache_free_bytes",      "tcmalloc.current_total_thread_cache_bytes",
    "tcmalloc.max_total_thread_cache_bytes",
};

static char stats_text[1 << 17];

static void* run(void* arg) {
  (void)arg;
  get_property_fn get = (get_property_fn)dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty");
  get_stats_fn stats = (get_stats_fn)dlsym(RTLD_DEFAULT, "MallocExtension_GetStats");
  const char* path = getenv("SOAK_ALLOC_FIGURES");
  const char* every = getenv("SOAK_ALLOC_FIGURES_SEC");
  unsigned period = every != NULL && atoi(every) > 0 ? (unsigned)atoi(every) : 5;
  if (get == NULL || path == NULL) return NULL;
  for (unsigned n = 0;; ++n) {
    FILE* f = fopen(path, "a");
    if (f == NULL) return NULL;
    fprintf(f, "{\"wall\": %.3f", (double)time(NULL));
    for (size_t i = 0; i < sizeof kProperties / sizeof kProperties[0]; ++i) {
      size_t v = 0;
      if (get(kProperties[i], &v)) fprintf(f, ", \"%s\": %zu", kProperties[i], v);
    }
    fprintf(f, "}\n");
    fclose(f);
    if (stats != NULL && n % 10 == 0) {
      char stats_path[4096];
      snprintf(stats_path, sizeof stats_path, "%s.stats", path);
      stats(stats_text, sizeof stats_text);
      if ((f = fopen(stats_path, "a")) != NULL) {
        fprintf(f, "==== %ld\n%s\n", (long)time(NULL), stats_text);
        fclose(f);
      }
    }
    sleep(period);
  }
}

__attribute__((constructor)) static void start(void) {
  if (getenv("SOAK_ALLOC_FIGURES") == NULL) return;
  /* The thread starts with every signal blocked: the agent takes its signals
   * through a signalfd, which sees only signals no thread accepts. */
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  if (pthread_create(&t, NULL, run, NULL) == 0) pthread_detach(t);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
}
