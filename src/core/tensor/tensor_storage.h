#pragma once
// The directory entry of one stored tensor: what the format readers learn
// about a tensor before any of its data is read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"

// How the rows of a query or key projection order each attention head's
// features, where the file says it.
enum class HeadRowOrder : uint8_t {
    // As the engine's own files of the architecture keep them (the pairing
    // its runner rotates by default).
    unmarked,
    // Feature j pairs with j + head_width / 2: the order transformers keeps.
    rotate_half,
    // Features 2i and 2i + 1 pair.
    adjacent,
};

// One stretch of stored bytes of a tensor.
struct StoredPiece {
    uint64_t file_index = 0;
    int32_t zip_entry_index = -1;
    uint64_t offset = 0;
    // Bytes as stored in the file (before any widening or narrowing).
    uint64_t nbytes = 0;
    // Set for values the loader made itself (a layout that leaves a weight
    // to be computed from its configuration or from other weights): the
    // piece is these bytes, not a stretch of the file.
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    // Float8 values stored with scales: the value is the stored one times
    // its scale. One scale for the whole piece, or one per equal run of
    // its elements (a run is a row of the stored tensor's outermost axis);
    // empty for values taken as stored.
    std::shared_ptr<const std::vector<float>> scale;
};

struct TensorStorage {
    // Full name: role prefix + name in the file, later the converted name.
    std::string name;
    // Type of the data as delivered by the loader (after widening float8 to
    // F16, or to F32 for scaled float8 values beyond the F16 range,
    // narrowing 8-byte floats to F32 and 8-byte integers to I32).
    ggml_type type = GGML_TYPE_F32;
    // Type the weight is to be converted to while loading; GGML_TYPE_COUNT
    // means none.
    ggml_type requested_type = GGML_TYPE_COUNT;
    // Source-format flags; at most one of the four is set.
    bool is_f8_e4m3 = false;
    bool is_f8_e5m2 = false;
    bool is_f64 = false;
    bool is_i64 = false;
    // ComfyUI INT8 tensorwise weight (type I8); never converted.
    bool is_int8_tensorwise = false;
    bool is_convrot = false;
    int32_t convrot_group_size = 0;
    // Extents in ggml order (dimension 0 innermost); those beyond n_dims are 1.
    int64_t ne[5] = {1, 1, 1, 1, 1};
    int32_t n_dims = 0;
    // Key of the PyTorch storage holding the data (pickle machine only).
    std::string storage_key;
    // Pickle machine only: the element strides (ggml order) of a tensor
    // saved as a view whose elements do not lie one after the other in its
    // storage; empty for a dense tensor. The PyTorch readers gather such a
    // view into contiguous bytes and clear this.
    std::vector<int64_t> view_strides;
    // Index of the file in the loader's file list.
    uint64_t file_index = 0;
    // Archive entry holding the data; -1 when the file is not a zip archive.
    int32_t zip_entry_index = -1;
    // Byte offset of the data in the file, or inside the zip entry.
    uint64_t offset = 0;
    // Empty for a tensor stored in one place. Otherwise the data is these
    // pieces read one after the other (a weight some layouts store as several
    // tensors, or with its row halves in the other order); file_index, offset
    // and zip_entry_index then repeat the first piece, so the tensor is read
    // with that file.
    std::vector<StoredPiece> pieces;
    // The file holds this matrix with its two axes swapped (a layout that
    // keeps a projection as x·P where the engine multiplies by a linear
    // weight; with three axes, each matrix of the outermost axis, as a stack
    // of expert weights): ne describes the data as delivered, and the loader
    // swaps the two inner axes while reading.
    bool transposed = false;
    // For a query or key projection, the order of each head's features in
    // its rows when the file tells it (see HeadRowOrder).
    HeadRowOrder head_rows = HeadRowOrder::unmarked;

    TensorStorage() = default;
    TensorStorage(std::string name, ggml_type type, const int64_t* ne, int n_dims, uint64_t file_index,
                  uint64_t offset = 0);

    // Product of the extents times the type size over the block size: the
    // size in the delivered type, not in the file.
    uint64_t nbytes() const;
    // Number of elements (product of the five extents).
    int64_t nelements() const;
    // Bytes the data occupies in the file: one a value for float8 sources,
    // nbytes() doubled for 8-byte sources.
    uint64_t nbytes_to_read() const;
    // "name | type | n_dims [ne0, ne1, ne2, ne3, ne4]"
    std::string to_string() const;
};

// The stretches of stored bytes a record's data is read from: its pieces, or
// the one stretch of a record stored in one place.
std::vector<StoredPiece> stored_pieces(const TensorStorage& r);

// True when the name begins with one of the prefixes of tensors the engine
// never uses (noise schedule buffers, position ids, EMA bookkeeping, ...).
bool is_unused_tensor(const std::string& name);
