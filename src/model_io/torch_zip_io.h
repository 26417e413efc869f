#pragma once
// PyTorch checkpoints in the zip container: a pickled state dict "data.pkl"
// and one archive entry per storage under "data/".
#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor/tensor_storage.h"

// Largest "data.pkl" accepted: the pickle describes tensors, it does not hold
// their data, so even very large checkpoints stay far below this.
constexpr uint64_t TORCH_ZIP_MAX_PICKLE_SIZE = 256ull << 20;

bool is_torch_zip_file(const std::string& path);

bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error = nullptr);

// Reads n bytes at `offset` inside archive entry `entry_index` into dst,
// without buffering more of the entry than needed (stored entries are
// seeked, compressed ones streamed through a small scratch buffer).
bool read_zip_entry_range(const std::string& path, int32_t entry_index, uint64_t offset, void* dst, uint64_t n,
                          std::string* error = nullptr);
