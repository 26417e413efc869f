/*
 * Turns a request into the full token sequence for the denoiser. Each reference image is resized
 * and cropped, kept as a signed latent input, and shrunk again for the vision encoder, while its
 * placeholder tokens are added to the chat prompt. After the text come the patch blocks of the
 * output image and then of the references, and positions, token types and the patch mask are
 * worked out over that whole length. The vision encoder runs last, once the layout has been
 * accepted. A failure at any of these steps returns an empty record.
 */
#include "conditioning/hidream_o1_conditioner.h"

#include <algorithm>

#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "model/diffusion/hidream_o1/hidream_o1_layout.h"

namespace HiDreamO1 {

namespace {

const char* const kChatTail = "<|im_end|>\n<|im_start|>assistant\n<|boi_token|><|tms_token|>";

// Cells of a side, rounded up: the runner pads a side off the grid, so the
// sequence must count the padded patches.
int cells(int64_t side) { return (int)((side + kCell - 1) / kCell); }

// Maps the range 0..1 to -1..1, so 0.25 becomes -0.5.
sd::Tensor<float> to_signed(const sd::Tensor<float>& x) { return x * 2.0f - 1.0f; }

}  // namespace

std::string unfit_request(int width, int height) {
    // Also refuses the -1 that ConditionerParams holds when no size was given.
    if (width < kCell || height < kCell) {
        return "hidream_o1: the image must be at least " + std::to_string(kCell) + " pixels on each side, not " +
               std::to_string(width) + "x" + std::to_string(height);
    }
    return {};
}

HiDreamO1Conditioner::HiDreamO1Conditioner(ggml_backend_t backend,
                                           const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : tokenizer("") {
    vision = std::make_shared<HiDreamO1VisionRunner>(backend, tensor_storage_map, std::move(weight_manager));
}

void HiDreamO1Conditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vision->get_param_tensors(tensors, "model");
}

void HiDreamO1Conditioner::set_max_graph_vram_bytes(uint64_t bytes) { vision->set_max_graph_vram_bytes(bytes); }

void HiDreamO1Conditioner::set_flash_attention_enabled(bool enabled) { vision->set_flash_attention_enabled(enabled); }

void HiDreamO1Conditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    vision->set_weight_adapter(adapter);
}

void HiDreamO1Conditioner::runner_done() { vision->runner_done(); }

