/*
 * Turns a prompt into the condition record of a CLIP-based diffusion model. The text is split into
 * weighted pieces and tokenized, the ids are encoded in chunks of kChunkLen by one text tower or
 * by the two of SDXL, and the weighted chunks are joined along the token axis. Textual-inversion
 * words are resolved during tokenization: the tokenizer's callback loads their rows into tables
 * that the later encoder runs read, so tokenizing has to come before encoding. SDXL also gets a
 * pooled vector extended with size embeddings. Failures are logged and give an empty record, and
 * runtime settings are passed on to whichever engine runners exist.
 */
#include "conditioning/conditioner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/tensor/prompt_attention.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "ggml.h"
#include "loading/model_loader.h"

#if defined(QD_HAVE_CLIP_RUNNER)
#include "model/te/clip.h"
#endif

// ------------------------------------------------------------ SDCondition

SDCondition::SDCondition(SDCondition&& other) noexcept {
    *this = std::move(other);
}

// Moves member by member and then empties the source, so a moved-from record can be reused or
// tested with empty(). A new field has to be added here by hand, or it is silently lost on every
// move, including the move constructor, which delegates to this operator.
SDCondition& SDCondition::operator=(SDCondition&& other) noexcept {
    // Without this guard a self-move would reach the clear() calls below and wipe the record's own
    // lists.
    if (this == &other) {
        return *this;
    }
    context = std::move(other.context);
    pooled = std::move(other.pooled);
    c_concat = std::move(other.c_concat);
    target_input_ids = std::move(other.target_input_ids);
    target_input_weights = std::move(other.target_input_weights);
    input_ids = std::move(other.input_ids);
    input_pos = std::move(other.input_pos);
    token_types = std::move(other.token_types);
    extra_ids = std::move(other.extra_ids);
    image_embeds = std::move(other.image_embeds);
    ref_latents = std::move(other.ref_latents);
    extra_tensors = std::move(other.extra_tensors);
    extra_values = std::move(other.extra_values);
    byt5_hidden_states = std::move(other.byt5_hidden_states);
    // Moved-from vectors are unspecified; leave the source plainly empty.
    other.image_embeds.clear();
    other.ref_latents.clear();
    other.extra_tensors.clear();
    other.extra_values.reset();
    other.byt5_hidden_states.clear();
    return *this;
}

// Tests content rather than list length: a record whose lists hold nothing but empty tensors still
// counts as empty. Failed encodes return a default-constructed record, so callers can detect them
// here.
bool SDCondition::empty() const {
    if (!context.empty() || !pooled.empty() || !c_concat.empty() || !target_input_ids.empty() ||
        !target_input_weights.empty() || !input_ids.empty() || !input_pos.empty() || !token_types.empty() ||
        !extra_ids.empty()) {
        return false;
    }
    for (const auto& e : image_embeds) {
        if (!e.second.empty()) {
            return false;
        }
    }
    for (const auto* list : {&ref_latents, &extra_tensors, &byt5_hidden_states}) {
        for (const auto& t : *list) {
            if (!t.empty()) {
                return false;
            }
        }
    }
    return true;
}

// ------------------------------------------------------------ token weights

static float mean_of(const sd::Tensor<float>& t) {
    // Summed in double, since adding many floats in single precision would lose the small ones. An
    // empty tensor would give 0/0; apply_token_weights returns before that can happen.
    double sum = 0.0;
    for (float v : t.values()) {
        sum += v;
    }
    return static_cast<float>(sum / static_cast<double>(t.numel()));
}

// The bound is the largest finite float. Infinity exceeds it and a comparison with NaN is false,
// so both are rejected by the one test.
static bool finite_float(float v) {
    return std::fabs(v) <= 3.4028235e38f;
}

