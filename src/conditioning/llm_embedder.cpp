/*
 * Encodes a prompt with a language model for the image and video families that use one.
 * get_learned_condition() first prepares the vision inputs if there are any, then has
 * plan_prompt() wrap the prompt in the family's template and choose lengths, layers and the number
 * of leading rows to drop. encode_prompt() carries out that plan: it tokenizes, runs the model,
 * applies the token weights and cuts the template rows off. Some families add further encoded
 * segments or a second encoder's states for quoted text. The setting operations go to both
 * encoders, the second only where it was built.
 */
#include "conditioning/llm_embedder.h"

#include <algorithm>
#include <cfloat>
#include <sstream>

#include "core/tensor/prompt_attention.h"
#include "core/platform/util.h"
#include "ggml.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/gpt_oss_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

// Chat-template texts of the published pipelines.
const char* const kAssistantHeader =
    "<|im_end|>\n<|im_start|>assistant\n";
const char* const kSystemOpener =
    "<|im_start|>system\n";
const char* const kUserTurnOpener =
    "<|im_end|>\n<|im_start|>user\n";
const char* const kTurnEnd =
    "<|im_end|>\n";
const char* const kOmniOpener =
    "<|im_start|>user\n<|vision_start|>";
const char* const kThinkingHeader =
    "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
const char* const kUserHeader =
    "<|im_start|>user\n";
// plan_prompt() pairs this text with a fixed start index of 34. A change of wording changes its
// token count, and that index must then change with it.
const char* const kImageDescriptionSystem =
    "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
// Tied to the fixed start index 64 in plan_prompt().
const char* const kEditSystem =
    "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.<|im_end|>\n<|im_start|>user\n";
// The wording of kEditSystem without the chat markers, for VERSION_BOOGU_IMAGE, whose template
// puts the markers around it piece by piece.
const char* const kEditInstruction =
    "Describe the key features of the input image (color, shape, size, texture, objects, background), then explain how the user's text instruction should alter or modify the image. Generate a new image that meets the user's requirements while maintaining consistency with the original input where appropriate.";
const char* const kHelpfulInstruction =
    "You are a helpful assistant that generates high-quality images based on user instructions. The instructions are as follows.";
// Tied to the fixed start index 98 in plan_prompt().
const char* const kVideoDescriptionSystem =
    "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n1. The main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement changes of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, movements, and transitions used in the video.<|im_end|>\n<|im_start|>user\n";
// Its start index is counted with the tokenizer when the plan is made, so no number has to follow
// a change of this text.
const char* const kVideoEnhancementSystem =
    "<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for video generation. Evaluate the level of detail in the user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, textures, lighting, motion dynamics, camera movement, temporal progression, and spatial relationships to create vivid, concrete, and temporally coherent scenes to create vivid and concrete scenes. Please generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:<|im_end|>\n<|im_start|>user\n";
const char* const kMistralSystem =
    "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing on object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]";
const char* const kMistralClose =
    "[/INST]";
// Tied to the fixed start index 28. The space that follows the colon in the prompt is added by
// plan_prompt(), not here.
const char* const kOvisPrefix =
    "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial relationships of the objects and background:";
const char* const kGptOssPrefix =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|><|start|>developer<|message|># Instructions\n\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and background.\n\n<|end|><|start|>user<|message|>";
const char* const kGptOssSuffix =
    "<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the description.<|end|><|start|>assistant<|channel|>final<|message|>";
const char* const kLongcatEditSystem =
    "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input image(s). Then, based on the user's editing instructions, clearly and precisely determine how to modify the given image(s), ensuring that only the specified parts are altered and all other aspects remain consistent with the original(s).<|im_end|>\n<|im_start|>user\n";
const char* const kLongcatCaptionSystem =
    "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image content, suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\n";
const char* const kPidInstruction =
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes.\n- If the prompt is already detailed, refine and enhance the existing details slightly without overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for the prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ";

// Token id the counted start index leaves out (the end-of-text id).
constexpr int32_t kQwenEndOfText = 151643;

