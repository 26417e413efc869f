/*
 * Turns a tensor's directory entry into the sizes and byte ranges needed to read it, and matches
 * names against a skip list. The size in the delivered type comes from the extents; the size in
 * the file is then derived from it or from the element count, depending on the source-format
 * flags. stored_pieces builds on that file size when the record has no piece list.
 */
#include "core/tensor/tensor_storage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

TensorStorage::TensorStorage(std::string name_, ggml_type type_, const int64_t* ne_, int n_dims_,
                             uint64_t file_index_, uint64_t offset_)
    : name(std::move(name_)), type(type_), n_dims(n_dims_), file_index(file_index_), offset(offset_) {
    // Trailing extents become 1 so that the five-way products below hold for any lower rank.
    for (int i = 0; i < 5; i++) {
        ne[i] = (ne_ != nullptr && i < n_dims_) ? ne_[i] : 1;
    }
}

int64_t TensorStorage::nelements() const {
    return ne[0] * ne[1] * ne[2] * ne[3] * ne[4];
}

uint64_t TensorStorage::nbytes() const {
    // Multiplies before dividing because block types have a size per block, not per element: 64
    // elements in blocks of 32 at 18 bytes take 36 bytes.
    const uint64_t n = (uint64_t)ne[0] * (uint64_t)ne[1] * (uint64_t)ne[2] * (uint64_t)ne[3] * (uint64_t)ne[4];
    return n * (uint64_t)ggml_type_size(type) / (uint64_t)ggml_blck_size(type);
}

uint64_t TensorStorage::nbytes_to_read() const {
    // Counts elements, since the delivered type is wider than the one byte stored for each.
    if (is_f8_e4m3 || is_f8_e5m2) {
        return static_cast<uint64_t>(nelements());
    }
    // Ten values delivered as F32 are 40 bytes here but 80 in the file.
    if (is_f64 || is_i64) {
        return nbytes() * 2;
    }
    return nbytes();
}

std::vector<StoredPiece> stored_pieces(const TensorStorage& r) {
    if (!r.pieces.empty()) {
        return r.pieces;
    }
    // The null bytes and scale mean the data comes from the file and is taken as stored.
    return {StoredPiece{r.file_index, r.zip_entry_index, r.offset, r.nbytes_to_read(), nullptr, nullptr}};
}

std::string TensorStorage::to_string() const {
    const char* label;
    if (is_f8_e4m3) {
        label = "f8_e4m3";
    } else if (is_f8_e5m2) {
        label = "f8_e5m2";
    } else if (is_f64) {
        label = "f64";
    } else if (is_i64) {
        label = "i64";
    } else {
        label = ggml_type_name(type);
    }
    char buf[256];
    snprintf(buf, sizeof(buf), " | %s | %d [%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "]", label,
             n_dims, ne[0], ne[1], ne[2], ne[3], ne[4]);
    // The name is joined outside the fixed buffer, so a long one is not cut.
    return name + buf;
}

static const char* const unused_tensors[] = {
    "betas",
    "alphas_cumprod_prev",
    "sqrt_alphas_cumprod",
    "sqrt_one_minus_alphas_cumprod",
    "log_one_minus_alphas_cumprod",
    "sqrt_recip_alphas_cumprod",
    "sqrt_recipm1_alphas_cumprod",
    "posterior_variance",
    "posterior_log_variance_clipped",
    "posterior_mean_coef1",
    "posterior_mean_coef2",
    "cond_stage_model.transformer.text_model.embeddings.position_ids",
    "cond_stage_model.1.model.text_model.embeddings.position_ids",
    "cond_stage_model.transformer.vision_model.embeddings.position_ids",
    "cond_stage_model.model.logit_scale",
    "conditioner.embedders.0.transformer.text_model.embeddings.position_ids",
    "conditioner.embedders.0.model.logit_scale",
    "conditioner.embedders.1.model.logit_scale",
    "model.diffusion_model.time_embedding.cond_proj.weight",
    "unet.time_embedding.cond_proj.weight",
    "model_ema.decay",
    "model_ema.num_updates",
    "model_ema.diffusion_model",
    "embedding_manager",
    "denoiser.sigmas",
    "text_encoders.t5xxl.transformer.encoder.embed_tokens.weight",
    "ztsnr",
    "edm_vpred.sigma_min",
    "text_encoders.llm.output.weight",
    "text_encoders.llm.lm_head.",
};

bool is_unused_tensor(const std::string& name) {
    for (const char* prefix : unused_tensors) {
        // A name shorter than the prefix compares unequal, so "beta" is kept while "betas" and
        // "betas.x" match.
        if (name.compare(0, strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    return false;
}