// Scales each token's hidden vector by its prompt weight, then rescales the whole tensor so that
// its mean is what it was before. With width 1, values 1 and 3 and weights 1 and 2 give 1 and 6;
// the mean went from 2 to 3.5, so everything is multiplied by 2/3.5, giving about 0.57 and 3.43,
// mean 2 again.
sd::Tensor<float> apply_token_weights(sd::Tensor<float> hidden_states, const std::vector<float>& weights) {
    if (hidden_states.empty()) {
        return hidden_states;
    }
    // An unweighted prompt leaves here untouched, free of rounding from the rescale. An empty
    // weight list also counts as all ones, and a NaN weight does not.
    bool all_one = true;
    for (float w : weights) {
        if (!(w == 1.0f)) {
            all_one = false;
            break;
        }
    }
    if (all_one) {
        return hidden_states;
    }
    // A single hidden vector gets a token axis of length 1, so that shape()[1] below exists and is
    // the token count.
    if (hidden_states.dim() == 1) {
        hidden_states.unsqueeze_(1);
    }
    // A count mismatch aborts the process instead of returning an error, so callers have to
    // compare the counts first if they want to recover.
    GGML_ASSERT(static_cast<size_t>(hidden_states.shape()[1]) == weights.size());
    const float before = mean_of(hidden_states);
    // The shape [1, n] lets one weight per token stretch over the whole hidden axis.
    sd::Tensor<float> w({1, static_cast<int64_t>(weights.size())}, weights);
    hidden_states *= w;
    const float after = mean_of(hidden_states);
    // A zero mean would divide by zero and a non-finite one would spread to every value. In those
    // cases the weighted values stay without the rescale.
    if (finite_float(before) && finite_float(after) && after != 0.0f) {
        hidden_states *= before / after;
    }
    return hidden_states;
}

// Sinusoidal embedding of one number in 256 values: 128 cosines followed by 128 sines. The
// frequency falls from 1 at j = 0 through 0.01 at j = 64 towards 1/10000. A value of 0 gives 128
// ones and then 128 zeros; a value of 1024 has the angle 10.24 at j = 64.
std::vector<float> sdxl_size_embedding(float value) {
    const int half = 128;
    std::vector<float> out(2 * half);
    for (int j = 0; j < half; j++) {
        // The exponent is computed in double, which also keeps j / half from being an integer
        // division that would yield 0 throughout.
        const float f = static_cast<float>(std::exp(-std::log(10000.0) * j / half));
        out[j] = std::cos(f * value);
        out[half + j] = std::sin(f * value);
    }
    return out;
}

// The family decides how many towers are built, their sizes, the default clip skip and whether a
// pooled vector is made. A version that is not listed becomes NONE, for which the building
// constructor creates no encoder, so encoding later ends in a logged error.
CLIPFamily clip_family_of(SDVersion version) {
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SDXS_512_DS:
            return CLIPFamily::SD1;
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_09:
            return CLIPFamily::SD2;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            return CLIPFamily::SDXL;
        case VERSION_SVD:
            return CLIPFamily::SVD;
        default:
            return CLIPFamily::NONE;
    }
}

// ------------------------------------------------------------ engine encoder

