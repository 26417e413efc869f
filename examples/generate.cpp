// A small host program: loads a model set through the library's exported
// functions and writes one generated image as PNG.
//
//   qd_generate --model <file> [--vae <file>] [--out <png>] [--prompt <text>]
//               [--negative <text>] [--width <px>] [--height <px>]
//               [--steps <n>] [--seed <n>] [--threads <n>] [--backend <spec>]
//   qd_generate --help | --version
//
// Standard output carries only the result: the seed when one was drawn and
// the "wrote" line. The version, progress and every message go to standard
// error. A closed output stream or pipe costs nothing but the lines: the
// exit status is 0 exactly when the image was written. SIGINT, SIGTERM and
// SIGHUP (the terminal closed) cancel the running generation; the program
// then exits by that signal, with the old file (if any) left as it was.
//
// Whatever the library would refuse only after the load is refused first:
// numbers outside the request limits (exit 2 with the usage, as any bad
// argument), an --out that is no regular file or cannot be created, and an
// --out that is an input (exit 1, as a failed write).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

#include "quendar_sd.h"
// The request limits the library refuses with. The header declares nothing
// of the library (constants and inline checks only), so the program still
// needs no more than quendar_sd.h and the library to link.
#include "../src/pipeline/request_limits.h"

namespace {

// Engine lines end in a newline; the exported layer's own texts do not.
std::string with_newline(const char* text) {
    std::string s = text != nullptr ? text : "";
    if (s.empty() || s.back() != '\n') {
        s += '\n';
    }
    return s;
}

// Every option with its meaning and default, for --help.
const char* const kOptions =
    "  --model <file>      model file (safetensors, GGUF, PyTorch checkpoint) or diffusers folder; required\n"
    "  --vae <file>        a separate autoencoder file (default: the model's own)\n"
    "  --out <png>         the PNG to write (default: output.png)\n"
    "  --prompt <text>     the prompt (default: \"a lighthouse on a cliff at sunset\")\n"
    "  --negative <text>   the negative prompt (default: empty)\n"
    "  --width <px>        image width, rounded up to the model's multiple (default: 64)\n"
    "  --height <px>       image height, rounded up likewise (default: 64)\n"
    "  --steps <n>         sampling steps (default: 4)\n"
    "  --seed <n>          64-bit seed; a negative one draws a random seed and prints it (default: 42)\n"
    "  --threads <n>       CPU threads; 0 uses the physical cores (default: 0)\n"
    "  --backend <spec>    where the networks run: CPU, gpu, a device or registry name, devices joined\n"
    "                      by '&', or per-module items like diffusion=gpu,vae=CPU (default: ggml's\n"
    "                      default device)\n"
    "  --help, --version   this text, or the library's version, and exit\n";

void usage(std::FILE* to, const char* argv0, bool with_options) {
    std::fprintf(to,
                 "usage: %s --model <file> [--vae <file>] [--out <png>] [--prompt <text>] [--negative <text>]\n"
                 "          [--width <px>] [--height <px>] [--steps <n>] [--seed <n>] [--threads <n>]"
                 " [--backend <spec>]\n",
                 argv0);
    std::fputs(with_options ? kOptions : "  (--help lists each option's meaning and default)\n", to);
}

// A seed for a request that asked for a random one, printed so that the
// image can be made again: non-negative, so that passing it back is not
// another request for a random seed.
int64_t draw_seed() {
    std::random_device device;
    const uint64_t high = device();
    const uint64_t low = device();
    return static_cast<int64_t>(((high << 32) | (low & 0xffffffffu)) & static_cast<uint64_t>(INT64_MAX));
}

// A whole decimal number inside [lo, hi]; anything else (no digits, trailing
// text, out of range) is refused rather than wrapped or saturated.
bool to_long(const char* text, long long lo, long long hi, long long& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// The file among the inputs (a file, or every file under a folder) that
// `out` names too, links resolved; empty when none. Found before the load,
// so that a mistyped --out costs no loading time (the library refuses it
// too).
std::string input_named_by(const std::string& out, const std::string& input) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (input.empty() || !fs::exists(out, ec)) {
        return std::string();
    }
    if (!fs::is_directory(input, ec)) {
        return fs::equivalent(out, input, ec) ? input : std::string();
    }
    for (fs::recursive_directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code file_ec;
        if (it->is_regular_file(file_ec) && fs::equivalent(out, it->path(), file_ec)) {
            return it->path().string();
        }
    }
    return std::string();
}

// Why `out` cannot take the PNG, found before the load and without changing
// anything there: an entry that is no regular file (a folder, a pipe, a
// device such as /dev/null, or /dev/stdout when standard output is a pipe),
// a file this process may not write, or a new name in a folder that is
// missing or takes no new file. Empty when it can. A dangling symbolic link
// is left to the library, which creates the file it names or says why not.
std::string output_refusal(const std::string& out) {
    namespace fs = std::filesystem;
    const fs::path path = fs::u8path(out);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st)) {
        switch (st.type()) {
            case fs::file_type::regular:
                break;
            case fs::file_type::directory:
                return "it is a directory, not a regular file";
            case fs::file_type::fifo:
                return "it is a pipe or FIFO, not a regular file";
            case fs::file_type::character:
                return "it is a character device, not a regular file";
            case fs::file_type::block:
                return "it is a block device, not a regular file";
            case fs::file_type::socket:
                return "it is a socket, not a regular file";
            default:
                return "it is not a regular file";
        }
#ifndef _WIN32
        if (access(out.c_str(), W_OK) != 0) {
            return std::strerror(errno);
        }
#endif
        return std::string();
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return ec.message();  // e.g. a folder on the way that is a file
    }
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(path, link_ec))) {
        return std::string();
    }
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const fs::file_status folder_st = fs::status(folder, ec);
    if (!fs::exists(folder_st)) {
        return ec && ec != std::errc::no_such_file_or_directory
                   ? ec.message()
                   : "the folder '" + folder.u8string() + "' does not exist";
    }
    if (!fs::is_directory(folder_st)) {
        return "'" + folder.u8string() + "' is not a folder";
    }
