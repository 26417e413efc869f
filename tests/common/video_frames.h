#pragma once
// Frames of a generated video against reference frames: every frame written
// as a PNG into a folder beside the test models (so a run can be looked
// at), and the largest difference in [0, 1] units.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cut_file.h"
#include "common/error_log.h"
#include "common/pipeline_match.h"
#include "common/png_writer.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"

namespace qd_test {

struct FramesMatch {
    std::string error;   // set when the frames are not of the reference's sizes
    std::string folder;  // where the PNG files went
    double worst = 0.0;  // largest |engine - reference| over all values
};

// want: the reference frames [count, height, width, 3] in [0, 1].
inline FramesMatch match_frames(const sd_image_t* frames, int count, const std::vector<float>& want, uint32_t width,
                                uint32_t height, const std::string& folder_name) {
    FramesMatch r;
    const std::filesystem::path folder = std::filesystem::path(test_model_cache_dir()) / folder_name;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    r.folder                = folder.string();
    const size_t frame_size = (size_t)width * height * 3;
    if (want.size() != frame_size * (size_t)count) {
        r.error = "the reference holds " + std::to_string(want.size()) + " values, not " +
                  std::to_string(count) + " frames of " + std::to_string(frame_size);
        return r;
    }
    for (int f = 0; f < count; f++) {
        if (frames[f].width != width || frames[f].height != height || frames[f].channel != 3) {
            r.error = "frame " + std::to_string(f) + " is not " + std::to_string(width) + "x" +
                      std::to_string(height) + " RGB";
            return r;
        }
        char name[32];
        std::snprintf(name, sizeof(name), "frame_%03d.png", f);
        if (!write_png(frames[f], (folder / name).string())) {
            r.error = "cannot write " + (folder / name).string();
        }
        for (size_t i = 0; i < frame_size; i++) {
            r.worst = std::max(r.worst, std::fabs(frames[f].data[i] / 255.0 - want[(size_t)f * frame_size + i]));
        }
    }
    return r;
}

// A text-to-video request with Euler over the given sigma list (count
// values, the last 0), CFG off, seed 42.
inline sd_vid_gen_params_t euler_video_request(const char* prompt, int width, int height, int frames,
                                               const float* sigmas, int count) {
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                            = prompt;
    p.width                             = width;
    p.height                            = height;
    p.seed                              = 42;
    p.video_frames                      = frames;
    p.sample_params.sample_method       = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps        = count - 1;
    p.sample_params.custom_sigmas       = sigmas;
    p.sample_params.custom_sigmas_count = count;
    p.sample_params.guidance.txt_cfg    = 1.f;
    return p;
}

// A still image through generate_image with the request's prompt, size,
// seed and sampling against the request's one-frame clip through
// generate_video: empty when both give one picture of the same size whose
// bytes differ by at most max_byte_diff; otherwise what went wrong.
inline std::string still_image_is_one_frame_clip(sd_ctx_t* ctx, sd_vid_gen_params_t clip, int max_byte_diff = 1) {
    clip.video_frames  = 1;
    sd_image_t* frames = nullptr;
    int count          = 0;
    if (!generate_video(ctx, &clip, &frames, &count, nullptr)) return "the one-frame clip failed";
    sd_img_gen_params_t still;
    sd_img_gen_params_init(&still);
    still.prompt          = clip.prompt;
    still.negative_prompt = clip.negative_prompt;
    still.width           = clip.width;
    still.height          = clip.height;
    still.seed            = clip.seed;
    still.sample_params   = clip.sample_params;
    sd_image_t* images    = nullptr;
    int n                 = 0;
    std::string problem;
    if (!generate_image(ctx, &still, &images, &n)) {
        problem = "the still image failed";
    } else if (count != 1 || n != 1) {
        problem = std::to_string(count) + " frames and " + std::to_string(n) + " images";
    } else if (images[0].width != frames[0].width || images[0].height != frames[0].height ||
               images[0].channel != frames[0].channel) {
        problem = "the still image and the frame differ in size";
    } else {
        const size_t bytes = (size_t)frames[0].width * frames[0].height * frames[0].channel;
        int worst          = 0;
        for (size_t i = 0; i < bytes; i++) {
            worst = std::max(worst, std::abs((int)images[0].data[i] - (int)frames[0].data[i]));
        }
        if (worst > max_byte_diff) problem = "the still image differs from the frame by " + std::to_string(worst);
    }
    if (images != nullptr) free_sd_images(images, n);
    if (frames != nullptr) free_sd_images(frames, count);
    return problem;
}

// Loads a copy of the set at path cut to 3/5 of its bytes (its tensor data
// then runs past the end) on a CPU-noise context. Empty when the load fails
// with a logged message, as it must; otherwise what went wrong.
inline std::string cut_copy_fails_to_load(const std::string& path) {
    const std::string cut = cut_copy(path, 0.6);
    if (cut.empty()) return "cannot make the cut copy";
    std::error_code ec;
    ErrorLog log;
    sd_ctx_t* ctx = open_cpu_noise_context(cut);
    std::string problem;
    if (ctx != nullptr) {
        problem = "the cut file loaded";
        free_sd_ctx(ctx);
    } else if (log.text().empty()) {
        problem = "the load failed without a message";
    }
    std::filesystem::remove(cut, ec);
    return problem;
}

}  // namespace qd_test