#if defined(QD_HAVE_CLIP_RUNNER)
namespace {

// Adapter that puts an engine CLIP runner behind the CLIPTextEncoder interface, so the conditioner
// can work with any encoder passed to its second constructor. It shares ownership of the runner
// and is told the hidden width at construction.
class RunnerCLIPTextEncoder : public CLIPTextEncoder {
public:
    RunnerCLIPTextEncoder(std::shared_ptr<CLIPTextModelRunner> runner, std::string prefix, int hidden)
        : runner_(std::move(runner)), prefix_(std::move(prefix)), hidden_(hidden) {}
    int hidden_size() const override { return hidden_; }
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<int>& ids, int custom_rows, const float* custom_row_data,
                             uint64_t pooled_index, bool pooled, int clip_skip) override {
        return runner_->compute(n_threads, ids, custom_rows, custom_row_data, pooled_index, pooled, clip_skip, false,
                                true, true);
    }
    // Non-owning pointer, valid as long as this encoder lives. The settings forwarding further
    // down reaches the engine through it.
    GGMLRunner* runner() override { return runner_.get(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override {
        runner_->get_param_tensors(tensors, prefix);
    }

private:
    std::shared_ptr<CLIPTextModelRunner> runner_;
    std::string prefix_;
    int hidden_;
};

// Builds one tower. clip_version is used twice, as the CLIPVersion value and as the index into the
// width table: 0 is 768 wide, 1 is 1024 and 2 is 1280. The table has to follow the enum's order,
// and the index is not range-checked.
std::shared_ptr<CLIPTextEncoder> make_engine_encoder(ggml_backend_t backend,
                                                     const OrderedMap<std::string, TensorStorage>& tensors,
                                                     const std::string& prefix, int clip_version, bool final_norm,
                                                     bool f32_table, std::shared_ptr<RunnerWeightManager> wm) {
    static const int hidden[] = {768, 1024, 1280};
    auto runner = std::make_shared<CLIPTextModelRunner>(backend, tensors, prefix,
                                                        static_cast<CLIPVersion>(clip_version), final_norm,
                                                        f32_table, wm);
    return std::make_shared<RunnerCLIPTextEncoder>(runner, prefix, hidden[clip_version]);
}

}  // namespace
#endif

// ------------------------------------------------------------ CLIP conditioner

static const char* kTextPrefix = "cond_stage_model.transformer.text_model";
// Both prefixes serve when a tower is built from the stored tensors and again when
// get_param_tensors names its parameters, so the two uses have to stay in step.
static const char* kTextPrefix2 = "cond_stage_model.1.transformer.text_model";

// Embedding words are registered before any tower is built, because whether there are any is an
// argument of the build. The towers themselves depend on the family; SVD and NONE leave both
// pointers null.
FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(
    ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
    const std::map<std::string, std::string>& embeddings, SDVersion version,
    std::shared_ptr<RunnerWeightManager> weight_manager)
    : version(version), tokenizer(clip_family_of(version) == CLIPFamily::SD2 ? 0 : kEosId) {
    register_embeddings(embeddings);
    // Decided from the registered words, not from loaded rows: the files are not opened until a
    // prompt uses a word, and by then the tower already exists.
    const bool f32_table = !embedding_files.empty();
#if defined(QD_HAVE_CLIP_RUNNER)
    // SD1 and SD2 use one tower with the final norm on. SDXL uses a 768-wide and a 1280-wide
    // tower, both with it off.
    switch (clip_family_of(version)) {
        case CLIPFamily::SD1:
            text_runner = make_engine_encoder(backend, tensor_storage_map, kTextPrefix, 0, true, f32_table, weight_manager);
            break;
        case CLIPFamily::SD2:
            text_runner = make_engine_encoder(backend, tensor_storage_map, kTextPrefix, 1, true, f32_table, weight_manager);
            break;
        case CLIPFamily::SDXL:
            text_runner = make_engine_encoder(backend, tensor_storage_map, kTextPrefix, 0, false, f32_table, weight_manager);
            text_runner_2 =
                make_engine_encoder(backend, tensor_storage_map, kTextPrefix2, 2, false, f32_table, weight_manager);
            break;
        default:
            break;
    }
#else
    (void)backend;
    (void)tensor_storage_map;
    (void)weight_manager;
    (void)f32_table;
    // SVD is left out of the message because it has no prompt tower in the other branch either.
    if (clip_family_of(version) != CLIPFamily::SVD) {
        LOG_ERROR("the CLIP text encoder is not part of this build; prompts cannot be encoded");
    }
#endif
}

// Takes ready-made encoders instead of building them. Either may be null: nothing fails here, and
// encoding reports a tower that the family needs but lacks. In the initializer list the name
// inside the parentheses is the parameter, the one outside is the member.
FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(
    SDVersion version, const std::map<std::string, std::string>& embeddings,
    std::shared_ptr<CLIPTextEncoder> text_runner, std::shared_ptr<CLIPTextEncoder> text_runner_2)
    : version(version),
      tokenizer(clip_family_of(version) == CLIPFamily::SD2 ? 0 : kEosId),
      text_runner(std::move(text_runner)),
      text_runner_2(std::move(text_runner_2)) {
    register_embeddings(embeddings);
}

// Stores words with ASCII letters lowered, so lookup ignores case; other bytes are kept as they
// are. Two names that differ in case alone collapse into one entry. The map is walked in sorted
// order with capitals first, so of "Foo" and "foo" the path of "foo" stays.
void FrozenCLIPEmbedderWithCustomWords::register_embeddings(const std::map<std::string, std::string>& embeddings) {
    for (const auto& kv : embeddings) {
        std::string word = kv.first;
        for (char& c : word) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        embedding_files[word] = kv.second;
        tokenizer.add_special_token(word);
    }
}

// Makes the hook that the tokenizer calls for a word. It returns true with the ids appended when
// the word is a registered embedding that could be loaded, and false otherwise. The lambda
// captures this, so it must not outlive the conditioner, and calling it can grow the custom row
// tables.
on_new_token_cb_t FrozenCLIPEmbedderWithCustomWords::word_callback() {
    return [this](std::string& word, std::vector<int32_t>& ids) -> bool {
        std::string lower = word;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        // The lowering above has to match the one in register_embeddings, or words typed with
        // capitals would miss their entry. It works on a copy, so the tokenizer's own word is
        // unchanged.
        auto it = embedding_files.find(lower);
        if (it == embedding_files.end()) {
            return false;
        }
        return load_embedding(lower, it->second, ids);
    };
}

// Produces ids and weights as parallel lists: every id from a piece carries that piece's weight.
// An embedding word with four rows therefore adds four ids with the same weight.
std::pair<std::vector<int>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(const std::string& text,
                                                                                          size_t length, size_t limit,
                                                                                          bool allow_chunking) {
    sd::WeightedPieces pieces = sd::parse_prompt_attention(text);
    {
        std::stringstream ss;
        ss << "[";
        for (const auto& p : pieces) {
            ss << "['" << p.first << "', " << p.second << "], ";
        }
        ss << "]";
        LOG_DEBUG("parse '%s' to %s", text.c_str(), ss.str().c_str());
    }
    std::vector<int32_t> ids;
    std::vector<float> weights;
    auto cb = word_callback();
    for (const auto& p : pieces) {
        // The marker needs both the text and the weight -1. A piece that reads BREAK with another
        // weight is encoded as ordinary text.
        if (p.first == "BREAK" && p.second == -1.0f) {
            // Fills up to the next multiple of 75 so that the following text starts a new chunk:
            // 80 ids leave a remainder of 5 and get 70 more, making 150. At a remainder of 0, as
            // at the start of a prompt or after two markers in a row, nothing is added and no
            // blank chunk arises.
            const size_t rem = ids.size() % 75;
            if (rem != 0) {
                const size_t pad = 75 - rem;
                ids.insert(ids.end(), pad, kEosId);
                // Filler gets the neutral weight 1, which keeps the lists equally long and lets an
                // otherwise unweighted prompt skip the weighting.
                weights.insert(weights.end(), pad, 1.0f);
                LOG_DEBUG("BREAK token encountered, padding current chunk by %zu tokens.", pad);
            }
            continue;
        }
        std::vector<int32_t> piece_ids = tokenizer.encode(p.first, cb);
        ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
        weights.insert(weights.end(), piece_ids.size(), p.second);
    }
    // Weights are passed along with the ids so that both are padded together; the encoding step
    // later cuts chunks from the two lists with the same offsets.
    tokenizer.pad_tokens(ids, &weights, nullptr, length, limit, allow_chunking);
    return {std::vector<int>(ids.begin(), ids.end()), weights};
}

// Uses the same hook as tokenize, so an embedding word yields its row ids and may be loaded by
// this call. No padding is added.
std::vector<int> FrozenCLIPEmbedderWithCustomWords::convert_token_to_id(std::string word) {
    std::vector<int32_t> ids = tokenizer.encode(word, word_callback());
    return std::vector<int>(ids.begin(), ids.end());
}

// Width of the context that encoding will produce, or an empty result while a needed tower is
// missing. For SDXL the towers are joined along the hidden axis, so the engine pair gives 768 +
// 1280 = 2048.
Conditioner::GivenWidth FrozenCLIPEmbedderWithCustomWords::context_width() const {
    const bool two_towers = clip_family_of(version) == CLIPFamily::SDXL;
    if (!text_runner || (two_towers && !text_runner_2)) return {};
    if (!two_towers) return {text_runner->hidden_size(), "CLIP text encoder"};
    return {static_cast<int64_t>(text_runner->hidden_size()) + text_runner_2->hidden_size(),
            "CLIP-L + CLIP-G text encoder pair"};
}

SDCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition(int n_threads, const ConditionerParams& params) {
    auto tokens = tokenize(params.text, kChunkLen, kChunkLen, true);
    return get_learned_condition_common(n_threads, tokens.first, tokens.second, params.clip_skip, params.width,
                                        params.height, params.zero_embedding, params.cancelled);
}

// Encodes chunk by chunk and joins the results. An error or cancellation in any chunk discards the
// chunks already done, so the caller gets either the full context or an empty record.
SDCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition_common(int n_threads, const std::vector<int>& ids,
                                                                           const std::vector<float>& weights,
                                                                           int clip_skip, int width, int height,
                                                                           bool zero_embedding,
                                                                           const std::function<bool()>& cancelled) {
    const int64_t t0 = ggml_time_ms();
    const CLIPFamily family = clip_family_of(version);
    const bool sdxl = family == CLIPFamily::SDXL;
    // A value below 1 means the family default: 2 for SD2 and SDXL, 1 for the others.
    if (clip_skip < 1) {
        clip_skip = (family == CLIPFamily::SD2 || sdxl) ? 2 : 1;
    }
    if (text_runner == nullptr || (sdxl && text_runner_2 == nullptr)) {
        LOG_ERROR("cannot encode the prompt: the text encoder of this model is not loaded");
        return SDCondition();
    }
    // Chunks are cut from both lists with the same ranges, so a shorter weight list would be read
    // past its end. Extra weights do no harm and are ignored.
    if (weights.size() < ids.size()) {
        LOG_ERROR("cannot encode the prompt: %zu weights for %zu tokens", weights.size(), ids.size());
        return SDCondition();
    }
    sd::Tensor<float> context;
    sd::Tensor<float> pooled;
    // Runs over whole chunks; a tail shorter than kChunkLen is not encoded. With no whole chunk
    // the context stays empty, and for SDXL the missing pooled vector is then reported below.
    for (size_t i = 0; (i + 1) * kChunkLen <= ids.size(); i++) {
        // Asked once per chunk, before its encoder runs, so a run already under way finishes
        // first. The callback itself may be unset.
        if (cancelled && cancelled()) {
            LOG_ERROR("prompt encoding cancelled after %zu of %zu chunks", i, ids.size() / kChunkLen);
            return SDCondition();
        }
        std::vector<int> chunk_ids(ids.begin() + i * kChunkLen, ids.begin() + (i + 1) * kChunkLen);
        std::vector<float> chunk_weights(weights.begin() + i * kChunkLen, weights.begin() + (i + 1) * kChunkLen);
        sd::Tensor<int> input({kChunkLen}, chunk_ids);
        // The last position stands when a chunk has no end token; SDXL moves it to the first end
        // token below.
        uint64_t pooled_index = kChunkLen - 1;
        sd::Tensor<int> input2;
        if (sdxl) {
            // The two SDXL towers want different filler. The second one gets a copy in which
            // everything after the first end token is 0, while the first tower keeps the ids as
            // tokenized. With the end token at position 6, pooled_index is 6 and positions 7
            // onward become 0.
            auto it = std::find(chunk_ids.begin(), chunk_ids.end(), kEosId);
            std::vector<int> ids2 = chunk_ids;
            if (it != chunk_ids.end()) {
                pooled_index = std::min<uint64_t>(static_cast<uint64_t>(it - chunk_ids.begin()), kChunkLen - 1);
                std::fill(ids2.begin() + (it - chunk_ids.begin()) + 1, ids2.end(), 0);
            }
            input2 = sd::Tensor<int>({kChunkLen}, ids2);
        }
        // The custom rows are passed on each run because prompts can add to them between runs. Ids
        // of kVocabSize and up refer to these rows.
        sd::Tensor<float> hidden = text_runner->encode(n_threads, input, custom_row_count,
                                                       custom_rows.empty() ? nullptr : custom_rows.data(), pooled_index,
                                                       false, clip_skip);
        if (hidden.empty()) {
            LOG_ERROR("text encoder run failed for prompt chunk %zu", i + 1);
            return SDCondition();
        }
        // Brings the result to three axes, hidden by tokens by 1, so the joins and the token count
        // check below can rely on fixed positions.
        while (hidden.dim() < 3) {
            hidden.unsqueeze_(static_cast<size_t>(hidden.dim()));
        }
        if (sdxl) {
            sd::Tensor<float> hidden2 =
                text_runner_2->encode(n_threads, input2, custom_row_count_2,
                                      custom_rows_2.empty() ? nullptr : custom_rows_2.data(), pooled_index, false,
                                      clip_skip);
            if (hidden2.empty()) {
                LOG_ERROR("second text encoder run failed for prompt chunk %zu", i + 1);
                return SDCondition();
            }
            while (hidden2.dim() < 3) {
                hidden2.unsqueeze_(static_cast<size_t>(hidden2.dim()));
            }
            // Axis 0 is the hidden axis: the token count stays and each token's vector becomes the
            // first tower's values followed by the second's.
            hidden = sd::ops::concat(hidden, hidden2, 0);
            // The pooled vector comes from the first chunk and needs a run of its own with the
            // pooled flag set. Later chunks of a long prompt do not affect it.
            if (i == 0) {
                pooled = text_runner_2->encode(n_threads, input2, custom_row_count_2,
                                               custom_rows_2.empty() ? nullptr : custom_rows_2.data(), pooled_index,
                                               true, clip_skip);
                if (pooled.empty()) {
                    LOG_ERROR("pooled text encoder run failed");
                    return SDCondition();
                }
            }
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms",
                  static_cast<long long>(ggml_time_ms() - t0));
        // Checked before weighting, where a wrong token count could trip the assertion and end the
        // process.
        if (hidden.shape()[1] != kChunkLen) {
            LOG_ERROR("text encoder returned %lld tokens for a chunk of %d", static_cast<long long>(hidden.shape()[1]),
                      kChunkLen);
            return SDCondition();
        }
        // The mean is restored per chunk, so heavy weights in one chunk do not change the level of
        // another.
        hidden = apply_token_weights(std::move(hidden), chunk_weights);
        // Zeroing comes after the encoder run, so the context keeps its normal shape. The pooled
        // vector is not touched.
        if (zero_embedding) {
            std::fill(hidden.values().begin(), hidden.values().end(), 0.0f);
        }
        // Axis 1 is the token axis, so two chunks give a context of 2 * kChunkLen tokens.
        context = context.empty() ? std::move(hidden) : sd::ops::concat(context, hidden, 1);
    }
    SDCondition cond;
    cond.context = std::move(context);
    if (sdxl) {
        if (pooled.empty()) {
            LOG_ERROR("no pooled text vector for the size condition");
            return SDCondition();
        }
        // 2816 is 1280 pooled values plus six size embeddings of 256. A shorter pooled vector
        // leaves zeros behind it and a longer one is cut, so the embeddings always begin at 1280.
        std::vector<float> vec(2816, 0.0f);
        size_t offset = 0;
        const size_t np = std::min<size_t>(pooled.values().size(), 1280);
        std::copy(pooled.values().begin(), pooled.values().begin() + np, vec.begin());
        offset += 1280;
        // SDXL's order is original size, crop offset and target size, height before width. Both
        // sizes are the requested image size and the crop is zero. Swapping entries would keep the
        // length right and still give the model wrong conditions.
        const float pairs[6] = {static_cast<float>(height), static_cast<float>(width), 0.0f, 0.0f,
                                static_cast<float>(height), static_cast<float>(width)};
        for (float v : pairs) {
            std::vector<float> e = sdxl_size_embedding(v);
            std::copy(e.begin(), e.end(), vec.begin() + offset);
            offset += e.size();
        }
        GGML_ASSERT(offset == vec.size());
        cond.pooled = sd::Tensor<float>({2816}, std::move(vec));
    }
    return cond;
}

// ------------------------------------------------------------ textual inversion

static bool rows_to_f32(const ggml_tensor* t, std::vector<float>& out) {
    // Resizes the output to the tensor's element count and overwrites it, so one buffer can serve
    // several calls. F32 data is copied as it is; other types go through ggml's converter.
    const int64_t n = ggml_nelements(t);
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), t->data, static_cast<size_t>(n) * sizeof(float));
        return true;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    // Types that ggml cannot turn into floats are refused, and the caller then treats the tensor
    // as missing.
    if (traits == nullptr || traits->to_float == nullptr) {
        return false;
    }
    traits->to_float(t->data, out.data(), n);
    return true;
}

