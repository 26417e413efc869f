#pragma once
// A seeded random SD 1.x model set for tests and the demo: the CLIP ViT-L/14
// text encoder at its real width (768, 12 layers), a UNet with 32 model
// channels and a KL autoencoder with 32 base channels, under the original
// single-file checkpoint names. Values come from the shared fixture
// generator, so they match what the reference scripts compute with.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qd_test {

struct TestModelTensor {
    std::string name;
    std::vector<int64_t> torch_shape;  // outermost first
    bool f16 = false;                  // matrices and kernels are stored as F16, vectors as F32
    bool bf16 = false;                 // stored as BF16 (whatever its shape)
    // The checkpoint name and shape whose fixture values the tensor holds
    // (differ from name and shape only in the diffusers layout).
    std::string value_name;
    std::vector<int64_t> value_shape;
    // Layouts that split a fused weight or store two halves in the other
    // order hold a part of those values: one third along the outermost
    // axis (0-2, -1 for all of it), and/or the two halves swapped.
    int value_third = -1;
    bool value_swap_halves = false;
    // Or a run of outermost rows of unequal split parts (a fused projection
    // cut into q, k, v and the MLP input): value_row_count > 0 selects
    // value_row_count rows from value_row_begin.
    int64_t value_row_begin = 0;
    int64_t value_row_count = 0;
    // With value_row_count: when > 0, such a run every value_row_stride rows
    // to the end (one head's part of a per-head interleaved projection).
    int64_t value_row_stride = 0;
    // Layouts that store a key/value projection shared by several query
    // heads once per query head hold the selected values this many times.
    int value_repeat = 1;
    // Layouts that store a 3-D convolution kernel [out, in, T, kh, kw] as
    // one 2-D kernel per frame hold frame value_frame of it (-1: all).
    int value_frame = -1;
    // Layouts that fuse two weights of one shape along the outermost axis
    // hold value_name's values followed by those of value_then_name.
    std::string value_then_name;
    // ... and then those of each of these (a fused projection of three).
    std::vector<std::string> value_then_names;
    // The 2-D values transposed after the selection above: a layout that
    // stores a projection as x·P holds the transpose of a linear weight
    // (3-D values: each matrix of the outermost axis, a stack of experts).
    bool value_transposed = false;
    // Each group of this many outermost rows (one attention head) moved from
    // adjacent-pair order to rotate-half order: row 2i + p becomes row
    // i + p * group / 2 (0: as they are).
    int64_t value_rotate_half_head = 0;
    // The other way: each group of this many rows moved from rotate-half
    // order to adjacent-pair order (row i + p * group / 2 becomes row
    // 2i + p), as the GGUF converter stores llama-family projections.
    int64_t value_interleave_head = 0;
    // A query or key projection whose values keep each head of this many
    // rows in adjacent-pair order, the pairing the runner's own files of its
    // architecture have: a file under transformers' names (a diffusers
    // folder's text_encoder/) holds them moved to rotate-half order, as the
    // tools that write such files do (0: the values are in that order).
    int64_t adjacent_pair_head = 0;
    // Values rounded through F16 however the tensor is stored: a set whose
    // weights were made F16 once and saved as F32 afterwards.
    bool value_round_f16 = false;
    // Values scaled and then offset after the selection above: statistics
    // such as a variance need values of one sign and another range than the
    // fixture scales give.
    float value_scale  = 1.0f;
    float value_offset = 0.0f;
    // The Euclidean norm of each outermost row of the values instead of the
    // values (the g of a weight-normed layer whose v holds the values).
    bool value_row_norms = false;
};

// The values a tensor of the set holds (its fixture values, the part
// selected by value_third and value_swap_halves), F32 before any F16 storage.
std::vector<float> test_model_values(const TestModelTensor& t);

// Tensors named prefix + each name with its PyTorch shape, holding the
// fixture values of their own full names (matrices F16 when f16).
std::vector<TestModelTensor> named_test_tensors(
    const std::string& prefix, const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes,
    bool f16 = false);

