/*
 * Validates the inputs of a denoising call and reads block numbers out of tensor names, beside the
 * constructor of the runner base. The single-image check runs the general one first, which makes
 * its own dereference of the latent valid. The text and reference checks test only their own
 * input, so a caller combines them as its network needs.
 */
#include "model/diffusion/model.h"

DiffusionModelRunner::DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix) {}

bool parse_block_number(const std::string& text, int& out) {
    const std::string digits = text.substr(0, text.find('.'));
    // Nine digits give at most 999999999, which fits a 32-bit int, so the loop below cannot
    // overflow. "12.attn" yields 12, and text without a dot must be all digits. On failure out
    // keeps its old value.
    if (digits.empty() || digits.size() > 9) {
        return false;
    }
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool check_network_call(const char* tag, const DiffusionParams& params, bool network_ok,
                        const std::string& network_error) {
    if (params.x == nullptr || params.timesteps == nullptr || params.x->empty() || params.timesteps->empty()) {
        LOG_ERROR("%s: a call needs a latent and a time", tag);
        return false;
    }
    if (!network_ok) {
        LOG_ERROR("%s: no network (%s)", tag, network_error.c_str());
        return false;
    }
    return true;
}

bool check_single_image_call(const char* tag, const DiffusionParams& params, bool network_ok,
                             const std::string& network_error, int64_t channels) {
    if (!check_network_call(tag, params, network_ok, network_error)) {
        return false;
    }
    const sd::Tensor<float>& x = *params.x;
    const auto& xs             = x.shape();
    // The rank is tested first because xs[2] and xs[3] exist only from ranks 3 and 4 on.
    if (x.dim() < 3 || x.dim() > 4 || xs[2] != channels || (x.dim() == 4 && xs[3] != 1)) {
        LOG_ERROR("%s: the latent must be one image of %lld channels", tag, (long long)channels);
        return false;
    }
    return true;
}

bool check_text_sequence(const char* tag, const sd::Tensor<float>& context, int64_t width, const char* rows) {
    // Comparing numel with the first two extents forces further ones to multiply to 1: [4096, 77,
    // 1] passes, [4096, 77, 2] fails.
    if (context.empty() || context.dim() < 2 || context.shape()[0] != width ||
        context.numel() != context.shape()[0] * context.shape()[1]) {
        LOG_ERROR("%s: the text condition must be one sequence of %lld-wide %s", tag, (long long)width, rows);
        return false;
    }
    return true;
}

const std::vector<sd::Tensor<float>>& network_reference_latents(const char* tag, const DiffusionParams& params,
                                                                int64_t channels, bool* ok) {
    // Static, since the function returns a reference that must outlive the call.
    static const std::vector<sd::Tensor<float>> none;
    *ok = true;
    // No references is a valid outcome, so callers must tell failure by *ok, not by an empty
    // result.
    if (params.ref_latents == nullptr || !params.ref_image_params.pass_to_dit) {
        return none;
    }
    for (const auto& r : *params.ref_latents) {
        if (r.dim() < 3 || r.dim() > 4 || r.shape()[2] != channels || (r.dim() == 4 && r.shape()[3] != 1)) {
            LOG_ERROR("%s: a reference latent must be one image of %lld channels", tag, (long long)channels);
            *ok = false;
            return none;
        }
    }
    return *params.ref_latents;
}