#ifndef _WIN32
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return std::strerror(errno);
    }
#endif
    return std::string();
}

// Width and height of a PNG file from its header; false when it is not one.
bool png_size(const std::string& path, unsigned long& width, unsigned long& height) {
    unsigned char head[24];
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    const size_t n = std::fread(head, 1, sizeof(head), f);
    std::fclose(f);
    if (n != sizeof(head) || std::memcmp(head + 12, "IHDR", 4) != 0) {
        return false;
    }
    auto be32 = [&](int at) {
        return (static_cast<unsigned long>(head[at]) << 24) | (static_cast<unsigned long>(head[at + 1]) << 16) |
               (static_cast<unsigned long>(head[at + 2]) << 8) | static_cast<unsigned long>(head[at + 3]);
    };
    width = be32(16);
    height = be32(20);
    return true;
}

// What the program does with SIGINT, SIGTERM and (on POSIX hosts) SIGHUP.
// They never run code of their own in a handler: on POSIX hosts they are
// blocked in every thread (the library's threads are made after this, so
// they inherit the mask) and taken by the watcher thread with sigtimedwait;
// elsewhere a handler only stores the number. The watcher then cancels the
// generation through the exported functions, or, while the model is still
// loading (nothing has been written), ends the program at once.
class InterruptSignals {
public:
    InterruptSignals() {
#ifndef _WIN32
        sigemptyset(&set_);
        // SIGHUP is a closed terminal: left at its default action it would
        // end the program at any instant, also while the PNG is put in place.
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            // A signal the program was started to ignore (a background job,
            // nohup) stays ignored.
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
                sigaddset(&set_, sig);
            }
        }
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
#else
        for (int sig : {SIGINT, SIGTERM}) {
            std::signal(sig, &InterruptSignals::store);
        }