// An empty text counts as whitespace too.
bool only_whitespace(const std::string& text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

}  // namespace

// The default covers the versions that have a template in plan_prompt() but no case here, such as
// VERSION_QWEN_IMAGE, VERSION_HUNYUAN_VIDEO and VERSION_LONGCAT_IMAGE.
LLM::LLMArch llm_arch_for_version(SDVersion version) {
    switch (version) {
        case VERSION_LINGBOT_VIDEO:
        case VERSION_MINIMAX_H3:
        case VERSION_BOOGU_IMAGE:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW:
            return LLM::QWEN3_VL;
        case VERSION_FLUX2:
            return LLM::MISTRAL_SMALL_3_2;
        case VERSION_FLUX2_KLEIN:
        case VERSION_Z_IMAGE:
        case VERSION_OVIS_IMAGE:
            return LLM::QWEN3;
        case VERSION_ERNIE_IMAGE:
            return LLM::MINISTRAL_3_3B;
        case VERSION_LENS:
            return LLM::GPT_OSS_20B;
        case VERSION_PID:
            return LLM::GEMMA2_2B;
        default:
            return LLM::QWEN2_5_VL;
    }
}

// Has to agree with llm_arch_for_version(), since the ids must come from the vocabulary the model
// was trained on. The two Mistral-type architectures share one tokenizer, and the Qwen ones all
// fall to the default.
LLMTokenizerKind llm_tokenizer_kind(SDVersion version) {
    switch (version) {
        case VERSION_FLUX2:
        case VERSION_ERNIE_IMAGE:
            return LLMTokenizerKind::MISTRAL;
        case VERSION_LENS:
            return LLMTokenizerKind::GPT_OSS;
        case VERSION_PID:
            return LLMTokenizerKind::GEMMA2;
        default:
            return LLMTokenizerKind::QWEN2;
    }
}

std::shared_ptr<Tokenizer> make_llm_tokenizer(LLMTokenizerKind kind) {
    // Empty merges and vocabulary: the built-in tables.
    switch (kind) {
        case LLMTokenizerKind::MISTRAL:
            return std::make_shared<MistralTokenizer>();
        case LLMTokenizerKind::GPT_OSS:
            return std::make_shared<GPTOSSTokenizer>();
        case LLMTokenizerKind::GEMMA2:
            return std::make_shared<Gemma2Tokenizer>();
        default:
            return std::make_shared<Qwen2Tokenizer>();
    }
}

LLMEmbedder::LLMEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         SDVersion version_, bool enable_vision, std::shared_ptr<RunnerWeightManager> weight_manager)
    : version(version_) {
    tokenizer = make_llm_tokenizer(llm_tokenizer_kind(version));
    llm = std::make_shared<LLM::LLMRunner>(llm_arch_for_version(version), backend, tensor_storage_map, kLLMPrefix,
                                           enable_vision, weight_manager);
    if (version == VERSION_HUNYUAN_VIDEO) {
        // The dot makes the prefix end at a name boundary, so a tensor whose name merely begins
        // with the same letters does not count. The first match is enough to build the glyph
        // encoder.
        const std::string glyph = std::string(kByT5Prefix) + ".";
        for (const auto& entry : tensor_storage_map) {
            if (entry.first.compare(0, glyph.size(), glyph) == 0) {
                byt5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kByT5Prefix, false, weight_manager);
                break;
            }
        }
    }
}

LLMEmbedder::~LLMEmbedder() {
    // Releases the encoders before the tokenizer, whatever order the members are declared in.
    byt5.reset();
    llm.reset();
    tokenizer.reset();
}

// ------------------------------------------------------------------ glyph text

