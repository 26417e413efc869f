/* The smallest program on the installed library: loads a model set, writes
 * one image and says what it wrote. C99 and the library's header only.
 *
 *   minimal_host <model file or diffusers folder> <out.png> [steps [seed]]
 *
 * Built against an installed tree, either way (see examples/CMakeLists.txt):
 *   cc -std=c99 minimal_host.c $(pkg-config --cflags --libs quendar-ruvidu-zodizodud) -o minimal_host
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendar_sd.h"

/* Engine lines end in a newline; the library's own texts do not. */
static void print_error(const char* what) {
    const char* text = qd_sd_last_error();
    size_t n = strlen(text);
    fprintf(stderr, "%s: %s%s", what, text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

/* A whole decimal number within [lo, hi] into *out; 0 for anything else. */
static int read_number(const char* text, long long lo, long long hi, long long* out) {
    char* end = NULL;
    long long v;
    errno = 0;
    v = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        return 0;
    }
    *out = v;
    return 1;
}

int main(int argc, char** argv) {
    long long steps = 2;
    long long seed = 42;
    if (argc < 3 || argc > 5 || (argc > 3 && !read_number(argv[3], 1, 1000, &steps)) ||
        (argc > 4 && !read_number(argv[4], INT64_MIN, INT64_MAX, &seed))) {
        fprintf(stderr, "usage: %s <model> <out.png> [steps [seed]]\n", argv[0]);
        return 2;
    }
    printf("quendar-ruvidu-zodizodud %s\n", qd_sd_version());
    /* Two threads: the same image on every machine, and a light load. */
    if (qd_sd_load(argv[1], NULL, NULL, 2) != 0) {
        print_error("load");
        return 1;
    }
    if (qd_sd_generate("a lighthouse on a cliff at sunset", "", argv[2], 64, 64, (int)steps, (int64_t)seed) != 0) {
        print_error("generate");
        qd_sd_unload();
        return 1;
    }
    printf("wrote %s after %d/%d steps\n", argv[2], qd_sd_progress_step(), qd_sd_progress_total());
    qd_sd_unload();
    return 0;
}
