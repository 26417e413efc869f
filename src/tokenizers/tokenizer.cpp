#include "tokenizers/tokenizer.h"

#include <algorithm>

#include "core/platform/util.h"

std::string Tokenizer::normalize(const std::string& text) const { return text; }

bool Tokenizer::is_special_token(const std::string& token) const {
    for (const std::string& s : special_tokens) {
        if (s == token) return true;
    }
    return false;
}

void Tokenizer::add_special_token(const std::string& token) { special_tokens.push_back(token); }

std::vector<int32_t> Tokenizer::tokenize(const std::string& text,
                                         on_new_token_cb_t word_callback,
                                         bool padding,
                                         size_t max_length,
                                         size_t length_limit,
                                         bool allow_chunks) {
    std::vector<int32_t> tokens = encode(text, word_callback);
    if (padding) {
        pad_tokens(tokens, nullptr, nullptr, max_length, length_limit, allow_chunks);
    }
    return tokens;
}

namespace {

struct ChunkBuilder {
    const Tokenizer& tok;
    const std::vector<int32_t>& in_ids;
    const std::vector<float>* in_weights;
    bool want_weights;
    bool want_mask;
    std::vector<int32_t> ids;
    std::vector<float> weights;
    std::vector<float> mask;

    void add(int32_t id, float weight, float m) {
        ids.push_back(id);
        if (want_weights) weights.push_back(weight);
        if (want_mask) mask.push_back(m);
    }

    // One chunk from in_ids[begin, end), padded to target entries.
    void chunk(size_t begin, size_t end, size_t target) {
        const size_t start = ids.size();
        if (tok.add_bos_token) add(tok.bos_token_id, 1.0f, 1.0f);
        for (size_t i = begin; i < end; ++i) {
            add(in_ids[i], in_weights ? (*in_weights)[i] : 1.0f, 1.0f);
        }
        if (tok.add_eos_token) add(tok.eos_token_id, 1.0f, 1.0f);
        const size_t len = ids.size() - start;
        if (len >= target) return;
        const size_t missing = target - len;
        const size_t at = tok.pad_left ? start : ids.size();
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), missing, tok.pad_token_id);
        if (want_weights) weights.insert(weights.begin() + static_cast<std::ptrdiff_t>(at), missing, 1.0f);
        if (want_mask) mask.insert(mask.begin() + static_cast<std::ptrdiff_t>(at), missing, 0.0f);
    }
};

}  // namespace

void Tokenizer::pad_tokens(std::vector<int32_t>& tokens,
                           std::vector<float>* weights,
                           std::vector<float>* attention_mask,
                           size_t max_length,
                           size_t length_limit,
                           bool allow_chunks) {
    const size_t n = tokens.size();
    if (weights != nullptr && weights->size() != n) {
        LOG_ERROR("tokens size != weights size");
        return;
    }
    const size_t S = (add_bos_token ? 1 : 0) + (add_eos_token ? 1 : 0);
    const size_t L = std::max(n + S, max_length);

    ChunkBuilder b{*this, tokens, weights, weights != nullptr, attention_mask != nullptr, {}, {}, {}};
    if (length_limit == 0 || length_limit >= L) {
        b.chunk(0, n, max_length);
    } else if (allow_chunks) {
        if (S >= max_length) {
            b.chunk(0, n, max_length);
        } else if (n > 0) {
            const size_t per_chunk = max_length - S;
            for (size_t begin = 0; begin < n; begin += per_chunk) {
                b.chunk(begin, std::min(n, begin + per_chunk), max_length);
            }
        }
    } else {
        b.chunk(0, n, 0);
        // Only ever shortens: a sequence already within the limit stays as it is.
        if (b.ids.size() > length_limit) {
            b.ids.resize(length_limit);
            if (b.want_weights) b.weights.resize(length_limit);
            if (b.want_mask) b.mask.resize(length_limit);
            if (add_eos_token && !b.ids.empty()) {
                b.ids.back() = eos_token_id;
                if (b.want_weights) b.weights.back() = 1.0f;
                if (b.want_mask) b.mask.back() = 1.0f;
            }
        }
    }
    tokens = std::move(b.ids);
    if (weights) *weights = std::move(b.weights);
    if (attention_mask) *attention_mask = std::move(b.mask);
}

std::string Tokenizer::decode(const std::vector<int32_t>& tokens) const {
    std::string text;
    for (int32_t id : tokens) {
        if (id == bos_token_id || id == eos_token_id || id == pad_token_id) continue;
        std::string piece = decode_token(id);
        if (!end_of_word_suffix.empty() && ends_with(piece, end_of_word_suffix)) {
            text += piece.substr(0, piece.size() - end_of_word_suffix.size());
            text += ' ';
        } else {
            text += piece;
        }
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ',') {
            out += ',';
            i += 2;
        } else {
            out += text[i];
            i += 1;
        }
    }
    return trim(out);
}