// Appends an embedding's rows to the custom tables and its ids to the token list. A row's id is
// kVocabSize plus its index in the table, so rows must never be removed or reordered once handed
// out. It returns false, with ids unchanged, when no row was gained.
bool FrozenCLIPEmbedderWithCustomWords::load_embedding(const std::string& word, const std::string& path,
                                                       std::vector<int32_t>& ids) {
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "", VERSION_COUNT)) {
        LOG_ERROR("embedding '%s' failed", word.c_str());
        return false;
    }
    auto known = loaded_embeddings.find(word);
    if (known != loaded_embeddings.end()) {
        LOG_DEBUG("embedding already read in: %s", word.c_str());
        // The stored range is half-open. A word kept as {4, 6} yields kVocabSize + 4 and
        // kVocabSize + 5 again, with no new rows, so repeated use does not grow the tables.
        for (int r = known->second.first; r < known->second.second; r++) {
            ids.push_back(kVocabSize + r);
        }
        return true;
    }
    if (text_runner == nullptr) {
        LOG_ERROR("embedding '%s' failed: no text encoder", word.c_str());
        return false;
    }
    const int width1 = text_runner->hidden_size();
    // 0 means there is no second tower; on_tensor and its warning both test for it.
    const int width2 = text_runner_2 != nullptr ? text_runner_2->hidden_size() : 0;

    // The scratch context holds at most the file's data, never more than
    // 100 MiB whatever the file claims.
    const uint64_t cap = 104857600ull;
    uint64_t want = 0;
    for (const auto& kv : loader.tensor_storage_map) {
        const TensorStorage& ts = kv.second;
        // Data, tensor header and 64 spare bytes per tensor. on_tensor checks its own need with
        // the same three parts, so the two sums have to change together.
        want += ts.nbytes() + ggml_tensor_overhead() + 64;
    }
    // Refused before anything is allocated, so an oversized file costs no memory beyond its tensor
    // list.
    if (want > cap) {
        LOG_ERROR("embedding '%s' failed: the file holds %.2f MB, more than an embedding may", word.c_str(),
                  static_cast<double>(want) / (1024.0 * 1024.0));
        return false;
    }
    const size_t scratch_size = static_cast<size_t>(want + ggml_tensor_overhead() * 2 + 1024);
    // From here on the scratch context has to be freed by hand. There is one release near the end,
    // so a new early return in between would leak it.
    ggml_context* scratch     = sd_ggml_context_new(scratch_size, false);
    if (scratch == nullptr) {
        LOG_ERROR("embedding '%s' failed: insufficient memory (%.2f MB)", word.c_str(),
                  static_cast<double>(scratch_size) / (1024.0 * 1024.0));
        return false;
    }
    ggml_tensor* first = nullptr;
    ggml_tensor* second = nullptr;
    // Called by the loader per tensor: it picks the tower by row width, makes room in scratch and
    // hands back where to store the data. With SDXL's engine towers a 768-wide tensor goes to the
    // first and a 1280-wide one to the second. If several share a width, the last one accepted is
    // used.
    auto on_tensor = [&](const TensorStorage& ts, ggml_tensor** dst) -> bool {
        const int64_t w = ts.ne[0];
        ggml_tensor** slot = nullptr;
        if (w == width1) {
            slot = &first;
        } else if (width2 != 0 && w == width2) {
            slot = &second;
        } else {
            // An embedding made for another model family (an SD 1.x word
            // with SD 2.x, say): name it, its file and both widths.
            const std::string wanted = width2 == 0 ? std::to_string(width1)
                                                   : std::to_string(width1) + " or " + std::to_string(width2);
            LOG_WARN("embedding '%s' (%s) does not fit this model: tensor '%s' is %lld wide, the text encoder "
                     "takes %s",
                     word.c_str(), path.c_str(), ts.name.c_str(), static_cast<long long>(w), wanted.c_str());
            return false;
        }
        // Higher extents are read whole, counted as rows of the width.
        const int64_t rows = std::max<int64_t>(1, ts.nelements() / std::max<int64_t>(1, w));
        // The row size comes from ggml because quantized types pack values in blocks. A [768, 2,
        // 3] tensor counts as 6 rows of 768.
        const size_t need = ggml_row_size(ts.type, w) * static_cast<size_t>(rows) + ggml_tensor_overhead() + 64;
        // ggml aborts when a context runs out of room, so the space is checked first and the
        // tensor is skipped with a warning instead.
        if (ggml_used_mem(scratch) + need > ggml_get_mem_size(scratch)) {
            LOG_WARN("embedding '%s': tensor '%s' does not fit the space planned for the file", word.c_str(),
                     ts.name.c_str());
            return false;
        }
        *slot = ggml_new_tensor_2d(scratch, ts.type, w, rows);
        *dst = *slot;
        return true;
    };
    // on_tensor takes memory from scratch and sets the two slots without a lock, so its calls must
    // not overlap.
    loader.set_n_threads(1);
    loader.load_tensors(on_tensor, false, nullptr, false);

    // Marks where this word's rows begin, both for the stored range and for telling at the end
    // whether anything was added.
    const int first_row = custom_row_count;
    std::vector<float> values;
    int rows1 = 0;
    // The first tower's rows decide everything: without them no ids are given out and any second
    // tensor is ignored.
    if (first != nullptr && rows_to_f32(first, values)) {
        rows1 = static_cast<int>(first->ne[1]);
        custom_rows.insert(custom_rows.end(), values.begin(), values.end());
        for (int r = 0; r < rows1; r++) {
            // The id is taken before the count rises, so the first row ever loaded is kVocabSize +
            // 0.
            ids.push_back(kVocabSize + custom_row_count);
            custom_row_count++;
        }
        LOG_DEBUG("embedding '%s' applied, custom embeddings: %i", word.c_str(), custom_row_count);
    }
    if (text_runner_2 != nullptr && rows1 > 0) {
        // Both towers' tables must stay aligned row for row: the second gets
        // exactly as many rows as the first, zero rows where the file has none.
        std::vector<float> rows2(static_cast<size_t>(rows1) * width2, 0.0f);
        // Reusing the buffer is fine here, as the first tower's rows are already copied into
        // custom_rows.
        if (second != nullptr && rows_to_f32(second, values)) {
            const int got = static_cast<int>(second->ne[1]);
            if (got != rows1) {
                LOG_WARN("embedding '%s' has %d rows for the second text encoder and %d for the first; using %d",
                         word.c_str(), got, rows1, rows1);
            }
            // Copies the rows both sides have. If the first tower has 4 rows and the file gives 2
            // for the second, rows 2 and 3 stay zero; if it gives 6, the last two are dropped.
            std::copy(values.begin(), values.begin() + static_cast<size_t>(std::min(got, rows1)) * width2, rows2.begin());
        } else {
            LOG_WARN("embedding '%s' has no rows for the second text encoder; using zero rows", word.c_str());
        }
        custom_rows_2.insert(custom_rows_2.end(), rows2.begin(), rows2.end());
        custom_row_count_2 += rows1;
        LOG_DEBUG("embedding '%s' applied, custom embeddings: %i (text model 2)", word.c_str(), custom_row_count_2);
    }
    // Both tensors live in this context; their values have been copied into the tables by now.
    sd_ggml_context_free(scratch);
    if (custom_row_count == first_row) {
        return false;
    }
    // Recorded after success alone, so a word that failed is tried again the next time a prompt
    // uses it.
    loaded_embeddings[word] = {first_row, custom_row_count};
    return true;
}

