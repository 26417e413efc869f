/*
 * Converts test tensors to float8 and lays them out as a float8 checkpoint, then checks the result
 * against a recorded list. Each tensor's values are generated, quantised whole or row by row, and
 * followed by the scale and descriptor tensors its form calls for. The list check reduces each
 * tensor to a digest of its name, type, shape and bytes, so any change in rounding, scale order or
 * tensor naming shows up as a difference.
 */
#include "test_model/float8.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <cstring>
#include <filesystem>

#include "core/platform/util.h"
#include "ggml.h"

namespace qd_test {

namespace {

// Nearest value on a float8 grid of `mantissa` bits whose smallest normal
// exponent is `min_exp`, ties to even: a code of (exponent, mantissa).
uint8_t to_float8(float v, int mantissa, int min_exp, int bias, uint8_t largest) {
    // The sign bit is taken apart from the magnitude, so negative zero becomes 0x80 and keeps its
    // sign.
    const uint8_t sign = std::signbit(v) ? 0x80 : 0x00;
    const double a     = std::fabs(static_cast<double>(v));
    if (std::isnan(a)) {
        return static_cast<uint8_t>(sign | 0x7F);
    }
    int code;
    if (a < std::ldexp(1.0, min_exp)) {
        // Subnormal steps of 2^(min_exp - mantissa); the top one is the
        // smallest normal value, which has the next code.
        code = static_cast<int>(std::nearbyint(std::ldexp(a, mantissa - min_exp)));
    } else {
        int e = 0;
        const double m = std::frexp(a, &e);  // a = m 2^e, m in [0.5, 1)
        e -= 1;
        // Scaling m by 2^(mantissa + 1) gives an integer with the implicit leading one, which is
        // then subtracted. For 1.0 in E4M3, m is 0.5 and e becomes 0: 8 - 8 = 0, so the code is 7
        // << 3 = 0x38.
        int q = static_cast<int>(std::nearbyint(std::ldexp(m, mantissa + 1))) - (1 << mantissa);
        // Rounding up can fill the mantissa and must carry into the exponent. For 1.99 in E4M3,
        // 15.92 rounds to 16 and q is 8, so the result is 2.0 with code 0x40.
        if (q == (1 << mantissa)) {
            q = 0;
            e++;
        }
        code = ((e + bias) << mantissa) | q;
    }
    // Clamping keeps large finite values off the codes reserved for NaN and infinity: 1000 in E4M3
    // would give 136 and is held at 0x7E, which is 448.
    if (code > largest) {
        code = largest;
    }
    return static_cast<uint8_t>(sign | code);
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); i++) s += (i ? "," : "") + std::to_string(shape[i]);
    return s;
}

// A type other than F16 and BF16 gets raw 32-bit floats under the given label, so the label has to
// be F32 for the bytes to match it.
StTensor stored_as(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& v,
                   const std::string& dtype) {
    StTensor t{name, dtype, shape, {}};
    if (dtype == "F16") {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        t.bytes = as_bytes(h);
    } else if (dtype == "BF16") {
        std::vector<ggml_bf16_t> h(v.size());
        ggml_fp32_to_bf16_row_ref(v.data(), h.data(), static_cast<int64_t>(v.size()));
        t.bytes = as_bytes(h);
    } else {
        t.bytes = as_bytes(v);
    }
    return t;
}

}  // namespace

// The test looks for "embed" anywhere in the name, so a linear layer such as
// "time_embedding.linear_1.weight" is left unquantised too.
bool is_float8_matrix(const TestModelTensor& t) {
    return t.torch_shape.size() == 2 && ends_with(t.name, ".weight") && !contains(t.name, "embed") &&
           !contains(t.name, "shared.") && !contains(t.name, "relative_attention_bias");
}

uint8_t to_float8_e4m3(float v) { return to_float8(v, 3, -6, 7, 0x7E); }

// E5M2 has codes for infinity, unlike E4M3, so those are returned directly. Finite values beyond
// its largest, 57344, saturate at 0x7B.
uint8_t to_float8_e5m2(float v) {
    if (std::isinf(v)) {
        return std::signbit(v) ? 0xFC : 0x7C;
    }
    return to_float8(v, 2, -14, 15, 0x7B);
}