std::string glyph_text_of(const std::string& prompt) {
    // Straight quotes, then curly single and curly double ones. The prompt is searched once per
    // pair, so the output is grouped by kind of quote and not by place in the prompt.
    static const std::pair<const char*, const char*> marks[] = {
        {"\"", "\""}, {"\xE2\x80\x98", "\xE2\x80\x99"}, {"\xE2\x80\x9C", "\xE2\x80\x9D"}};
    std::string out;
    for (const auto& m : marks) {
        const std::string open = m.first, close = m.second;
        size_t at = 0;
        while (true) {
            const size_t begin = prompt.find(open, at);
            if (begin == std::string::npos) break;
            // The search starts after the opening mark because a straight quote is its own closing
            // mark and would otherwise match itself. A mark without a partner ends the search for
            // that pair.
            const size_t end = prompt.find(close, begin + open.size());
            if (end == std::string::npos) break;
            // A prompt such as a sign saying "OPEN" gives: Text "OPEN". with a space after the
            // full stop, so that several quotes can follow one another.
            out += "Text \"" + prompt.substr(begin + open.size(), end - begin - open.size()) + "\". ";
            at = end + close.size();
        }
    }
    return out;
}

std::vector<int32_t> glyph_ids(const std::string& glyph_text) {
    std::vector<int32_t> ids;
    ids.reserve(glyph_text.size() + 1);
    // ByT5 works on bytes and keeps the ids 0 to 2 for special tokens, hence the shift by 3: the
    // letter A (65) becomes 68. The unsigned type keeps the bytes of non-ASCII characters
    // positive.
    for (unsigned char b : glyph_text) ids.push_back(static_cast<int32_t>(b) + 3);
    // The end-of-sequence id; it is appended even when the text is empty.
    ids.push_back(1);
    return ids;
}

// ------------------------------------------------------------------ tokenize

LLMTokens LLMEmbedder::tokenize(const std::string& text, std::pair<int, int> attn_range, size_t length, size_t limit,
                                bool split_quotes) {
    sd::WeightedPieces pieces;
    // The range {0, 0} also lands here, which is how callers ask for a text to be encoded
    // literally with weight 1.
    if (attn_range.first < 0 || attn_range.second <= 0) {
        pieces.emplace_back(text, 1.0f);
    } else {
        // A range reaching past the text, or ending before it starts, is
        // cut to what the text holds.
        const size_t size   = text.size();
        // For a text of 50 bytes, {40, 80} becomes 40..50 and {60, 80} becomes the empty range
        // 50..50.
        const size_t first  = std::min(static_cast<size_t>(attn_range.first), size);
        const size_t second = std::max(first, std::min(static_cast<size_t>(attn_range.second), size));
        if (first > 0) {
            pieces.emplace_back(text.substr(0, first), 1.0f);
        }
        if (second > first) {
            // Only the text inside the range is read as attention syntax, so brackets in the
            // template around it stay plain text.
            sd::WeightedPieces inner = sd::parse_prompt_attention(text.substr(first, second - first));
            if (split_quotes) {
                inner = sd::split_quotation_attention(inner);
            }
            pieces.insert(pieces.end(), inner.begin(), inner.end());
        }
        if (second < size) {
            pieces.emplace_back(text.substr(second), 1.0f);
        }
    }

    std::ostringstream rendered;
    rendered << "[";
    for (const auto& p : pieces) {
        rendered << "['" << p.first << "', " << p.second << "], ";
    }
    rendered << "]";
    LOG_DEBUG("parse '%s' to %s", text.c_str(), rendered.str().c_str());

    LLMTokens out;
    for (const auto& p : pieces) {
        // Pieces are encoded one by one, so no token spans a border between two pieces. That is
        // why it matters on which side of a border a space falls.
        std::vector<int32_t> ids = tokenizer->encode(p.first, nullptr);
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        out.weights.insert(out.weights.end(), ids.size(), p.second);
    }
    // Ids, weights and mask are handed over together so that they stay the same length.
    // encode_prompt() also copes with a mask that comes back empty.
    tokenizer->pad_tokens(out.ids, &out.weights, &out.mask, length, limit, false);
    return out;
}

// ------------------------------------------------------------------ templates

