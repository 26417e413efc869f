/*
 * Turns a tensor set into single-shape changes and gives each one to a forked child, which writes
 * the changed model file, loads it, makes one request and leaves with an exit code. The parent
 * keeps a pool of children, polls them without blocking, and turns an exit code, a signal or a
 * passed time limit into a Result stored at the case's index. A child's error text comes back
 * through a pipe, while its stdout and stderr go to a log beside the model file, which is read for
 * signals and hangs. A case names its tensor by index, so it must run against the set it was made
 * from.
 */
#include "hostile/shape_sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "pipeline/upscaler.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"

namespace qd_sweep {

namespace {

using qd_test::TestModelTensor;

// The name with every block index (a dotted component of digits only)
// blanked: one kind per repeated block, while names that differ in a digit
// of their own ("attn1" and "attn2", "conv1" and "conv2") stay two kinds.
std::string kind_of(const std::string& name) {
    // "blocks.3.attn1.weight" becomes "blocks.#.attn1.weight". The loop runs while start <= size,
    // so a trailing dot still yields its empty last component; the last step sets start to size +
    // 1 and ends it.
    std::string k;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        // all_of is true for an empty range, so the empty check keeps an empty component from
        // turning into "#". The cast is needed because isdigit is undefined for negative char
        // values.
        const bool index = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        k += index ? "#" : part;
        if (end < name.size()) k += '.';
        start = end + 1;
    }
    return k;
}

std::string shape_text(const std::vector<int64_t>& s) {
    std::string t = "[";
    // An empty shape gives "[]", which is what a one-axis tensor shows after its only axis is
    // dropped.
    for (size_t i = 0; i < s.size(); i++) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

// The tensor with its new shape, holding fixture values of that shape.
TestModelTensor mutated(TestModelTensor t, const std::vector<int64_t>& shape) {
    // Both shapes change together, so the values made for the tensor have the size its header
    // declares. The other value settings go back to neutral, as a row range or frame picked for
    // the old shape need not exist in the new one. The name and data type stay as they came in.
    t.torch_shape       = shape;
    t.value_shape       = shape;
    t.value_third       = -1;
    t.value_swap_halves = false;
    t.value_row_begin   = 0;
    t.value_row_count   = 0;
    t.value_row_stride  = 0;
    t.value_frame       = -1;
    t.value_then_name.clear();
    t.value_row_norms = false;
    return t;
}

void write_all(int fd, const std::string& text) {
    // A write to a pipe may take only part of the text, so the loop goes on from what was
    // accepted. An error ends it quietly; the exit code still carries the outcome.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Child exit codes.
enum : int {
    // The tens tell the stage (load, request, set-up) and a final 1 means no message was given.
    // Values must stay within 0 to 255, since the parent sees just the low eight bits of an exit
    // status.
    kGenerated      = 0,
    kRefusedLoad    = 10,
    kSilentLoad     = 11,
    kFailedRequest  = 20,
    kSilentRequest  = 21,
    kNotWritten     = 30,
};

// The engine's error lines, as the exported layer keeps its first cause.
void keep_errors(sd_log_level_t level, const char* text, void* data) {
    // Only the first error is kept, because later ones are often just consequences of it. data
    // must point to a string that outlives the logging.
    auto* errors = static_cast<std::string*>(data);
    if (level >= SD_LOG_LEVEL_ERROR && text != nullptr && errors->empty()) *errors = text;
}

// A small picture with some structure, for requests that start from one.
struct Picture {
    // image.data points into pixels, so the Picture must live until the request returns, and a
    // copy of it would still point at the first one's buffer. The values wrap at 256: byte 11 is
    // 11 * 37 + 1 = 408, stored as 152.
    std::vector<uint8_t> pixels;
    sd_image_t image;
    Picture(uint32_t w, uint32_t h) : pixels(static_cast<size_t>(w) * h * 3) {
        for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>((i * 37 + i / 11) & 0xff);
        image = {w, h, 3, pixels.data()};
    }
};

// An upscaler load plus one upscale; the child's exit code.
int upscale_request(const std::string& model, std::string& errors) {
    upscaler_ctx_t* ctx = new_upscaler_ctx(model.c_str(), false, 1, 0, nullptr, nullptr);
    // errors is filled by the log callback that engine_request installed, so an empty string here
    // means the load failed without saying why.
    if (ctx == nullptr) return errors.empty() ? kSilentLoad : kRefusedLoad;
    Picture in(16, 12);
    sd_image_t* out = nullptr;
    int count       = 0;
    const int ok    = upscale(ctx, in.image, 2, &out, &count);
    // The output is released whether or not the upscale succeeded, and before its context.
    if (out != nullptr) free_sd_images(out, count);
    free_upscaler_ctx(ctx);
    if (ok == 1) return kGenerated;
    return errors.empty() ? kSilentRequest : kFailedRequest;
}

// A load plus one request through the engine's own entries, for the
// requests the exported still-image call cannot make (a clip, a start or
// reference image, a component file beside a model, an upscale); the
// child's exit code. companion: the unchanged model the tiny autoencoder
// file goes beside.
int engine_request(const Family& family, const std::string& model, const std::string& companion,
                   std::string& error) {
    // The callback holds the address of this local, so nothing may log through the engine after
    // the return. run_child only removes files, sends the message and exits from there on.
    std::string errors;
    sd_set_log_callback(keep_errors, &errors);
    if (family.request == Request::Upscale) {
        const int code = upscale_request(model, errors);
        error          = errors;
        return code;
    }
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    // The roles swap here: the unchanged companion is the main model, and the file with the
    // mutated tensor goes in as the tiny autoencoder.
    if (family.request == Request::TinyAutoencoder) {
        cp.model_path = companion.c_str();
        cp.taesd_path = model.c_str();
    } else {
        cp.model_path = model.c_str();
    }
    cp.n_threads  = 1;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    if (ctx == nullptr) {
        error = errors;
        return error.empty() ? kSilentLoad : kRefusedLoad;
    }
    // Built for each request but used just by those that start from a picture or refer to one. It
    // is declared out here because the parameters hold a pointer to its pixels during generation.
    Picture picture(static_cast<uint32_t>(family.width), static_cast<uint32_t>(family.height));
    bool ok = false;
    if (family.request == Request::Video || family.request == Request::VideoFromImage) {
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt                     = "a red fox";
        p.negative_prompt            = "blurry";
        p.width                      = family.width;
        p.height                     = family.height;
        p.video_frames               = 5;
        p.sample_params.sample_steps = 1;
        p.seed                       = 7;
        if (family.request == Request::VideoFromImage) p.init_image = picture.image;
        sd_image_t* frames = nullptr;
        sd_audio_t* audio  = nullptr;
        int count          = 0;
        ok                 = generate_video(ctx, &p, &frames, &count, &audio);
        if (frames != nullptr) free_sd_images(frames, count);
        free_sd_audio(audio);
    } else {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                     = "a red fox";
        p.negative_prompt            = "";
        p.width                      = family.width;
        p.height                     = family.height;
        p.sample_params.sample_steps = 1;
        p.seed                       = 7;
        if (family.request == Request::ImageWithReference) {
            p.ref_images       = &picture.image;
            p.ref_images_count = 1;
        }
        sd_image_t* images = nullptr;
        int count          = 0;
        // A call that reports success but gives a number of images other than one counts as a
        // failed request.
        ok                 = generate_image(ctx, &p, &images, &count) && count == 1;
        if (images != nullptr) free_sd_images(images, count);
    }
    free_sd_ctx(ctx);
    if (ok) return kGenerated;
    // The same string has collected since before the load, so an error line from a load that still
    // gave a context is what gets reported here.
    error = errors;
    return error.empty() ? kSilentRequest : kFailedRequest;
}

[[noreturn]] void run_child(const Family& family, const std::vector<TestModelTensor>& set, const std::string& stem,
                            int out_fd) {
    // The log is opened before anything else, so that the engine's assertion text lands where
    // log_tail can find it after a crash.
    const std::string log = stem + ".log";
    const int log_fd      = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log_fd >= 0) {
        ::dup2(log_fd, STDERR_FILENO);
        ::dup2(log_fd, STDOUT_FILENO);
        ::close(log_fd);
    }
    // The sizes are process-wide engine state and must be in place before the load reads them.
    // Setting them after the fork keeps them out of the parent and out of the children of other
    // families.
    if (family.set_sizes) family.set_sizes();
    const std::string model = stem + ".safetensors";
    const std::string png   = stem + ".png";
    std::string error;
    // A file that cannot be written says nothing about the engine, so it gets its own exit code,
    // which the parent reports as NotRun with this error.
    if (!qd_test::write_tensor_file(model, qd_test::TestModelFormat::Safetensors, set, &error)) {
        write_all(out_fd, error);
        ::_exit(kNotWritten);
    }
    std::string companion;
    if (family.companion) {
        companion = stem + ".companion.safetensors";
        std::vector<TestModelTensor> unchanged;
        if (!family.companion(unchanged, &error) ||
            !qd_test::write_tensor_file(companion, qd_test::TestModelFormat::Safetensors, unchanged, &error)) {
            write_all(out_fd, error);
            ::_exit(kNotWritten);
        }
    }
    int code = kGenerated;
    // Plain image requests use the exported calls, and generation is tried only when the load
    // returned 0. If both succeed, code keeps its starting value kGenerated.
    if (family.request != Request::Image) {
        code = engine_request(family, model, companion, error);
    } else if (qd_sd_load(model.c_str(), nullptr, "cpu", 1) != 0) {
        error = qd_sd_last_error();
        code  = error.empty() ? kSilentLoad : kRefusedLoad;
    } else if (qd_sd_generate("a red fox", nullptr, png.c_str(), family.width, family.height, 1, 7) != 0) {
        error = qd_sd_last_error();
        code  = error.empty() ? kSilentRequest : kFailedRequest;
    }
    // The log stays, as the parent may still read it. A child that dies earlier leaves its files
    // behind, and finish in the parent removes those.
    std::remove(model.c_str());
    std::remove(png.c_str());
    if (!companion.empty()) std::remove(companion.c_str());
    // The message has to fit in the pipe's buffer, since the parent starts reading after the child
    // has ended. _exit then skips the exit handlers and stdio buffers inherited from the parent.
    write_all(out_fd, error);
    ::_exit(code);
}

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        // A return of 0 means end of file, which comes once no process holds the write end any
        // more.
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// What a child's log says about how it ended: its assertion and error
// lines (ggml prints a backtrace after them), else its last lines.
std::string log_tail(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines, telling;
    for (std::string line; std::getline(in, line);) {
        if (line.find("GGML_ASSERT") != std::string::npos || line.find("GGML_ABORT") != std::string::npos ||
            line.find("error") != std::string::npos || line.find("ERROR") != std::string::npos) {
            telling.push_back(line);
        }
        lines.push_back(line);
    }
    // With five lines the tail starts at index 2 and takes three; with two lines it starts at 0,
    // and the size check keeps the unsigned subtraction from wrapping. A log that cannot be opened
    // gives an empty tail.
    const std::vector<std::string>& from = telling.empty() ? lines : telling;
    std::string tail;
    for (size_t i = from.size() > 3 ? from.size() - 3 : 0; i < from.size(); i++) tail += from[i] + " | ";
    return tail;
}

}  // namespace

std::vector<Case> cases(const std::vector<TestModelTensor>& set, size_t sample_every,
                        const std::vector<std::string>& only) {
    // A tensor of shape [4, 1, 3] gives six cases: axis 0 smaller and larger, axis 1 larger only,
    // axis 2 smaller and larger, and the dropped form [1, 3].
    std::vector<Case> all;
    std::set<std::string> seen;
    const auto wanted = [&](const std::string& name) {
        if (only.empty()) return true;
        return std::any_of(only.begin(), only.end(), [&](const std::string& tail) {
            // The length test comes first, because the subtraction would wrap for a name shorter
            // than the tail.
            return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        });
    };
    for (size_t i = 0; i < set.size(); i++) {
        const std::vector<int64_t>& s = set[i].torch_shape;
        // The filter must run before the insert: a name it rejects then does not use up its kind.
        // With only = {"blocks.1.weight"}, blocks.0.weight is turned away unrecorded and
        // blocks.1.weight still gets its cases.
        if (s.empty() || !wanted(set[i].name) || !seen.insert(kind_of(set[i].name)).second) continue;
        for (size_t axis = 0; axis < s.size(); axis++) {
            if (s[axis] > 1) {
                std::vector<int64_t> smaller = s;
                smaller[axis]--;
                all.push_back({i, "axis " + std::to_string(axis) + " smaller", smaller});
            }
            std::vector<int64_t> larger = s;
            larger[axis]++;
            all.push_back({i, "axis " + std::to_string(axis) + " larger", larger});
        }
        all.push_back({i, "outermost axis dropped", std::vector<int64_t>(s.begin() + 1, s.end())});
    }
    // 0 and 1 both mean the full list, and the early return also keeps a step of 0 out of the loop
    // below. With a step of 3, seven cases leave indices 0, 3 and 6.
    if (sample_every <= 1) return all;
    std::vector<Case> kept;
    for (size_t i = 0; i < all.size(); i += sample_every) kept.push_back(all[i]);
    return kept;
}

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::RefusedLoad: return "refused load";
        case Outcome::FailedRequest: return "failed request";
        case Outcome::Generated: return "generated";
        case Outcome::Silent: return "failed without a message";
        case Outcome::Signal: return "signal";
        case Outcome::Hang: return "hang";
        case Outcome::NotRun: return "not run";
    }
    return "?";
}