// ------------------------------------------------------------ settings forwarding

template <typename Fn>
void FrozenCLIPEmbedderWithCustomWords::for_each_runner(Fn&& fn) {
    // Skips towers that do not exist and encoders that have no engine runner, which ready-made
    // ones may lack. The template is defined in this source file, so callers elsewhere could not
    // instantiate it.
    for (auto* enc : {text_runner.get(), text_runner_2.get()}) {
        if (enc != nullptr && enc->runner() != nullptr) {
            fn(*enc->runner());
        }
    }
}

// Goes through the encoders rather than for_each_runner, because each tower needs its own name
// prefix to keep the entries of the two apart in the shared map.
void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (text_runner != nullptr) {
        text_runner->get_param_tensors(tensors, kTextPrefix);
    }
    if (text_runner_2 != nullptr) {
        text_runner_2->get_param_tensors(tensors, kTextPrefix2);
    }
}

// Each runner receives the full limit; it is not divided between the two SDXL towers.
void FrozenCLIPEmbedderWithCustomWords::set_max_graph_vram_bytes(uint64_t bytes) {
    for_each_runner([&](GGMLRunner& r) { r.set_max_graph_vram_bytes(bytes); });
}

void FrozenCLIPEmbedderWithCustomWords::set_stream_layers_enabled(bool enabled) {
    for_each_runner([&](GGMLRunner& r) { r.set_stream_layers_enabled(enabled); });
}

