/*
 * Loads a request's identity embedding and lends it to the Flux runs, and defines the attention
 * block in which image tokens read those identity tokens. prepare_condition fills id_embedding and
 * weight from the request, and before_diffusion later stores a pointer to id_embedding in the
 * run's parameters. The extension must therefore stay alive, and its condition must not be reset,
 * while a run still uses that pointer. A failed load gives an empty tensor, which before_diffusion
 * skips, so an unusable embedding file leaves the image without the identity instead of stopping
 * the request.
 */
#include "extensions/pulid_extension.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "gguf.h"

// ---------------------------------------------------------------- block

PuLIDPerceiverAttentionCA::PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim)
    : dim(dim), dim_head(dim_head), heads(heads), kv_dim(kv_dim), inner(dim_head * heads) {
    blocks["norm1"] = std::make_shared<LayerNorm>(kv_dim, 1e-5f);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["to_q"] = std::make_shared<Linear>(dim, inner, false);
    blocks["to_kv"] = std::make_shared<Linear>(kv_dim, 2 * inner, false);
    blocks["to_out"] = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* PuLIDPerceiverAttentionCA::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents) {
    ggml_context* g = ctx->ggml_ctx;
    x = child<LayerNorm>("norm1")->forward(ctx, x);
    latents = child<LayerNorm>("norm2")->forward(ctx, latents);
    ggml_tensor* q = child<Linear>("to_q")->forward(ctx, latents);
    ggml_tensor* kv = child<Linear>("to_kv")->forward(ctx, x);
    // A row of kv holds the key values first and the value values after them. With 16 heads of 64,
    // inner is 1024, a row is 2048 wide, and in F32 the second view starts 4096 bytes in. Both
    // views keep the stride of the full row, so ggml_cont copies them into contiguous tensors.
    ggml_tensor* k = ggml_cont(g, ggml_view_3d(g, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
    ggml_tensor* v = ggml_cont(g, ggml_view_3d(g, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2],
                                               static_cast<size_t>(inner) * ggml_element_size(kv)));
    // The keys come from the fused key/value projection.
    const bool bf16 = bf16_projections({"to_q", "to_kv"});
    // The queries come from the image tokens, so the result has one row per image token however
    // many identity tokens there are.
    ggml_tensor* a  = ggml_ext_attention_ext(g, ctx->backend, q, k, v, heads, nullptr, false, false, 1.0f, bf16);
    return child<Linear>("to_out")->forward(ctx, a);
}

// ---------------------------------------------------------------- embedding file

namespace {

// Reads exactly out.size() bytes at offset; false when the file is shorter
// or cannot be read.
bool read_file_range(const char* path, uint64_t offset, std::vector<uint8_t>& out) {
    std::FILE* f = sd::platform::open_file(path, "rb");
    if (f == nullptr) {
        return false;
    }
#if defined(_WIN32)
    // An offset above INT64_MAX would become negative in the cast, so it is refused before the
    // seek. The 64-bit seek functions are needed for data lying beyond 2 GiB.
    const bool sought = offset <= static_cast<uint64_t>(INT64_MAX) && _fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
    const bool sought = offset <= static_cast<uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    const bool ok = sought && std::fread(out.data(), 1, out.size(), f) == out.size();
    std::fclose(f);
    return ok;
}

}  // namespace

sd::Tensor<float> load_pulid_id_embedding(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return {};
    }
    // Tensor headers only: the one tensor read is copied from the file below,
    // so neither the file's claimed sizes nor its other tensors decide how
    // much memory is asked for.
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx      = nullptr;  // the headers are read from the gguf context
    gguf_context* gguf = gguf_init_from_file(path, params);
    // Frees the gguf context on whichever return below is taken, so the early exits need no
    // cleanup of their own.
    struct Release {
        gguf_context* gguf;
        ~Release() {
            if (gguf != nullptr) gguf_free(gguf);
        }
    } release{gguf};
    if (gguf == nullptr) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s'", path);
        return {};
    }
    const int64_t index = gguf_find_tensor(gguf, "pulid_id");
    if (index < 0) {
        LOG_WARN("PuLID id-embedding: no 'pulid_id' tensor in '%s'", path);
        return {};
    }
    const int64_t* ne      = gguf_get_tensor_ne(gguf, index);
    const ggml_type type   = gguf_get_tensor_type(gguf, index);
    const int64_t ne0 = ne[0], ne1 = ne[1];
    // The extents come from the file and decide the allocations below, so they are bounded first.
    // Together with the width check further down at most 2048 * 1024 values remain, which is 8 MiB
    // as F32.
    if (ne1 < 1 || ne1 > 1024 || ne0 < 1 || ne0 > 65536 || ne[2] != 1 || ne[3] != 1) {
        LOG_WARN("PuLID id-embedding: implausible shape [%lld, %lld] in '%s'", static_cast<long long>(ne0),
                 static_cast<long long>(ne1), path);
        return {};
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16) {
        LOG_WARN("PuLID id-embedding: unsupported tensor type %s in '%s'", ggml_type_name(type), path);
        return {};
    }
    // The Flux blocks normalise the identity tokens over PULID_ID_WIDTH
    // values: another width could not go through them, so it is refused
    // here rather than at a graph assertion.
    if (ne0 != PULID_ID_WIDTH) {
        LOG_WARN("PuLID id-embedding: width %lld in '%s' is not the %lld the PuLID blocks read; not used",
                 static_cast<long long>(ne0), path, static_cast<long long>(PULID_ID_WIDTH));
        return {};
    }
    // The tensor's offset counts from the start of the data section, so both offsets are added: a
    // section at 4096 and a tensor at 64 give file position 4160.
    std::vector<uint8_t> bytes(gguf_get_tensor_size(gguf, index));
    const uint64_t offset = static_cast<uint64_t>(gguf_get_data_offset(gguf)) +
                            static_cast<uint64_t>(gguf_get_tensor_offset(gguf, index));
    if (!read_file_range(path, offset, bytes)) {
        LOG_WARN("PuLID id-embedding: the data of 'pulid_id' cannot be read from '%s'", path);
        return {};
    }
    // The last axis of 1 is the batch axis that the attention block expects on its identity
    // tokens.
    sd::Tensor<float> out({ne0, ne1, 1});
    const int64_t n = ne0 * ne1;
    float* dst = out.data();
    // The type check above let three types through, so the final branch can only be BF16.
    if (type == GGML_TYPE_F32) {
        const float* src = reinterpret_cast<const float*>(bytes.data());
        std::copy(src, src + n, dst);
    } else if (type == GGML_TYPE_F16) {
        const ggml_fp16_t* src = reinterpret_cast<const ggml_fp16_t*>(bytes.data());
        for (int64_t i = 0; i < n; i++) dst[i] = ggml_fp16_to_fp32(src[i]);
    } else {
        const ggml_bf16_t* src = reinterpret_cast<const ggml_bf16_t*>(bytes.data());
        for (int64_t i = 0; i < n; i++) dst[i] = ggml_bf16_to_fp32(src[i]);
    }
    LOG_INFO("PuLID id-embedding: loaded [%lld, %lld] type=%s from '%s'", static_cast<long long>(ne0),
             static_cast<long long>(ne1), ggml_type_name(type), path);
    return out;
}