// One original-layout file (safetensors or GGUF), or a diffusers folder
// (unet/, vae/, text_encoder/ each with one safetensors file).
enum class TestModelFormat { Safetensors, GGUF, Diffusers };

// Every tensor of the set, in file order. fixtures_dir holds the UNet and
// autoencoder name lists (unet/tensors.txt, vae/tensors.txt).
bool test_model_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error);

// Appends the set's KL autoencoder with 16 latent channels and no quant
// convolutions, as the flow families with that autoencoder take it.
bool kl16_test_vae_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error);

// Writes the whole set: one file, or for Diffusers a folder at path.
bool write_test_model(const std::string& path, TestModelFormat format, const std::string& fixtures_dir,
                      std::string* error);

// The set's autoencoder alone as a diffusers-layout safetensors file (the
// form of a separate VAE file). Values are those of the set when value_salt
// is empty; any other salt gives other values of the same shapes.
bool write_test_vae(const std::string& path, const std::string& value_salt, const std::string& fixtures_dir,
                    std::string* error);

// Autoencoder tensors of a set derived from this one (checkpoint names under
// "first_stage_model.") under their diffusers names, in the list's order;
// tensors the list lacks are left out, and a tensor whose size the deriving
// set changed keeps its own shape.
bool diffusers_vae_tensors(const std::vector<TestModelTensor>& tensors, const std::string& fixtures_dir,
                           std::vector<TestModelTensor>& out, std::string* error);

// Writes each list of tensors as the safetensors file at its path below dir
// (folders made as needed): the files of a diffusers folder.
bool write_folder_files(const std::string& dir, const std::map<std::string, std::vector<TestModelTensor>>& files,
                        std::string* error);

// Writes one file of the given tensors (safetensors or GGUF; not Diffusers),
// each holding its fixture values, matrices and kernels as F16 where asked;
// a GGUF file also holds gguf_strings as string keys.
bool write_tensor_file(const std::string& path, TestModelFormat format, const std::vector<TestModelTensor>& tensors,
                       std::string* error, const std::vector<std::pair<std::string, std::string>>& gguf_strings = {});

// The cache directory of test models: the test program's scope under ctest,
// else the root (see model_scope.h, which also tells when scopes go).
std::string test_model_cache_dir();

// Path of name inside the cache directory, written by write (to a temporary
// path it is given) on first use, or linked from another scope's finished
// set, under a lock shared by every test process; empty (with the reason) on
// failure. Every family's test sets go through this, each under its own name.
std::string ensure_cached_model(const std::string& name,
                                const std::function<bool(const std::string& path, std::string* error)>& write,
                                std::string* error);

// The lines of a list file that are neither empty nor '#' comments.
bool read_list_lines(const std::string& path, std::vector<std::string>& lines, std::string* error);

// Appends the tensors of a name list ("name d0,d1,..." per line, PyTorch
// order), each holding the fixture values of its own name, matrices and
// kernels as F16.
bool read_listed_tensors(const std::string& path, std::vector<TestModelTensor>& out, std::string* error);

// "a,b,c" -> {a, b, c}.
std::vector<int64_t> parse_shape(const std::string& text);

// A layout's renames of checkpoint names: the first row of heads whose text
// begins name replaces that beginning; then each row of parts replaces the
// first occurrence of its text.
using RenameRows = std::vector<std::pair<std::string, std::string>>;
std::string renamed(std::string name, const RenameRows& heads, const RenameRows& parts);

// The fixture directory compiled into this library.
const char* test_model_fixtures_dir();

// Path of the set in the given format inside the shared cache directory
// (the build tree's test-models/ unless $QD_TEST_MODEL_DIR names another),
// written on first use. Test processes running side by side may race: each
// writes its own temporary file and renames it into place, so readers only
// ever see a finished file. Empty (with the reason) on failure.
std::string ensure_test_model(TestModelFormat format, std::string* error);

}  // namespace qd_test
