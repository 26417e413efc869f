#pragma once
// A restricted pickle machine for PyTorch state dicts, and scanners that find
// the extent of a pickle and recognise the small pickles at the front of a
// legacy checkpoint. Nothing from the pickle is ever executed: globals stay
// inert names, unknown calls give None, object-building opcodes are refused.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml.h"
#include "core/tensor/tensor_storage.h"

struct PickleStorageInfo {
    std::string key;
    ggml_type type = GGML_TYPE_COUNT;
    bool is_f64 = false;
    bool is_i64 = false;
    uint64_t element_size = 0;
    uint64_t nbytes = 0;
};

struct PickleTensorInfo {
    TensorStorage record;
    int32_t n_strides = 0;
    int64_t strides[5] = {1, 1, 1, 1, 1};
};

struct PickleValue {
    enum Kind : int32_t {
        Mark = 0,
        None = 1,
        Bool = 2,
        Int = 3,
        String = 4,
        Global = 5,
        Tuple = 6,
        List = 7,
        Dict = 8,
        OrderedDict = 9,
        Storage = 10,
        Tensor = 11,
    };

    Kind kind = None;
    int64_t int_value = 0;
    bool bool_value = false;
    std::string text;
    std::vector<PickleValue> items;
    std::vector<std::pair<PickleValue, PickleValue>> entries;
    PickleStorageInfo storage;
    PickleTensorInfo tensor;
};

// Limits of one run. A pickle is a program: a few bytes of DUP and TUPLE can
// describe a value of exponential size, so the machine counts every value it
// creates or copies and refuses to go beyond these bounds.
// A real state dict needs about 50 values per tensor, so the defaults admit
// some 20000 tensors while keeping one run below about 500 MB of memory.
struct PickleLimits {
    uint32_t max_depth = 200;             // nesting of containers
    uint64_t max_values = 1000000;        // values created or copied in one run
    uint64_t max_text_bytes = 64u << 20;  // string bytes created or copied in one run
};

// Runs one state-dict pickle held in memory. On success at least one record
// has been appended to out. On failure out is unchanged and error (when
// given) holds the reason where one is known.
bool parse_torch_state_dict_pickle(const uint8_t* data, uint64_t size, std::vector<TensorStorage>& out,
                                   std::unordered_map<std::string, uint64_t>& storage_sizes,
                                   std::string* error = nullptr);
bool parse_torch_state_dict_pickle(const uint8_t* data, uint64_t size, std::vector<TensorStorage>& out,
                                   std::unordered_map<std::string, uint64_t>& storage_sizes, std::string* error,
                                   const PickleLimits& limits);

PickleValue make_tensor_value(const PickleTensorInfo& info);

// Appends one record per tensor found in a Dict or OrderedDict value
// (recursing into nested dictionaries); other kinds append nothing.
void collect_tensors_from_pickle_value(const PickleValue& value, std::vector<TensorStorage>& out);

// The width of one element of a record's storage as PyTorch stores it (8
// for the doubles and 64-bit integers that load narrowed).
uint64_t torch_stored_element_size(const TensorStorage& ts);

// The bytes a record of the pickle machine covers in its storage from its
// offset: its stored size, or for a view read by its strides the reach of
// its last element. False when that does not fit in 63 bits.
bool torch_record_span(const TensorStorage& ts, uint64_t& n);

// Gathers the elements of a view read by its strides from its storage (at
// points at the record's offset and holds torch_record_span bytes) into
// contiguous bytes, which become the record's one piece: the record is then
// dense. A dense record is left as it is.
void gather_torch_view(TensorStorage& ts, const uint8_t* at);

// ------------------------------------------------------------------ scanning

extern const uint8_t torch_magic_bytes[10];

// Finds the end of the pickle starting at data[0]: length receives the byte
// count through its STOP opcode.
bool skip_pickle_object(const uint8_t* data, uint64_t size, uint64_t& length);
// True when the first 15 bytes are the legacy PyTorch magic-number pickle.
bool pickle_object_is_torch_magic_number(const uint8_t* data, uint64_t size);
// Reads a pickle holding one small unsigned integer (BININT1/2/BININT).
bool parse_pickle_uint32_object(const uint8_t* data, uint64_t size, uint32_t& value);
