/*
 * Float8 weights and their scale tensors become one record each here, and the stored bytes are
 * later widened in place to F16 or F32. fold_float8_scales pairs the two by name as a file's
 * records are added, picks the delivered type from the largest scale and puts the scale values
 * into the weight's single stored piece. piece_part can then cut a piece without losing the match
 * between rows and scales. dequantise_float8 relies on that earlier work, since it takes the type
 * from the record and the scales from its pieces.
 */
#include "loading/scaled_float8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/platform/util.h"
#include "ggml.h"

namespace {

// Largest finite magnitudes of the two float8 forms and of F16.
constexpr double kE4m3Max = 448.0;
// 1.75 * 2^15; the E4M3 limit is 1.75 * 2^8.
constexpr double kE5m2Max = 57344.0;
constexpr double kF16Max  = 65504.0;

bool is_marker(const std::string& name) { return name == "scaled_fp8" || ends_with(name, ".scaled_fp8"); }

bool is_input_scale(const std::string& name) {
    return ends_with(name, ".scale_input") || ends_with(name, ".input_scale");
}

bool is_float8(const TensorStorage& r) { return r.is_f8_e4m3 || r.is_f8_e5m2; }

bool has_scale(const TensorStorage& r) {
    return std::any_of(r.pieces.begin(), r.pieces.end(), [](const StoredPiece& p) { return p.scale != nullptr; });
}

// The value of every float8 byte: E4M3 (bias 7, no infinities, 0x7F and
// 0xFF no number) or E5M2 (bias 15, the F16 encoding's upper byte).
std::array<float, 256> float8_table(bool e4m3) {
    // Magnitude and sign are handled apart: the low seven bits give v and bit 7 negates it. For
    // example, E4M3 byte 0x7E has e = 15 and m = 6, so v = (8 + 6) * 2^(15 - 7 - 3) = 448.
    std::array<float, 256> t{};
    const int mantissa = e4m3 ? 3 : 2;
    const int bias     = e4m3 ? 7 : 15;
    for (int b = 0; b < 256; b++) {
        const int e = (b & 0x7F) >> mantissa;
        const int m = b & ((1 << mantissa) - 1);
        double v;
        // E4M3 gives up only the all-ones pattern, so its top exponent still holds numbers, while
        // E5M2 reserves the whole of exponent 31 for infinity (m = 0) and NaN.
        if (e4m3 ? (b & 0x7F) == 0x7F : e == 31) {
            v = !e4m3 && m == 0 ? HUGE_VAL : NAN;
        } else if (e == 0) {
            // Subnormal values have no implicit leading one and use the exponent of e = 1: E4M3
            // byte 0x01 is 2^-9.
            v = std::ldexp(m, 1 - bias - mantissa);
        } else {
            v = std::ldexp((1 << mantissa) + m, e - bias - mantissa);
        }
        t[static_cast<size_t>(b)] = static_cast<float>((b & 0x80) != 0 ? -v : v);
    }
    return t;
}

}  // namespace

std::string scaled_weight_of(const std::string& name) {
    // Both tails begin with a dot, so a bare "scale_weight" without a layer name gives the empty
    // string, which the callers take as "not a scale".
    for (const char* tail : {".scale_weight", ".weight_scale"}) {
        if (ends_with(name, tail)) {
            return name.substr(0, name.size() - std::char_traits<char>::length(tail)) + ".weight";
        }
    }
    return "";
}

