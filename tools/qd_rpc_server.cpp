// A small RPC server for ggml's RPC backend: serves this machine's CPU device
// on 127.0.0.1:<port>. Used by the tests to get real remote devices.
//
// The RPC protocol has no authentication: whoever connects can allocate
// buffers and run graphs in this process. The server binds to the loopback
// address only; never expose it on a network.
//
// usage: qd_rpc_server --port <port> [--threads <n>]      (--help: the usage)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-rpc.h"

namespace {

bool parse_uint(const char* text, unsigned long max, unsigned long* out) {
    // Digits only: strtoul would also take a sign or leading blanks.
    if (!text || *text < '0' || *text > '9') {
        return false;
    }
    char* end     = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: qd_rpc_server --port <1-65535> [--threads <n>]\n"
                 "Serves this machine's CPU device to ggml's RPC backend on 127.0.0.1 only (the\n"
                 "protocol has no authentication), until it is stopped.\n"
                 "  --port <1-65535>  the loopback port to listen on (required)\n"
                 "  --threads <n>     CPU threads for the graphs it runs, 1 to 256 (default 1)\n");
}

int refuse(const char* why, const std::string& what) {
    if (what.empty()) {
        std::fprintf(stderr, "qd_rpc_server: %s\n", why);
    } else {
        std::fprintf(stderr, "qd_rpc_server: %s '%s'\n", why, what.c_str());
    }
    usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    unsigned long port    = 0;
    unsigned long threads = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--port" || arg == "--threads") && i + 1 >= argc) {
            return refuse("a value is missing after", arg);
        } else if (arg == "--port") {
            if (!parse_uint(argv[++i], 65535, &port) || port == 0) {
                return refuse("the port is a whole number from 1 to 65535, not", argv[i]);
            }
        } else if (arg == "--threads") {
            if (!parse_uint(argv[++i], 256, &threads) || threads == 0) {
                return refuse("threads is a whole number from 1 to 256, not", argv[i]);
            }
        } else {
            return refuse("unknown argument", arg);
        }
    }
    if (port == 0) {
        return refuse("--port is required", "");
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) {
        std::fprintf(stderr, "no CPU device\n");
        return 1;
    }
    typedef void (*start_server_fn)(const char*, const char*, size_t, size_t, ggml_backend_dev_t*);
    start_server_fn start = nullptr;
    if (ggml_backend_reg_t reg = ggml_backend_reg_by_name("RPC")) {
        start = reinterpret_cast<start_server_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_rpc_start_server"));
    }
    if (!start) {
        start = ggml_backend_rpc_start_server;
    }
    std::string endpoint = "127.0.0.1:" + std::to_string(port);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    start(endpoint.c_str(), nullptr, threads, 1, &cpu);
    // start_server only returns when it could not serve (bad endpoint, port in use)
    return 1;
}