std::vector<Result> run(const Family& family, const std::vector<TestModelTensor>& set, const std::vector<Case>& todo,
                        const std::string& dir, int jobs, int timeout_s,
                        const std::function<void(size_t, const Result&)>& report) {
    // Each job borrows the family and the set by pointer, which holds because the pooled run
    // returns only after its last child has ended. Job i is case i, so the result and report
    // indices carry over.
    std::vector<Job> all;
    for (const Case& c : todo) all.push_back({&family, &set, c});
    return run(all, dir, jobs, timeout_s, report);
}

std::vector<Result> run(const std::vector<Job>& todo, const std::string& dir, int jobs, int timeout_s,
                        const std::function<void(size_t, const Result&)>& report) {
    struct Child {
        pid_t pid;
        int fd;
        size_t index;
        std::string stem;
        std::chrono::steady_clock::time_point start;
    };
    std::vector<Result> results(todo.size());
    std::vector<Child> running;
    size_t next = 0;
    const auto finish = [&](const Child& c, Result r) {
        std::remove((c.stem + ".log").c_str());
        std::remove((c.stem + ".safetensors").c_str());
        std::remove((c.stem + ".png").c_str());
        std::remove((c.stem + ".companion.safetensors").c_str());
        results[c.index] = r;
        if (report) report(c.index, r);
    };
    // Text still buffered in the parent would be copied into the children and could come out again
    // in their logs.
    std::fflush(nullptr);
    while (next < todo.size() || !running.empty()) {
        // A jobs value below 1 counts as 1; otherwise no child would ever start and the outer loop
        // would not end.
        while (next < todo.size() && static_cast<int>(running.size()) < std::max(1, jobs)) {
            const size_t i       = next++;
            const Family& family = *todo[i].family;
            const std::vector<TestModelTensor>& set = *todo[i].set;
            const Case& c                            = todo[i].change;
            // The change is made on a copy, so the shared set stays intact for the cases after
            // this one.
            std::vector<TestModelTensor> changed     = set;
            changed[c.tensor]                        = mutated(set[c.tensor], c.shape);
            // The index keeps file names apart within one run; two runs at the same time need
            // different directories.
            const std::string stem = dir + "/" + family.name + "-case" + std::to_string(i);
            int fds[2];
            if (::pipe(fds) != 0) {
                results[i] = {Outcome::NotRun, 0, "pipe failed"};
                continue;
            }
            // The parent closes its copy of the write end straight after the fork, so later
            // children cannot inherit it and read_all meets end of file once this child is gone.
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                run_child(family, changed, stem, fds[1]);
            }
            ::close(fds[1]);
            if (pid < 0) {
                ::close(fds[0]);
                results[i] = {Outcome::NotRun, 0, "fork failed"};
                continue;
            }
            ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
            running.push_back({pid, fds[0], i, stem, std::chrono::steady_clock::now()});
        }
        // k moves on only when a child stays; after an erase the next child has slid into the same
        // place.
        for (size_t k = 0; k < running.size();) {
            Child& c   = running[k];
            int status = 0;
            const pid_t done = ::waitpid(c.pid, &status, WNOHANG);
            // The time test comes after waitpid, so a child that ended just before the poll is
            // judged by its exit status even when the limit has passed.
            const bool late  = std::chrono::steady_clock::now() - c.start > std::chrono::seconds(timeout_s);
            if (done == 0 && !late) {
                k++;
                continue;
            }
            Result r;
            if (done == 0) {
                ::kill(c.pid, SIGKILL);
                ::waitpid(c.pid, &status, 0);
                r = {Outcome::Hang, 0, log_tail(c.stem + ".log")};
            } else if (WIFSIGNALED(status)) {
                // A child killed by a signal did not get to send its message, so the log is the
                // only account of it.
                r = {Outcome::Signal, WTERMSIG(status), log_tail(c.stem + ".log")};
            } else {
                ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
                r.message = read_all(c.fd);
                switch (WEXITSTATUS(status)) {
                    case kGenerated: r.outcome = Outcome::Generated; break;
                    case kRefusedLoad: r.outcome = Outcome::RefusedLoad; break;
                    case kFailedRequest: r.outcome = Outcome::FailedRequest; break;
                    case kSilentLoad:
                    case kSilentRequest: r.outcome = Outcome::Silent; break;
                    // Takes kNotWritten and also any code outside the enum, such as one from a
                    // library that calls exit itself.
                    default: r.outcome = Outcome::NotRun; break;
                }
            }
            ::close(c.fd);
            // c refers to an element of running, so finish has to use it before the erase.
            finish(c, r);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return results;
}

// set must be the unchanged one, as the old shape is read from it: "x.weight [8, 4] -> [8, 3]
// (axis 1 smaller)".
std::string describe(const std::vector<TestModelTensor>& set, const Case& c) {
    return set[c.tensor].name + " " + shape_text(set[c.tensor].torch_shape) + " -> " + shape_text(c.shape) + " (" +
           c.change + ")";
}

}  // namespace qd_sweep
