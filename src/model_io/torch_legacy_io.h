#pragma once
// PyTorch checkpoints in the legacy (non-zip) serialisation: pickles back to
// back (magic number, protocol, system information, state dict, storage key
// list) followed by the raw bytes of every storage.
#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor/tensor_storage.h"

bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error = nullptr);

// One-line explanation for a ".pt" / ".pth" file that could not be read;
// empty for any other path.
std::string torch_legacy_diagnostics(const std::string& path, const std::vector<uint8_t>& bytes);
std::string torch_legacy_diagnostics(const std::string& path, const uint8_t* data, uint64_t size);