// ---------------------------------------------------------------- extension

bool PuLIDExtension::init(const GenerationExtensionInitContext& ctx) {
    // A missing or empty weights path only leaves the extension disabled; the result is true
    // either way.
    enabled = ctx.ctx_params != nullptr && ctx.ctx_params->pulid_weights_path != nullptr &&
              ctx.ctx_params->pulid_weights_path[0] != '\0';
    return true;
}

void PuLIDExtension::reset_runtime_condition() {
    id_embedding = {};
    weight = 1.0f;
}

bool PuLIDExtension::prepare_condition(GenerationExtensionConditionContext& ctx) {
    // Clearing first keeps a request without PuLID parameters from inheriting the previous
    // request's identity. The result is false whether or not an embedding was loaded, so it does
    // not tell the two apart.
    reset_runtime_condition();
    if (enabled && ctx.pulid_params != nullptr) {
        id_embedding = load_pulid_id_embedding(ctx.pulid_params->id_embed_path);
        weight = ctx.pulid_params->strength;
    }
    return false;
}

void PuLIDExtension::before_diffusion(DiffusionParams& params, int /*step*/) const {
    if (!enabled || id_embedding.empty()) {
        return;
    }
    // get_if gives null when the parameters belong to another model family, which are then left
    // untouched.
    if (FluxDiffusionExtra* extra = std::get_if<FluxDiffusionExtra>(&params.extra)) {
        extra->pulid_id_embedding = &id_embedding;
        extra->pulid_weight = weight;
    }
}

std::shared_ptr<GenerationExtension> create_pulid_extension() { return std::make_shared<PuLIDExtension>(); }