#endif
    }

    // Waits up to `ms` milliseconds for one of the signals; its number, or 0.
    int wait_briefly(int ms = 20) {
#ifndef _WIN32
        const struct timespec brief = {0, ms * 1000L * 1000L};
        const int sig = sigtimedwait(&set_, nullptr, &brief);
        return sig > 0 ? sig : 0;
#else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const int sig = stored_;
        stored_ = 0;
        return sig;
#endif
    }

    // Ends the program by `sig` with its default action, from any thread.
    [[noreturn]] static void die_by(int sig) {
        std::fflush(stdout);
        std::signal(sig, SIG_DFL);
#ifndef _WIN32
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
#endif
        std::raise(sig);
        std::_Exit(128 + sig);
    }

private:
#ifndef _WIN32
    sigset_t set_;
#else
    static void store(int sig) {
        stored_ = sig;
        std::signal(sig, &InterruptSignals::store);
    }
    static volatile std::sig_atomic_t stored_;
#endif
};

#ifdef _WIN32
volatile std::sig_atomic_t InterruptSignals::stored_ = 0;
#endif

// Standard streams that were closed when the program started are opened on
// the null device, so that no file the library opens takes their number
// (a line printed to a closed standard output must not land in the PNG).
void keep_standard_streams_apart() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
    // A reader that went away costs a line, not the image: writes to it
    // fail with EPIPE instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

enum class Phase { loading, generating, finished };

}  // namespace

