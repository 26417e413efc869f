#pragma once
// The layouts in which CLIP text towers, T5-family and decoder-only
// language-model text encoders are saved, and how each becomes the one the
// engine reads under a text-encoder role. The same layouts are accepted for a
// standalone file and for the text encoder of a diffusers folder.
#include <string>
#include <utility>
#include <vector>

enum class TextEncoderRole { t5, llm, clip_l, clip_g };

// The role prefix every tensor of the encoder is put under
// ("text_encoders.t5xxl.transformer.", "text_encoders.llm.",
// "text_encoders.clip_l.transformer.", ...); a file saved with it has it
// taken off before its layout is looked for.
const std::string& text_encoder_role_prefix(TextEncoderRole role);
// The role's name in messages ("t5xxl", "llm", "clip_l", "clip_g").
const char* text_encoder_role_name(TextEncoderRole role);

// One way an encoder's tensors are named in a file: a name beginning with one
// of `marks` shows the layout; each name then has its first matching head
// replaced, and names under a `dropped` head belong to parts the encoder
// never reads (the decoder of a full T5 model).
struct TextEncoderLayout {
    const char* what;
    std::vector<std::string> marks;
    std::vector<std::pair<std::string, std::string>> heads;
    std::vector<std::string> dropped;
    // A layout of transformers' names: files under them are written by
    // transformers-based tools, which keep the query and key rows of each
    // head in rotate-half order whatever pairing the architecture's runner
    // has (see init_text_encoder_from_file for the forms that say another).
    bool rotate_half_rows = false;
};

// The first layout of the role that one of the names shows (names as the file
// spells them, without the role prefix); null when none does.
const TextEncoderLayout* find_text_encoder_layout(TextEncoderRole role, const std::vector<std::string>& names);

// The engine's name (without the role prefix) of a name of the layout; empty
// for a name the encoder does not read.
std::string adapt_text_encoder_name(const TextEncoderLayout& layout, const std::string& name);