bool LLMEmbedder::plan_prompt(const ConditionerParams& params, bool vision_active, const std::string& image_blocks,
                              LLMPromptPlan* plan, std::string* error) {
    // The plan is built in a local and moved out at the end, so the caller's plan is untouched
    // when the version is unknown.
    LLMPromptPlan p;
    const std::string& prompt = params.text;
    const bool has_refs       = params.ref_images != nullptr && !params.ref_images->empty();
    // Appends the prompt and marks its characters as the weighted range.
    auto add_prompt = [&](bool weighted) {
        // The range is in bytes of p.text, so the template text in front has to be in place before
        // this is called.
        const int begin = static_cast<int>(p.text.size());
        p.text += prompt;
        if (weighted) p.attn_range = {begin, static_cast<int>(p.text.size())};
    };
    // The start index must match the chosen system text: 64 for the edit text, 34 for the
    // description. The image blocks come after that text, so they are not among the dropped rows.
    auto qwen_like = [&](const char* edit_pipeline) {
        if (vision_active) {
            p.pipeline_name = edit_pipeline;
            p.text          = std::string(kEditSystem) + image_blocks;
            p.prompt_template_encode_start_idx = 64;
        } else {
            p.text = kImageDescriptionSystem;
            p.prompt_template_encode_start_idx = 34;
        }
        add_prompt(true);
        p.text += kAssistantHeader;
    };

    switch (version) {
        case VERSION_LINGBOT_VIDEO: {
            int counted = 0;
            for (int32_t id : tokenizer->encode(kVideoEnhancementSystem, nullptr)) {
                // Leaves the end-of-text id out of the count, so the start index covers only the
                // tokens of the template itself.
                if (id != kQwenEndOfText) counted++;
            }
            p.prompt_template_encode_start_idx = counted;
            LOG_DEBUG("prompt_template_encode_start_idx %d", counted);
            p.text = kVideoEnhancementSystem;
            if (vision_active) {
                p.pipeline_name = "LingBotVideoI2VPipeline";
                p.text += image_blocks;
            }
            add_prompt(false);
            p.text += kAssistantHeader;
            break;
        }
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
            qwen_like("QwenImageEditPlusPipeline");
            break;
        case VERSION_MAGE_FLOW:
            qwen_like("MageFlowEditPipeline");
            // Each limit is 2048 plus the start index set by qwen_like(): 2112 - 64 and 2082 - 34
            // both leave 2048 tokens after the template.
            p.limit = vision_active ? 2112 : 2082;
            break;
        case VERSION_HUNYUAN_VIDEO:
            p.text = kVideoDescriptionSystem;
            add_prompt(true);
            p.text += kAssistantHeader;
            p.prompt_template_encode_start_idx = 98;
            p.out_layers = {26};
            break;
        case VERSION_FLUX2:
            p.text = kMistralSystem;
            add_prompt(true);
            p.text += kMistralClose;
            // min_length acts after the encoder run, where encode_prompt() adds zero rows. length,
            // used by other families, goes to the tokenizer's padding and so takes effect before
            // the run.
            p.min_length = 512;
            p.out_layers = {10, 20, 30};
            break;
        case VERSION_FLUX2_KLEIN:
            p.text = kUserHeader;
            add_prompt(true);
            p.text += kThinkingHeader;
            p.length     = 512;
            p.out_layers = {9, 18, 27};
            break;
        case VERSION_MINIMAX_H3:
            // There is no template around the prompt here, so without media an empty prompt gives
            // an empty text, which encode_prompt() refuses.
            if (vision_active) p.text = image_blocks;
            add_prompt(false);
            p.out_layers = {50};
            break;
        case VERSION_Z_IMAGE:
            if (has_refs) {
                // The prompt travels in the extra segments, encoded literally.
                p.pipeline_name = "ZImageOmniPipeline";
                p.text          = kOmniOpener;
                // The text is cut at the places where the reference images belong. With two
                // references there are four encoded parts: the opener, one separator, the part
                // with the prompt and the closing part. In general n references give n + 2 parts,
                // of which the opener is the main text and the others are segments.
                for (size_t i = 1; i < params.ref_images->size(); i++) {
                    p.extra_segments.emplace_back("<|vision_end|><|vision_start|>");
                }
                p.extra_segments.push_back("<|vision_end|>" + prompt +
                                           "<|im_end|>\n<|im_start|>assistant\n<|vision_start|>");
                p.extra_segments.emplace_back("<|vision_end|><|im_end|>");
            } else {
                p.text = kUserHeader;
                add_prompt(true);
                p.text += kAssistantHeader;
            }
            p.out_layers = {35};
            break;
        case VERSION_BOOGU_IMAGE:
            p.text = kSystemOpener;
            if (vision_active) {
                p.pipeline_name = "BooguImageEditPipeline";
                p.text += std::string(kEditInstruction) + kUserTurnOpener + image_blocks;
            } else {
                // A blank prompt without images takes the edit instruction, and one with text
                // takes the helpful-assistant instruction.
                p.text += std::string(only_whitespace(prompt) ? kEditInstruction : kHelpfulInstruction) +
                          kUserTurnOpener;
            }
            add_prompt(true);
            p.text += kTurnEnd;
            break;
        case VERSION_OVIS_IMAGE: {
            p.text           = kOvisPrefix;
            const int begin  = static_cast<int>(p.text.size());
            p.text += " ";
            add_prompt(true);
            // Moves the start of the range back by one byte so that the space belongs to the
            // weighted part. It is then encoded together with the first word of the prompt and not
            // as the tail of the template.
            p.attn_range.first = begin;
            p.text += kThinkingHeader;
            // 256 tokens plus the 28 template tokens that are dropped afterwards.
            p.length = 284;
            p.prompt_template_encode_start_idx = 28;
            break;
        }
        case VERSION_ERNIE_IMAGE:
            add_prompt(true);
            p.out_layers = {25};
            break;
        case VERSION_LENS:
            // The rows kept start after the whole system and developer
            // preamble, counted with the tokenizer so that the count always
            // follows its word split (the dates in the preamble are digit
            // groups).
            p.prompt_template_encode_start_idx =
                static_cast<int>(tokenizer->encode(kGptOssPrefix, nullptr).size());
            p.text = kGptOssPrefix;
            add_prompt(true);
            p.text += kGptOssSuffix;
            p.limit = 512;
            p.out_layers = {6, 12, 18, 24};
            break;
        case VERSION_LONGCAT_IMAGE:
            if (vision_active) {
                p.pipeline_name = "LongCatEditPipeline";
                p.text          = std::string(kLongcatEditSystem) + image_blocks;
                // 512 + 67 here and 512 + 36 in the other branch: after the template rows are
                // dropped, both leave 512.
                p.length        = 579;
                p.prompt_template_encode_start_idx = 67;
            } else {
                p.text   = kLongcatCaptionSystem;
                p.length = 548;
                p.prompt_template_encode_start_idx = 36;
            }
            add_prompt(true);
            p.text += kAssistantHeader;
            p.split_quotes = true;
            break;
        case VERSION_PID: {
            // Counts the instruction's tokens by encoding it literally. The limit passed is far
            // above its size, so nothing is cut from the count.
            const int n     = static_cast<int>(tokenize(kPidInstruction, {0, 0}, 0, 100000000, false).ids.size());
            p.text          = kPidInstruction;
            const int begin = static_cast<int>(p.text.size());
            p.text += " ";
            add_prompt(true);
            // As for VERSION_OVIS_IMAGE, the space is taken into the range so that it is encoded
            // with the prompt.
            p.attn_range.first  = begin;
            // Length and limit are equal, so the padded size depends only on the instruction: n +
            // 298 tokens. get_learned_condition() later reduces the rows to 300.
            p.length            = n + 298;
            p.limit             = n + 298;
            p.keep_first_and_last = true;
            break;
        }
        case VERSION_IDEOGRAM4:
            p.text = kUserHeader;
            add_prompt(false);
            p.text += kAssistantHeader;
            p.out_layers = {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36};
            break;
        case VERSION_SEFI_IMAGE:
            p.text = kUserHeader;
            add_prompt(true);
            p.text += kAssistantHeader;
            p.length     = 1024;
            p.out_layers = {9, 18, 27};
            break;
        case VERSION_KREA2:
            p.text = kImageDescriptionSystem;
            // The image blocks follow the same system text as the plain prompt does, so the start
            // index 34 holds with and without images.
            if (vision_active) p.text += image_blocks;
            add_prompt(true);
            p.text += kAssistantHeader;
            p.prompt_template_encode_start_idx = 34;
            p.out_layers = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
            break;
        default:
            if (error) *error = "unknown version " + std::to_string(static_cast<int>(version));
            return false;
    }
    *plan = std::move(p);
    return true;
}

