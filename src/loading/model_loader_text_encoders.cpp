#include "loading/model_loader_text_encoders.h"

#include "core/platform/util.h"

namespace {

const std::vector<TextEncoderLayout>& t5_layouts() {
    static const std::vector<TextEncoderLayout> layouts = {
        // The encoder classes save exactly the names the runner reads; a
        // full encoder-decoder model adds its decoder and output head.
        {"encoder model", {"encoder.block.", "encoder.final_layer_norm.", "shared."}, {}, {"decoder.", "lm_head."}},
        {"GGUF short names", {"enc.blk.", "enc.output_norm.", "token_embd."}, {}, {}},
    };
    return layouts;
}

// Vision towers no runner here has (Pixtral's, Gemma's SigLIP) and their
// projectors: left out in every layout.
const std::vector<std::string>& unread_llm_parts() {
    static const std::vector<std::string> parts = {"vision_tower.", "multi_modal_projector.",
                                                   "model.vision_tower.", "model.multi_modal_projector."};
    return parts;
}

const std::vector<TextEncoderLayout>& llm_layouts() {
    static const std::vector<TextEncoderLayout> layouts = {
        // A causal language model, or a vision-language model saved with its
        // language model under "model." and its vision tower beside it (the
        // published standalone encoder files are named so).
        {"language model under \"model.\"",
         {"model.embed_tokens.", "model.layers.", "model.norm."},
         {},
         unread_llm_parts(),
         true},
        {"GGUF short names", {"token_embd.", "blk.", "output_norm."}, {}, unread_llm_parts()},
        // Conditional-generation classes that keep every part inside "model.".
        {"language model under \"model.language_model.\"",
         {"model.language_model."},
         {{"model.language_model.", "model."}, {"model.visual.", "visual."}},
         unread_llm_parts(),
         true},
        // Conditional-generation classes that wrap a whole causal model.
        {"language model under \"language_model.model.\"",
         {"language_model.model."},
         {{"language_model.model.", "model."}, {"language_model.lm_head.", "lm_head."}},
         unread_llm_parts(),
         true},
        // The base class of a vision-language model.
        {"language model under \"language_model.\"",
         {"language_model."},
         {{"language_model.", "model."}},
         unread_llm_parts(),
         true},
        // The base class of a language model: its parts at the top.
        {"base model without a scope",
         {"embed_tokens.", "layers.", "norm."},
         {{"embed_tokens.", "model.embed_tokens."}, {"layers.", "model.layers."}, {"norm.", "model.norm."}},
         unread_llm_parts(),
         true},
    };
    return layouts;
}

// The loader gives a tower saved without its scope (as transformers 5 saves
// CLIPTextModel) its "text_model." back when it reads the file, so one
// layout covers the scoped and the bare form; a whole CLIPModel has its
// text tower there too.
const std::vector<TextEncoderLayout>& clip_layouts() {
    static const std::vector<TextEncoderLayout> layouts = {
        {"CLIP text tower under \"text_model.\"", {"text_model."}, {}, {}},
    };
    return layouts;
}

const std::vector<TextEncoderLayout>& role_layouts(TextEncoderRole role) {
    switch (role) {
        case TextEncoderRole::t5:
            return t5_layouts();
        case TextEncoderRole::llm:
            return llm_layouts();
        default:
            return clip_layouts();
    }
}

}  // namespace

const std::string& text_encoder_role_prefix(TextEncoderRole role) {
    static const std::string t5     = "text_encoders.t5xxl.transformer.";
    static const std::string llm    = "text_encoders.llm.";
    static const std::string clip_l = "text_encoders.clip_l.transformer.";
    static const std::string clip_g = "text_encoders.clip_g.transformer.";
    switch (role) {
        case TextEncoderRole::t5:
            return t5;
        case TextEncoderRole::llm:
            return llm;
        case TextEncoderRole::clip_l:
            return clip_l;
        default:
            return clip_g;
    }
}

const char* text_encoder_role_name(TextEncoderRole role) {
    switch (role) {
        case TextEncoderRole::t5:
            return "t5xxl";
        case TextEncoderRole::llm:
            return "llm";
        case TextEncoderRole::clip_l:
            return "clip_l";
        default:
            return "clip_g";
    }
}

const TextEncoderLayout* find_text_encoder_layout(TextEncoderRole role, const std::vector<std::string>& names) {
    for (const TextEncoderLayout& layout : role_layouts(role)) {
        for (const std::string& name : names) {
            for (const std::string& mark : layout.marks) {
                if (starts_with(name, mark)) {
                    return &layout;
                }
            }
        }
    }
    return nullptr;
}

std::string adapt_text_encoder_name(const TextEncoderLayout& layout, const std::string& name) {
    for (const std::string& head : layout.dropped) {
        if (starts_with(name, head)) {
            return "";
        }
    }
    for (const auto& head : layout.heads) {
        if (starts_with(name, head.first)) {
            return head.second + name.substr(head.first.size());
        }
    }
    return name;
}