// Works on the bits of the double so that the value is rounded once; a detour through float could
// round twice and land on the wrong neighbour.
uint16_t f16_from_double(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(bits));
    const uint16_t sign     = static_cast<uint16_t>((bits >> 48) & 0x8000);
    const int exponent      = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    if (exponent == 0x7FF) {
        // A NaN becomes a quiet NaN and infinity stays infinity, both with their sign.
        return static_cast<uint16_t>(sign | (fraction != 0 ? 0x7E00 : 0x7C00));
    }
    if (exponent == 0) {
        return sign;  // doubles this small are far below F16's smallest step
    }
    const int e = exponent - 1023;
    // From 2^16 up the result is infinity whatever the fraction; values just below that may still
    // round up to it further down.
    if (e >= 16) {
        return static_cast<uint16_t>(sign | 0x7C00);
    }
    // The 53-bit significand rounded to the F16 step at this magnitude:
    // 11 bits for normal values, fewer below 2^-14 (steps of 2^-24).
    const uint64_t significand = fraction | (uint64_t(1) << 52);
    // Dropping 42 of the 52 fraction bits leaves 10, so q lies in 1024 to 2047 for normal values.
    // Each power of two below 2^-14 drops one bit more.
    const int shift            = e >= -14 ? 42 : 42 + (-14 - e);
    // Such a value is below 2^-35, far under half the smallest step, and shifting a 64-bit number
    // by 64 or more would be undefined.
    if (shift >= 64) {
        return sign;
    }
    uint64_t q             = significand >> shift;
    const uint64_t rest    = significand & ((uint64_t(1) << shift) - 1);
    const uint64_t halfway = uint64_t(1) << (shift - 1);
    // An exact tie goes to the even q: 1 + 2^-11 has q = 1024 with rest equal to halfway, so it
    // stays 1024 and gives 1.0.
    if (rest > halfway || (rest == halfway && (q & 1) != 0)) {
        q++;
    }
    if (e < -14) {
        return static_cast<uint16_t>(sign | q);  // 1024 is the smallest normal value, as it should be
    }
    int biased = e + 15;
    // Rounding carried into the next power of two. 65520 is 2047.5 steps of 32: q goes from 2047
    // to 2048, is reset to 1024 with biased = 31, and the result is infinity.
    if (q == 2048) {
        q = 1024;
        biased++;
    }
    if (biased >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00);
    }
    return static_cast<uint16_t>(sign | (biased << 10) | (q - 1024));
}

ggml_type float8_delivered_type(bool e4m3, const std::vector<float>& scales) {
    double largest = 0.0;
    for (float s : scales) {
        largest = std::max(largest, std::fabs(static_cast<double>(s)));
    }
    // The test uses the format's largest value, not the values stored, so no weight data is read.
    // For E4M3 a largest scale of 146 gives 65408 and F16, while 147 gives 65856 and F32. An empty
    // list counts as 0 and gives F16.
    return (e4m3 ? kE4m3Max : kE5m2Max) * largest <= kF16Max ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

bool piece_part(const StoredPiece& piece, uint64_t begin, uint64_t count, StoredPiece& out) {
    // Comparing count with what remains after begin avoids the overflow that begin + count could
    // have.
    if (piece.bytes || begin > piece.nbytes || count > piece.nbytes - begin) {
        return false;
    }
    StoredPiece part = piece;
    part.offset += begin;
    part.nbytes = count;
    // A single scale holds for any part, so the copied piece just goes on sharing it.
    if (piece.scale && piece.scale->size() > 1) {
        const uint64_t runs = piece.scale->size();
        const uint64_t run  = piece.nbytes / runs;
        if (run == 0 || piece.nbytes % runs != 0 || begin % run != 0 || count % run != 0) {
            return false;
        }
        // With 12 bytes and 3 scales a run is 4 bytes, so begin = 4 and count = 8 keep the second
        // and third scale.
        auto first = piece.scale->begin() + static_cast<std::ptrdiff_t>(begin / run);
        part.scale = std::make_shared<const std::vector<float>>(first, first + static_cast<std::ptrdiff_t>(count / run));
    }
    out = part;
    return true;
}

void dequantise_float8(const TensorStorage& r, uint8_t* data) {
    static const std::array<float, 256> e4m3 = float8_table(true);
    static const std::array<float, 256> e5m2 = float8_table(false);
    const std::array<float, 256>& value     = r.is_f8_e4m3 ? e4m3 : e5m2;
    const bool wide                          = r.type == GGML_TYPE_F32;
    float* as_f32                            = reinterpret_cast<float*>(data);
    uint16_t* as_f16                         = reinterpret_cast<uint16_t*>(data);
    const std::vector<StoredPiece> pieces    = stored_pieces(r);
    uint64_t end                             = 0;
    // The pieces lie back to back at the front of data, so their summed sizes give the end from
    // which the loop walks down.
    for (const StoredPiece& p : pieces) {
        end += p.nbytes;
    }
    // Pieces and elements from the last down: every result is at least as
    // wide as its stored byte, so no value is overwritten before it is read.
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
        const uint64_t start = end - p->nbytes;
        end                  = start;
        const uint64_t runs  = p->scale && !p->scale->empty() ? p->scale->size() : 1;
        const uint64_t run   = p->nbytes / runs;
        for (uint64_t k = runs; k-- > 0;) {
            const double s = p->scale && !p->scale->empty() ? static_cast<double>((*p->scale)[k]) : 1.0;
            // The decrement sits in the test so that the unsigned index can reach 0 without
            // wrapping.
            for (uint64_t i = start + (k + 1) * run; i-- > start + k * run;) {
                // A float8 value has at most 4 significant bits and a scale
                // 24: their product is exact in a double.
                const double v = static_cast<double>(value[data[i]]) * s;
                if (wide) {
                    as_f32[i] = static_cast<float>(v);
                } else {
                    as_f16[i] = f16_from_double(v);
                }
            }
        }
    }
}

