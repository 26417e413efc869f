// Loads a model set through the engine's own interface with every log line
// printed, then unloads it. The exported layer keeps the log to itself; this
// shows what loading did (the file formats found, whether the weights were
// memory-mapped), on Linux and on Windows alike.
//
//   qd_load_log <model file> [threads]
#include <cstdio>
#include <cstdlib>

#include "ruvidu-zodizodud.h"

namespace {

void print_line(sd_log_level_t level, const char* text, void*) {
    static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    const int i = level >= SD_LOG_LEVEL_DEBUG && level <= SD_LOG_LEVEL_ERROR ? static_cast<int>(level) : 3;
    std::printf("[%s] %s", names[i], text != nullptr ? text : "\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <model file> [threads]\n", argv[0]);
        return 2;
    }
    sd_set_log_callback(print_line, nullptr);
    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    params.model_path = argv[1];
    params.n_threads = argc == 3 ? std::atoi(argv[2]) : 2;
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