// ------------------------------------------------------------------ encoding

sd::Tensor<float> LLMEmbedder::encode_prompt(int n_threads, const std::string& text, std::pair<int, int> attn_range,
                                             int length, int min_length, const LLM::HostEmbeds& image_embeds,
                                             const std::set<int>& out_layers, int prompt_template_encode_start_idx,
                                             bool split_quotes, int limit,
                                             const std::vector<LLM::HostEmbeds>& deepstack_embeds,
                                             const std::vector<LLM::ImageGrid>& image_grids) {
    // A negative length or limit is raised to 0 first, as the conversion to size_t would turn it
    // into a huge number.
    LLMTokens tokens = tokenize(text, attn_range, static_cast<size_t>(std::max(length, 0)),
                                static_cast<size_t>(std::max(limit, 0)), split_quotes);
    const int64_t T  = static_cast<int64_t>(tokens.ids.size());
    // The mask below is T x T floats: refuse a prompt past the cap before
    // allocating it.
    if (T > kLLMMaxPromptTokens) {
        LOG_ERROR("prompt of %lld tokens exceeds the limit of %lld tokens", static_cast<long long>(T),
                  static_cast<long long>(kLLMMaxPromptTokens));
        return {};
    }
    if (T == 0) {
        // Only a family without a prompt template gets here (MiniMax-H3's
        // text alone): an empty negative prompt under guidance is the usual
        // way in.
        LOG_ERROR("the prompt gives no tokens: give a text (for the negative prompt, or turn guidance off with cfg 1)");
        return {};
    }
    // At least one row has to remain after the cut: with a start index of 34, 34 tokens are
    // refused and 35 leave one row.
    if (T <= prompt_template_encode_start_idx) {
        LOG_ERROR("prompt gives %lld tokens, not more than the %d template tokens to drop",
                  static_cast<long long>(T), prompt_template_encode_start_idx);
        return {};
    }
    sd::Tensor<int> input_ids({T}, std::vector<int>(tokens.ids.begin(), tokens.ids.end()));

    sd::Tensor<float> attention_mask;
    if (!tokens.mask.empty()) {
        // A quarter of the largest float, because a cell can be masked twice: the sum of two is
        // still finite, where two full-size values would overflow to infinity.
        const float masked = -FLT_MAX / 4;
        std::vector<float> mask(static_cast<size_t>(T * T));
        for (int64_t i = 0; i < T; i++) {
            for (int64_t j = 0; j < T; j++) {
                // Row i is the token that looks and column j the one looked at. For T = 3 with the
                // last token as padding, and m for the masked value, the rows are (0, m, 2m), (0,
                // 0, 2m) and (0, 0, m).
                float v = j > i ? masked : 0.0f;
                if (tokens.mask[static_cast<size_t>(j)] == 0.0f) v += masked;
                mask[static_cast<size_t>(i * T + j)] = v;
            }
        }
        attention_mask = sd::Tensor<float>({T, T}, std::move(mask));
    }

    sd::Tensor<float> hidden = llm->compute(n_threads, input_ids, attention_mask, image_embeds, out_layers, false,
                                            false, true, true, deepstack_embeds, image_grids);
    if (hidden.empty()) {
        LOG_ERROR("%s text encoder run failed", llm->get_desc().c_str());
        return {};
    }
    const int64_t features = hidden.shape()[0];
    hidden                 = hidden.reshape({features, hidden.numel() / features});
    // The weights and the copy below both assume one row per token, so a different count must stop
    // here.
    if (hidden.shape()[1] != T) {
        LOG_ERROR("%s text encoder gave %lld tokens for %lld", llm->get_desc().c_str(),
                  static_cast<long long>(hidden.shape()[1]), static_cast<long long>(T));
        return {};
    }
    // Done before the template rows are cut off, because the weights are indexed over the full
    // token list.
    hidden = apply_token_weights(std::move(hidden), tokens.weights);

    const int64_t start = prompt_template_encode_start_idx;
    const int64_t kept  = T - start;
    // With T = 100, no dropped rows and min_length = 512, the result has 512 rows, the last 412 of
    // them zero. A prompt longer than min_length keeps its own size.
    const int64_t rows  = std::max<int64_t>(kept, min_length);
    std::vector<float> out(static_cast<size_t>(rows * features), 0.0f);
    std::copy(hidden.data() + start * features, hidden.data() + T * features, out.begin());
    return sd::Tensor<float>({features, rows}, std::move(out));
}