std::vector<StTensor> float8_file_tensors(const std::vector<TestModelTensor>& tensors, const Float8Spec& spec) {
    std::vector<StTensor> out;
    const bool scaled    = spec.form == Float8Form::scaled || spec.form == Float8Form::per_layer;
    const auto quantised = spec.quantised ? spec.quantised : is_float8_matrix;
    if (spec.form == Float8Form::scaled) {
        out.push_back({"scaled_fp8", "F8_E4M3", {spec.marker_elements},
                       std::vector<uint8_t>(static_cast<size_t>(spec.marker_elements), 0)});
    }
    for (const TestModelTensor& t : tensors) {
        const std::vector<float> v = test_model_values(t);
        if (!quantised(t)) {
            out.push_back(stored_as(t.name, t.torch_shape, v, spec.others.empty() ? (t.f16 ? "F16" : "F32") : spec.others));
            continue;
        }
        // Cuts the 7 characters of ".weight", so a custom quantised predicate may select only
        // names with that ending. The stem names the scale and descriptor tensors.
        const std::string layer = t.name.substr(0, t.name.size() - 7);
        const bool by_row       = spec.scale == Float8Scale::rows || spec.scale == Float8Scale::rows_column;
        // A single scale treats the whole matrix as one row. A {4, 8} matrix scaled by rows gives
        // 4 runs of 8 values.
        const size_t rows       = by_row ? static_cast<size_t>(t.torch_shape[0]) : 1;
        const size_t run        = v.size() / rows;
        std::vector<float> scales(rows);
        std::vector<uint8_t> q(v.size());
        for (size_t r = 0; r < rows; r++) {
            float largest = 0.0f;
            for (size_t i = r * run; i < (r + 1) * run; i++) largest = std::max(largest, std::fabs(v[i]));
            // The largest magnitude lands on 448 when the multiplier is 1: a row peaking at 0.0896
            // gets scale 0.0002, and its value 0.0448 is stored as 224. A larger multiplier makes
            // the stored values smaller and the scale larger, with about the same product.
            scales[r] = largest / 448.0f * spec.scale_multiplier;
            for (size_t i = r * run; i < (r + 1) * run; i++) {
                q[i] = spec.form == Float8Form::e5m2 ? to_float8_e5m2(v[i])
                       : scaled                       ? to_float8_e4m3(v[i] / scales[r])
                                                      : to_float8_e4m3(v[i]);
            }
        }
        out.push_back({t.name, spec.form == Float8Form::e5m2 ? "F8_E5M2" : "F8_E4M3", t.torch_shape, q});
        if (!scaled) {
            continue;
        }
        const bool legacy = spec.form == Float8Form::scaled;
        if (!legacy) {
            const std::string desc = R"({"format": "float8_e4m3fn"})";
            out.push_back({layer + ".comfy_quant", "U8", {static_cast<int64_t>(desc.size())},
                           std::vector<uint8_t>(desc.begin(), desc.end())});
        }
        std::vector<int64_t> shape;
        switch (spec.scale) {
            // An empty shape is a 0-dim scalar, which still holds one element, so scales has the
            // right size in both single-scale cases.
            case Float8Scale::scalar: break;
            case Float8Scale::one: shape = {1}; break;
            case Float8Scale::rows: shape = {static_cast<int64_t>(rows)}; break;
            case Float8Scale::rows_column: shape = {static_cast<int64_t>(rows), 1}; break;
        }
        out.push_back({layer + (legacy ? ".scale_weight" : ".weight_scale"), "F32", shape, as_bytes(scales)});
        if (spec.input_scales) {
            out.push_back({layer + (legacy ? ".scale_input" : ".input_scale"), "F32", {}, as_bytes(std::vector<float>{1.0f})});
        }
    }
    return out;
}

bool write_float8_file(const std::string& path, const std::vector<TestModelTensor>& tensors, const Float8Spec& spec,
                       std::string* error) {
    write_safetensors(path, float8_file_tensors(tensors, spec));
    std::error_code ec;
    // A safetensors file starts with an 8-byte header length, so anything shorter cannot be one.
    if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) < 8) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

uint64_t float8_tensor_digest(const StTensor& t) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const std::string& s : {t.name, t.dtype, shape_text(t.shape)}) {
        // Running one step past the end feeds a zero byte after each string, so moving a character
        // from one field to the next changes the hash.
        for (size_t i = 0; i <= s.size(); i++) {
            h ^= i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
            h *= 0x100000001B3ull;
        }
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < t.bytes.size(); i++) {
        // The weight of each byte is a product of two odd numbers and so odd modulo 2^64.
        // Multiplying a nonzero byte difference by it cannot give zero, and the position term
        // makes swapped bytes count.
        sum += static_cast<uint64_t>(t.bytes[i]) * ((2 * static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull);
    }
    return h ^ sum;
}

bool check_float8_file_list(const std::string& list_path, const std::vector<StTensor>& tensors, std::string* error) {
    std::vector<std::string> lines;
    if (!read_list_lines(list_path, lines, error)) {
        return false;
    }
    std::map<std::string, std::string> want;
    for (const std::string& line : lines) {
        // Keyed by the name up to the first space. If a name is listed twice, the later line
        // replaces the earlier one.
        want[line.substr(0, line.find(' '))] = line;
    }
    std::string diff;
    for (const StTensor& t : tensors) {
        char digest[17];
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(float8_tensor_digest(t)));
        // A scalar is listed as "-" to keep the column filled, though its digest is taken over an
        // empty shape text.
        const std::string shape = t.shape.empty() ? "-" : shape_text(t.shape);
        const std::string line  = t.name + " " + t.dtype + " " + shape + " " + digest;
        auto it                 = want.find(t.name);
        if (it == want.end()) {
            diff += "\n  not in the list: " + line;
        } else if (it->second != line) {
            diff += "\n  listed " + it->second + ", written " + line;
        }
        // Erased even when the line differs, so what remains was never written. A second tensor of
        // the same name is then reported as not in the list.
        if (it != want.end()) want.erase(it);
    }
    for (const auto& left : want) diff += "\n  not written: " + left.second;
    if (!diff.empty()) {
        if (error) *error = list_path + " lists other tensors than the file holds:" + diff;
        return false;
    }
    return true;
}

}  // namespace qd_test
