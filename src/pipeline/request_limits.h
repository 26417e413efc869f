#pragma once
// Caps on what one generation request may ask for. Each exists because the
// cost of the value is paid before any result can show, or because the
// arithmetic on it must stay inside 32 bits:
//  - image sides: at most kMaxImageSide pixels (sizes are then rounded up
//    to the model's multiple, e.g. 64 for SD 1.x, which must not overflow);
//  - sampling steps: at least 1 and at most kMaxSampleSteps (the discrete
//    schedules have 1000 timesteps; more steps only repeat them, and the
//    schedule is built before the first step runs); custom sigmas set the
//    count themselves, whatever the request's step count holds, and are
//    held to the same cap;
//  - batch images: at least 1 and at most kMaxBatchCount (every latent of a
//    batch is held until the last one is sampled and nothing is returned
//    before that: the same bound as the steps of one image);
//  - prompt text: at most kMaxPromptBytes bytes each for the prompt and the
//    negative prompt (every 75 tokens is one more text-encoder run);
//  - threads: more than the machine's logical CPUs are clamped to that
//    number, with a log line, never refused.
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace sd::limits {

constexpr int kMaxImageSide = 16384;
constexpr int kMaxSampleSteps = 1000;
constexpr int kMaxBatchCount = 1000;
constexpr size_t kMaxPromptBytes = 32768;

// The thread count a request may use on this machine: its logical CPUs
// (at least 1).
inline int max_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n < 4096 ? n : 4096);
}

// The refusal text for a request outside the caps; empty when it is inside.
// `custom_sigmas` tells that the request brings its own schedule, whose
// length then sets the step count: sample_steps is not looked at (the list
// is checked by custom_sigmas_error).
inline std::string image_request_error(int width, int height, int sample_steps, const char* prompt,
                                       const char* negative_prompt, bool custom_sigmas = false) {
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
        return "width and height must be between 1 and " + std::to_string(kMaxImageSide) + " pixels (got " +
               std::to_string(width) + "x" + std::to_string(height) + ")";
    }
    if (!custom_sigmas && (sample_steps < 1 || sample_steps > kMaxSampleSteps)) {
        return "sample_steps must be between 1 and " + std::to_string(kMaxSampleSteps) + " (got " +
               std::to_string(sample_steps) + ")";
    }
    const struct {
        const char* what;
        const char* text;
    } texts[] = {{"prompt", prompt}, {"negative prompt", negative_prompt}};
    for (const auto& t : texts) {
        const size_t n = t.text != nullptr ? std::strlen(t.text) : 0;
        if (n > kMaxPromptBytes) {
            return std::string(t.what) + " is " + std::to_string(n) + " bytes, over the limit of " +
                   std::to_string(kMaxPromptBytes) + " bytes";
        }
    }
    return std::string();
}

// The refusal text for a custom sigma list of `count` values (count - 1
// steps) longer than the step cap allows; empty when it fits. `what` names
// the list ("sample", "hires").
inline std::string custom_sigmas_error(const char* what, int count) {
    if (count - 1 > kMaxSampleSteps) {
        return std::string(what) + " custom sigmas give " + std::to_string(count - 1) + " steps, more than " +
               std::to_string(kMaxSampleSteps);
    }
    return std::string();
}

// The refusal text for a batch size outside [1, kMaxBatchCount]; empty when
// it is inside.
inline std::string batch_count_error(int batch_count) {
    if (batch_count < 1 || batch_count > kMaxBatchCount) {
        return "batch_count must be between 1 and " + std::to_string(kMaxBatchCount) + " (got " +
               std::to_string(batch_count) + ")";
    }
    return std::string();
}

}  // namespace sd::limits