bool fold_float8_scales(std::vector<TensorStorage>& records, OrderedMap<std::string, TensorStorage>& map,
                        const ScaleReader& read_floats, std::string* error) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const TensorStorage& r) { return is_marker(r.name) || is_input_scale(r.name); }),
                  records.end());
    // Built after the erase above so that the indices hold. The pointers lookup hands out point
    // into records, which must therefore not grow or shrink until every pair is applied.
    std::unordered_map<std::string, size_t> fresh;
    for (size_t i = 0; i < records.size(); i++) {
        fresh[records[i].name] = i;
    }
    auto lookup = [&](const std::string& name) -> TensorStorage* {
        auto it = fresh.find(name);
        if (it != fresh.end()) {
            return &records[it->second];
        }
        auto m = map.find(name);
        return m == map.end() ? nullptr : &m->second;
    };
    struct Pair {
        TensorStorage* weight;
        std::string scale;
        std::vector<float> values;
    };
    std::vector<Pair> pairs;
    // Catches a second scale for a weight within this call; has_scale catches one folded by an
    // earlier call.
    std::unordered_map<const TensorStorage*, std::string> scale_of;
    // Reads the scale of a float8 weight and checks that it fits the weight.
    auto pair_up = [&](TensorStorage* weight, const TensorStorage& scale) {
        auto seen = scale_of.find(weight);
        if (has_scale(*weight) || seen != scale_of.end()) {
            *error = "tensor '" + weight->name + "' has more than one scale ('" +
                     (seen != scale_of.end() ? seen->second : std::string("folded before")) + "' and '" +
                     scale.name + "')";
            return false;
        }
        scale_of[weight] = scale.name;
        Pair pair{weight, scale.name, {}};
        if (!read_floats(scale, pair.values, error)) {
            return false;
        }
        // The last used axis is the outermost: a weight with ne = [640, 320] takes either 1 scale
        // or 320.
        const int64_t rows = weight->ne[std::max(weight->n_dims, 1) - 1];
        if (pair.values.size() != 1 && static_cast<int64_t>(pair.values.size()) != rows) {
            *error = "tensor '" + scale.name + "' holds " + std::to_string(pair.values.size()) + " scales for the " +
                     std::to_string(rows) + " rows of '" + weight->name + "'";
            return false;
        }
        // This has to come before the type is chosen, because the std::max there would pass over a
        // NaN unnoticed.
        for (float s : pair.values) {
            if (!std::isfinite(s)) {
                *error = "tensor '" + scale.name + "' holds a scale that is not a finite number";
                return false;
            }
        }
        pairs.push_back(std::move(pair));
        return true;
    };
    for (const TensorStorage& r : records) {
        const std::string of  = scaled_weight_of(r.name);
        TensorStorage* weight = of.empty() ? nullptr : lookup(of);
        // Other scales are an INT8 weight's or one a layer applies as it runs.
        if (weight != nullptr && is_float8(*weight) && !pair_up(weight, r)) {
            return false;
        }
    }
    // A weight of this file whose scale came with an earlier shard.
    for (const auto& entry : map) {
        const std::string of = scaled_weight_of(entry.first);
        auto it              = of.empty() ? fresh.end() : fresh.find(of);
        if (it != fresh.end() && is_float8(records[it->second]) && !pair_up(&records[it->second], entry.second)) {
            return false;
        }
    }
    std::unordered_set<std::string> gone_from_file;
    // Weight records and the map change only from here on, after every pair has been read and
    // checked.
    for (Pair& pair : pairs) {
        TensorStorage& w = *pair.weight;
        if (fresh.count(pair.scale) != 0) {
            // Only noted for now: erasing from records here would shift the elements that later
            // pairs point to.
            gone_from_file.insert(pair.scale);
        } else {
            map.erase(pair.scale);
        }
        // The type needs the scale values, so it is set before they are moved into the piece.
        w.type = float8_delivered_type(w.is_f8_e4m3, pair.values);
        StoredPiece piece;
        piece.file_index      = w.file_index;
        piece.zip_entry_index = w.zip_entry_index;
        piece.offset          = w.offset;
        piece.nbytes          = w.nbytes_to_read();
        piece.scale           = std::make_shared<const std::vector<float>>(std::move(pair.values));
        w.pieces              = {piece};
    }
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const TensorStorage& r) { return gone_from_file.count(r.name) != 0; }),
                  records.end());
    return true;
}