void FrozenCLIPEmbedderWithCustomWords::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    for_each_runner([&](GGMLRunner& r) { r.set_runtime_backends(backends); });
}

void FrozenCLIPEmbedderWithCustomWords::set_graph_cut_layer_split_enabled(bool enabled) {
    for_each_runner([&](GGMLRunner& r) { r.set_graph_cut_layer_split_enabled(enabled); });
}

// Both towers get the same list, in the same order.
void FrozenCLIPEmbedderWithCustomWords::set_graph_cut_layer_split_backend_vram_limits(
    const std::vector<uint64_t>& limits) {
    for_each_runner([&](GGMLRunner& r) { r.set_graph_cut_layer_split_backend_vram_limits(limits); });
}

void FrozenCLIPEmbedderWithCustomWords::set_flash_attention_enabled(bool enabled) {
    for_each_runner([&](GGMLRunner& r) { r.set_flash_attention_enabled(enabled); });
}

// One adapter is shared by both towers, so it has to cope with tensors from either.
void FrozenCLIPEmbedderWithCustomWords::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for_each_runner([&](GGMLRunner& r) { r.set_weight_adapter(adapter); });
}

void FrozenCLIPEmbedderWithCustomWords::runner_done() {
    for_each_runner([&](GGMLRunner& r) { r.runner_done(); });
}