namespace {

// Has to list the versions whose template in plan_prompt() inserts image_blocks.
// VERSION_MINIMAX_H3 inserts them too but is left out, as its media are built on a separate path.
bool uses_reference_blocks(SDVersion version) {
    switch (version) {
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_MAGE_FLOW:
        case VERSION_BOOGU_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_KREA2:
            return true;
        default:
            return false;
    }
}

}  // namespace

SDCondition LLMEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0         = ggml_time_ms();
    const bool has_refs      = params.ref_images != nullptr && !params.ref_images->empty();
    const bool minimax       = version == VERSION_MINIMAX_H3;
    // VERSION_MINIMAX_H3 does not need reference images for this, so its media builder runs
    // whenever the model has vision enabled.
    const bool vision_active = llm->enable_vision && (minimax || has_refs);
    LLMPromptPlan plan;
    std::string error;
    LLMVisionPrompt vision;
    if (vision_active && minimax) {
        if (!build_minimax_media(n_threads, params, &vision, &error)) {
            LOG_ERROR("%s", error.c_str());
            return {};
        }
    } else if (vision_active && uses_reference_blocks(version)) {
        // The template text before the image blocks: the plan with a
        // marker in their place, cut at the marker.
        const std::string marker = "\x01image blocks\x01";
        // The blocks depend on the text in front of them, and the final text depends on the
        // blocks, so the plan is made twice: here with the marker, and below with the real blocks.
        // The templates put the blocks before the prompt, so the first match is the marker's place
        // and not something in the user's text.
        LLMPromptPlan probe;
        if (!plan_prompt(params, true, marker, &probe, &error)) {
            LOG_ERROR("%s", error.c_str());
            return {};
        }
        const size_t at = probe.text.find(marker);
        if (at == std::string::npos || !build_reference_blocks(n_threads, params, probe.text.substr(0, at), &vision,
                                                                &error)) {
            LOG_ERROR("%s", at == std::string::npos ? "the template has no place for image blocks" : error.c_str());
            return {};
        }
    }
    if (!plan_prompt(params, vision_active, vision.blocks, &plan, &error)) {
        LOG_ERROR("%s", error.c_str());
        return {};
    }
    // VERSION_Z_IMAGE is named separately because its plan sets a pipeline name whenever there are
    // references, even if the model's vision part is off.
    if (!plan.pipeline_name.empty() && (vision_active || version == VERSION_Z_IMAGE)) {
        LOG_INFO("%s", plan.pipeline_name.c_str());
    }

    SDCondition cond;
    cond.context = encode_prompt(n_threads, plan.text, plan.attn_range, plan.length, plan.min_length,
                                 vision.image_embeds, plan.out_layers, plan.prompt_template_encode_start_idx,
                                 plan.split_quotes, plan.limit, vision.deepstack_embeds, vision.grids);
    if (cond.context.empty()) {
        return {};
    }
    if (minimax && vision_active) {
        // Built from the number of context rows, so it has to wait until the encoding is done.
        cond.token_types = minimax_token_types(vision.image_embeds, cond.context.shape()[1]);
    }
    // Keeps row 0 and the last 299 rows. If the instruction has n = 200 tokens, the context has
    // 498 rows, and rows 0 and 199..497 remain.
    if (plan.keep_first_and_last && cond.context.shape()[1] > 300) {
        const int64_t F = cond.context.shape()[0], T = cond.context.shape()[1];
        std::vector<float> kept(static_cast<size_t>(300 * F));
        std::copy(cond.context.data(), cond.context.data() + F, kept.begin());
        std::copy(cond.context.data() + (T - 299) * F, cond.context.data() + T * F, kept.begin() + F);
        cond.context = sd::Tensor<float>({F, 300}, std::move(kept));
    }
    for (const std::string& segment : plan.extra_segments) {
        // The range {0, 0} makes the segment literal, so brackets in a prompt that travels this
        // way do not act as weights. The other settings are the main text's, but no image inputs
        // are passed.
        sd::Tensor<float> h = encode_prompt(n_threads, segment, {0, 0}, plan.length, plan.min_length, {},
                                            plan.out_layers, plan.prompt_template_encode_start_idx, plan.split_quotes,
                                            plan.limit);
        if (h.empty()) {
            return {};
        }
        // The segments are stored in the order of the plan, which is the order of the gaps between
        // the images.
        cond.byt5_hidden_states.push_back(std::move(h));
    }
    if (version == VERSION_HUNYUAN_VIDEO && byt5) {
        const std::string glyph = glyph_text_of(params.text);
        // A prompt without quoted text adds no states at all, rather than those of an empty
        // string.
        if (!glyph.empty()) {
            const std::vector<int32_t> ids = glyph_ids(glyph);
            sd::Tensor<float> h = byt5->compute(
                n_threads, sd::Tensor<int>({static_cast<int64_t>(ids.size())}, std::vector<int>(ids.begin(), ids.end())),
                {});
            if (h.empty()) {
                LOG_ERROR("glyph-text encoder run failed");
                return {};
            }
            cond.byt5_hidden_states.push_back(std::move(h));
        }
    }
    LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
    return cond;
}

