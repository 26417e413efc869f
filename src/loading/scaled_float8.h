#pragma once
// Float8 weights stored with scales. A file keeps a weight as float8 values
// next to a small scale tensor ("<layer>.scale_weight" with a "scaled_fp8"
// marker in the file, or "<layer>.weight_scale" with a per-layer descriptor);
// the weight is the stored value times its scale, one scale for the whole
// weight or one per row of its outermost axis. The loader pairs each weight
// with its scale while files are added, keeps the scale values with the
// weight's stored piece and applies them while widening, so the networks see
// ordinary F16 (or F32) weights and no scale tensor.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/tensor/ordered_map.h"
#include "core/tensor/tensor_storage.h"

// Pairs the float8 weights and scales among `records` (those of the file
// being added: final names, file index set) and `map` (the records of the
// files added before, so a weight and its scale may lie in different shards
// of a set): each pair's weight gets the scale values in its piece and its
// delivered type, and its scale record goes. The marker tensors and the input
// scales (which only 8-bit matrix products would read) go too. read_floats
// gives a scale record's values. False with `error` naming the tensors when
// a scale cannot be read or does not fit its weight; nothing is changed then.
using ScaleReader = std::function<bool(const TensorStorage&, std::vector<float>&, std::string*)>;
bool fold_float8_scales(std::vector<TensorStorage>& records, OrderedMap<std::string, TensorStorage>& map,
                        const ScaleReader& read_floats, std::string* error);

// The weight a scale tensor belongs to ("<layer>.weight" of
// "<layer>.scale_weight" or "<layer>.weight_scale"); empty for other names.
std::string scaled_weight_of(const std::string& name);

// The type a float8 weight with these scales is delivered in: F16 when every
// product of a float8 value and a scale lies in F16's range, F32 otherwise.
ggml_type float8_delivered_type(bool e4m3, const std::vector<float>& scales);

// The part [begin, begin + count) of a piece's stored bytes, with its scales
// (per-row scales cut to the rows in the part); false when the part does not
// hold whole rows of a piece with per-row scales, or the piece is made of
// values the loader holds itself.
bool piece_part(const StoredPiece& piece, uint64_t begin, uint64_t count, StoredPiece& out);

// The stored float8 values of a record whose data is pieces (one byte each,
// read one piece after the other into data) as its delivered type (F16 or
// F32), each the exact product of the value and its piece's scale rounded
// once; in place, data holding nbytes() bytes.
void dequantise_float8(const TensorStorage& r, uint8_t* data);

// The nearest F16 value (ties to even; beyond the range, infinity).
uint16_t f16_from_double(double v);
