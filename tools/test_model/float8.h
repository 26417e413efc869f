#pragma once
// Test sets stored with float8 weights, in the forms the published float8
// checkpoints come in. The values are the set's own (test_model_values); the
// weights chosen for float8 are quantised as PyTorch converts (scale = the
// largest magnitude over 448, each value divided by its scale and rounded
// to the nearest float8 E4M3, ties to even), so the reference scripts
// (tools/ref/ref_float8.py) write the very same bytes with safetensors'
// save_file and compute on their dequantised values.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/st_writer.h"
#include "test_model/test_model.h"

namespace qd_test {

enum class Float8Form {
    e4m3,       // float8 E4M3 values as they are, no scales
    e5m2,       // float8 E5M2 values as they are, no scales
    scaled,     // a "scaled_fp8" marker; each quantised weight next to "<layer>.scale_weight"
    per_layer,  // "<layer>.comfy_quant" {"format": "float8_e4m3fn"}, "<layer>.weight_scale"
};

// How a scale tensor is shaped: one value as a 0-dim scalar or as [1], or
// one value per output row as [out] or [out, 1].
enum class Float8Scale { scalar, one, rows, rows_column };

struct Float8Spec {
    Float8Form form   = Float8Form::scaled;
    Float8Scale scale = Float8Scale::one;
    // "<layer>.scale_input" (scaled) or "<layer>.input_scale" (per_layer)
    // beside each scale: 8-bit matrix products read them, the engine never.
    bool input_scales = false;
    // The marker's element count in the scaled form (0 or 2).
    int64_t marker_elements = 0;
    // Stored type of the tensors left unquantised: "F32", "F16" or "BF16";
    // empty for the set's own (TestModelTensor::f16).
    std::string others;
    // Scales times this: past 146 the products leave F16's range.
    float scale_multiplier = 1.0f;
    // The tensors stored as float8; the default takes every matrix named
    // "*.weight" but embedding tables (is_float8_matrix).
    std::function<bool(const TestModelTensor&)> quantised;
};

// A linear layer's weight: "*.weight" with two axes, not a token, position or
// bias table.
bool is_float8_matrix(const TestModelTensor& t);

// The nearest float8 value as PyTorch converts (ties to even; E4M3
// saturates at 448).
uint8_t to_float8_e4m3(float v);
uint8_t to_float8_e5m2(float v);

// The tensors of the file, in the order given (scale and descriptor tensors
// after their weight, the marker first).
std::vector<StTensor> float8_file_tensors(const std::vector<TestModelTensor>& tensors, const Float8Spec& spec);

// Writes them as a safetensors file.
bool write_float8_file(const std::string& path, const std::vector<TestModelTensor>& tensors, const Float8Spec& spec,
                       std::string* error);

// A tensor's checksum as tools/ref/ref_float8.py writes it into its file
// lists: FNV-1a of the name, dtype and shape, then the bytes summed with odd
// weights (any change of one byte changes it).
uint64_t float8_tensor_digest(const StTensor& t);

// Whether the tensors are those the list of the reference script names
// (tests/fixtures/float8/<case>.files: name, dtype, shape and checksum of
// what save_file wrote); false with the differences in `error`.
bool check_float8_file_list(const std::string& list_path, const std::vector<StTensor>& tensors, std::string* error);

}  // namespace qd_test