// ------------------------------------------------------------------ settings

void LLMEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, kLLMPrefix);
    if (byt5) byt5->get_param_tensors(tensors, kByT5Prefix);
}

void LLMEmbedder::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& ops) {
    // The glyph encoder's weights are not reported.
    llm->llm->get_param_tensor_ops(ops);
}

void LLMEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // Both encoders take part in layer splitting, the glyph encoder included when it is present.
    get_param_tensors(tensors);
}

template <typename Fn>
void LLMEmbedder::for_each_runner(Fn&& fn) {
    // The language model is built by the constructor and needs no null check, while the glyph
    // encoder exists only when its weights were found. fn runs before this returns, so the lambdas
    // below can capture their arguments by reference.
    fn(static_cast<GGMLRunner&>(*llm));
    if (byt5) fn(static_cast<GGMLRunner&>(*byt5));
}

void LLMEmbedder::set_max_graph_vram_bytes(uint64_t bytes) {
    // Each runner gets the full number of bytes; the limit is not divided between them.
    for_each_runner([&](GGMLRunner& r) { r.set_max_graph_vram_bytes(bytes); });
}

void LLMEmbedder::set_stream_layers_enabled(bool enabled) {
    for_each_runner([&](GGMLRunner& r) { r.set_stream_layers_enabled(enabled); });
}

void LLMEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    for_each_runner([&](GGMLRunner& r) { r.set_runtime_backends(backends); });
}

void LLMEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    for_each_runner([&](GGMLRunner& r) { r.set_graph_cut_layer_split_enabled(enabled); });
}

void LLMEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    for_each_runner([&](GGMLRunner& r) { r.set_graph_cut_layer_split_backend_vram_limits(limits); });
}

void LLMEmbedder::set_flash_attention_enabled(bool enabled) {
    for_each_runner([&](GGMLRunner& r) { r.set_flash_attention_enabled(enabled); });
}

void LLMEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for_each_runner([&](GGMLRunner& r) { r.set_weight_adapter(adapter); });
}

void LLMEmbedder::runner_done() {
    // Reaches the glyph encoder even when the last prompt had no quoted text and it was not run.
    for_each_runner([&](GGMLRunner& r) { r.runner_done(); });
}