SDCondition HiDreamO1Conditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const std::string unfit = unfit_request(params.width, params.height);
    if (!unfit.empty()) {
        LOG_ERROR("%s", unfit.c_str());
        return {};
    }
    SDCondition cond;
    std::string prompt = "<|im_start|>user\n";
    std::vector<Grid> grids;
    std::vector<int> leads;
    std::vector<std::pair<int, sd::Tensor<float>>> vision_inputs;
    const std::vector<sd::Tensor<float>> none;
    const std::vector<sd::Tensor<float>>& refs = params.ref_images ? *params.ref_images : none;
    if (!refs.empty()) {
        const RefScale scale = reference_scale((int)refs.size(), params.width, params.height);
        // Widened before the multiplication so that a large side cannot overflow an int.
        const int64_t area   = (int64_t)scale.side * scale.side;
        for (const auto& ref : refs) {
            const auto& s = ref.shape();
            // The element count rejects a batch that the first three dimensions would let through:
            // [w, h, 3, 2] holds twice w * h * 3 values.
            if (s.size() < 3 || s[0] <= 0 || s[1] <= 0 || s[2] != 3 || ref.numel() != s[0] * s[1] * 3) {
                LOG_ERROR("hidream_o1 conditioner: a reference image must be one RGB picture");
                return {};
            }
            const int w = (int)s[0], h = (int)s[1];
            const Size target   = resize_to_area_size(w, h, area);
            const CoverPlan plan = cover_plan(w, h, target);
            const sd::Tensor<float> pic = ref.reshape({w, h, 3, 1});
            sd::Tensor<float> r = sd::ops::interpolate(pic, {plan.resized.w, plan.resized.h, 3, 1},
                                                       sd::ops::InterpolateMode::Bicubic, false, false);
            // The resized picture covers the target and overhangs it along one axis, so the cut is
            // made either in rows (axis 1) or in columns (axis 0).
            r = plan.crop_rows ? sd::ops::slice(r, 1, plan.offset, plan.offset + target.h)
                               : sd::ops::slice(r, 0, plan.offset, plan.offset + target.w);
            // Bicubic interpolation can overshoot the input range; without the clamp the signed
            // values could leave -1..1.
            r = sd::ops::clamp(r, 0.0f, 1.0f);
            const Size vs = vision_size(target, scale.budget);
            // Made from the cropped picture, so the vision encoder sees the same part of the
            // reference as the latent input.
            sd::Tensor<float> v =
                sd::ops::interpolate(r, {vs.w, vs.h, 3, 1}, sd::ops::InterpolateMode::Nearest, false, false);
            cond.ref_latents.push_back(to_signed(r));
            // The number of tokens up to and including the start marker equals the index of the
            // first placeholder after it, because indices count from 0. It has to be taken before
            // the placeholders are appended.
            const int index = (int)tokenizer.encode(prompt + "<|vision_start|>", nullptr).size();
            prompt += "<|vision_start|>";
            // One placeholder per cell, matching the grid pushed below: a picture 4 cells wide and
            // 3 high gives 12 placeholders and the grid {1, 3, 4}.
            const int pads = (vs.w / kCell) * (vs.h / kCell);
            for (int j = 0; j < pads; j++) prompt += "<|image_pad|>";
            prompt += "<|vision_end|>";
            vision_inputs.emplace_back(index, to_signed(v));
            grids.push_back({1, vs.h / kCell, vs.w / kCell});
            leads.push_back(0);
        }
    }
    prompt += params.text;
    prompt += kChatTail;
    const std::vector<int32_t> text = tokenizer.encode(prompt, nullptr);
    const int64_t n                 = (int64_t)text.size();

    std::vector<int> all(text.begin(), text.end());
    // The start token takes the place of the first cell, so a block has exactly gw * gh ids: 3 by
    // 2 cells give 1 start id and 5 image ids. grids and leads gain one entry each, in the order
    // in which the blocks stand in the sequence.
    auto push_block = [&](int64_t w, int64_t h) {
        const int gw = cells(w), gh = cells(h);
        all.push_back(VISION_START_TOKEN_ID);
        all.insert(all.end(), (size_t)gw * gh - 1, IMAGE_TOKEN_ID);
        grids.push_back({1, gh, gw});
        leads.push_back(1);
    };
    push_block(params.width, params.height);
    for (const auto& r : cond.ref_latents) push_block(r.shape()[0], r.shape()[1]);

    std::vector<int> pos;
    std::string err;
    if (!build_position_ids(all, grids, leads, pos, &err)) {
        LOG_ERROR("hidream_o1 conditioner: %s", err.c_str());
        return {};
    }
    const int64_t L = (int64_t)all.size();
    std::vector<int> types((size_t)L, 0), extra((size_t)L, 0);
    // Type 1 starts at the last chat token, while the patch mask starts one later. With n = 10 and
    // L = 16, types is 1 at 9..15 and extra is 1 at 10..15.
    for (int64_t i = std::max<int64_t>(n - 1, 0); i < L; i++) types[(size_t)i] = 1;
    for (int64_t i = n; i < L; i++) extra[(size_t)i] = 1;
    // Holds the n chat ids only; the types and the mask span the whole length L.
    cond.input_ids   = sd::Tensor<int>({n}, std::vector<int>(text.begin(), text.end()));
    cond.input_pos   = sd::Tensor<int>({4 * L}, pos);
    cond.token_types = sd::Tensor<int>({L}, types);
    cond.extra_ids   = sd::Tensor<int>({L}, extra);

    for (auto& [index, image] : vision_inputs) {
        auto e = vision->compute(n_threads, image);
        if (!e.has_value() || e->empty()) {
            LOG_ERROR("hidream_o1 conditioner: encode VLM image failed");
            return {};
        }
        cond.image_embeds.emplace_back(index, std::move(*e));
    }
    return cond;
}

}  // namespace HiDreamO1