int main(int argc, char** argv) {
    keep_standard_streams_apart();
    std::string model, vae, backend, out = "output.png", prompt = "a lighthouse on a cliff at sunset", negative;
    long long width = 64, height = 64, steps = 4, seed = 42, threads = 0;
    // --help and --version answer whatever else is on the line.
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout, argv[0], true);
            return 0;
        }
        if (arg == "--version") {
            std::printf("quendar-ruvidu-zodizodud %s\n", qd_sd_version());
            return 0;
        }
    }
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", arg.c_str());
            usage(stderr, argv[0], false);
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--model") model = value;
        else if (arg == "--vae") vae = value;
        else if (arg == "--backend") backend = value;
        else if (arg == "--out") out = value;
        else if (arg == "--prompt") prompt = value;
        else if (arg == "--negative") negative = value;
        else if (arg == "--width") ok = to_long(value, 1, sd::limits::kMaxImageSide, width);
        else if (arg == "--height") ok = to_long(value, 1, sd::limits::kMaxImageSide, height);
        else if (arg == "--steps") ok = to_long(value, 1, sd::limits::kMaxSampleSteps, steps);
        else if (arg == "--seed") ok = to_long(value, INT64_MIN, INT64_MAX, seed);
        else if (arg == "--threads") ok = to_long(value, 0, INT_MAX, threads);
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            usage(stderr, argv[0], false);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "bad argument %s %s\n", arg.c_str(), value);
            usage(stderr, argv[0], false);
            return 2;
        }
    }
    if (model.empty()) {
        std::fprintf(stderr, "--model is required\n");
        usage(stderr, argv[0], false);
        return 2;
    }
    for (const auto& text : {std::make_pair("--prompt", &prompt), std::make_pair("--negative", &negative)}) {
        if (text.second->size() > sd::limits::kMaxPromptBytes) {
            std::fprintf(stderr, "bad argument %s: %zu bytes, over the limit of %zu bytes\n", text.first,
                         text.second->size(), sd::limits::kMaxPromptBytes);
            usage(stderr, argv[0], false);
            return 2;
        }
    }
    for (const std::string& input : {model, vae}) {
        const std::string same = input_named_by(out, input);
        if (!same.empty()) {
            std::fprintf(stderr, "failed to write output PNG '%s': it is '%s', a file the loaded model reads\n",
                         out.c_str(), same.c_str());
            return 1;
        }
    }
    const std::string refusal = output_refusal(out);
    if (!refusal.empty()) {
        std::fprintf(stderr, "failed to write output PNG '%s': %s\n", out.c_str(), refusal.c_str());
        return 1;
    }
    if (seed < 0) {
        seed = draw_seed();
        std::printf("seed %lld (drawn at random)\n", static_cast<long long>(seed));
    }

    std::fflush(stdout);
    std::fprintf(stderr, "quendar-ruvidu-zodizodud %s\n", qd_sd_version());

    // Progress and the interrupt signals from a second thread, the way a
    // host UI would poll and cancel.
    InterruptSignals signals;
    std::atomic<Phase> phase{Phase::loading};
    std::atomic<int> interrupted{0};
    std::thread watcher([&] {
        int last = -1;
        while (phase.load() != Phase::finished) {
            const int sig = signals.wait_briefly();
            if (sig != 0 && phase.load() == Phase::loading) {
                InterruptSignals::die_by(sig);
            }
            if (sig != 0 && interrupted.load() == 0) {
                interrupted.store(sig);
            }
            if (phase.load() != Phase::generating) {
                continue;
            }
            // Asked again on every round: a cancel that came before the
            // request was running would otherwise be lost.
            if (interrupted.load() != 0) {
                qd_sd_cancel();
            }
            const int step = qd_sd_progress_step();
            if (step != last && qd_sd_progress_total() > 0) {
                std::fprintf(stderr, "progress %d/%d\n", step, qd_sd_progress_total());
                last = step;
            }
        }
    });
    const int loaded = qd_sd_load(model.c_str(), vae.empty() ? nullptr : vae.c_str(),
                                  backend.empty() ? nullptr : backend.c_str(), static_cast<int>(threads));
    int rc = -1;
    if (loaded == 0) {
        phase.store(Phase::generating);
        rc = qd_sd_generate(prompt.c_str(), negative.c_str(), out.c_str(), static_cast<int>(width),
                            static_cast<int>(height), static_cast<int>(steps), seed);
    }
    phase.store(Phase::finished);
    watcher.join();
    // One that came after the watcher's last look still counts.
    if (interrupted.load() == 0) {
        interrupted.store(signals.wait_briefly(0));
    }
    if (loaded != 0) {
        std::fprintf(stderr, "loading '%s' failed: %s", model.c_str(), with_newline(qd_sd_last_error()).c_str());
        return 1;
    }
    if (const int sig = interrupted.load()) {
        if (rc == 0) {
            std::fprintf(stderr, "stopped by signal %d after %s was written\n", sig, out.c_str());
        } else {
            std::fprintf(stderr, "stopped by signal %d; %s was not written\n", sig, out.c_str());
        }
        qd_sd_unload();
        InterruptSignals::die_by(sig);
    }
    if (rc != 0) {
        std::fprintf(stderr, "generation failed: %s", with_newline(qd_sd_last_error()).c_str());
        qd_sd_unload();
        return 1;
    }
    // The library rounds the size up to the model's multiple: say what was
    // actually written.
    unsigned long written_w = 0, written_h = 0;
    if (png_size(out, written_w, written_h)) {
        std::printf("wrote %s (%lux%lu)\n", out.c_str(), written_w, written_h);
        if (written_w != static_cast<unsigned long>(width) || written_h != static_cast<unsigned long>(height)) {
            std::fprintf(stderr, "note: %lldx%lld was rounded up to %lux%lu, the model's size multiple\n", width,
                         height, written_w, written_h);
        }
    } else {
        std::printf("wrote %s\n", out.c_str());
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // The image is there; only its line could not be delivered.
        std::fprintf(stderr, "wrote %s; the result line could not be printed: %s\n", out.c_str(),
                     std::strerror(errno));
    }
    qd_sd_unload();
    return 0;
}
