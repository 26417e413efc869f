// Loads a model set through the engine's own interface with every log line
// printed, then unloads it. The exported layer keeps the log to itself; this
// shows what loading did (the file formats found, whether the weights were
// memory-mapped), on Linux and on Windows alike.
//
//   qd_load_log <model file or folder> [threads]      (--help: the usage)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ruvidu-zodizodud.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// The engine takes UTF-8 paths. Windows hands main() its arguments in the
// ANSI code page, so there they are read again from the UTF-16 command line.
std::string argument(int i, char** argv) {
#ifdef _WIN32
    (void)argv;
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string out;
    if (wide != nullptr && i < n) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        if (len > 0) {
            out.resize((size_t)len);
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &out[0], len, nullptr, nullptr);
            out.pop_back();  // the terminating zero
        }
    }
    LocalFree(wide);
    return out;
#else
    return argv[i];
#endif
}

void print_line(sd_log_level_t level, const char* text, void*) {
    static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    const int i = level >= SD_LOG_LEVEL_DEBUG && level <= SD_LOG_LEVEL_ERROR ? static_cast<int>(level) : 3;
    std::printf("[%s] %s", names[i], text != nullptr ? text : "\n");
}

void usage(std::FILE* to, const char* argv0) {
    std::fprintf(to,
                 "usage: %s <model file or folder> [threads]\n"
                 "Loads the model set with every engine log line printed, then unloads it.\n"
                 "  threads  CPU threads for loading, 1 or more (default 2)\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout, argv[0]);
            return 0;
        }
    }
    if (argc != 2 && argc != 3) {
        usage(stderr, argv[0]);
        return 2;
    }
    if (argv[1][0] == '-' || argv[1][0] == '\0') {
        std::fprintf(stderr, "qd_load_log: '%s' is not a model path (for a file starting with '-', write ./%s)\n",
                     argv[1], argv[1]);
        usage(stderr, argv[0]);
        return 2;
    }
    long threads = 2;
    if (argc == 3) {
        char* end = nullptr;
        errno = 0;
        threads = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || errno == ERANGE || threads < 1 || threads > 1024) {
            std::fprintf(stderr, "qd_load_log: threads '%s' is not a whole number from 1 to 1024\n", argv[2]);
            usage(stderr, argv[0]);
            return 2;
        }
    }
    sd_set_log_callback(print_line, nullptr);
    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    const std::string model = argument(1, argv);
    params.model_path = model.c_str();
    params.n_threads = static_cast<int>(threads);
    params.use_mmap = true;
    sd_ctx_t* ctx = new_sd_ctx(&params);
    if (ctx == nullptr) {
        std::printf("loading failed\n");
        return 1;
    }
    free_sd_ctx(ctx);
    std::printf("loaded and unloaded\n");
    return 0;
}
