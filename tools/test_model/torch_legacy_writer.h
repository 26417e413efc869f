#pragma once
// Writes PyTorch's legacy (non-zip) serialisation, as torch.save(obj, f,
// _use_new_zipfile_serialization=False) lays it out: the magic-number,
// protocol-version and system-information pickles, the object's pickle
// (protocol 2, memoised as Python's pickler memoises) with each storage as a
// persistent id, the pickle of the sorted storage keys, then each storage in
// that order as its element count and its bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace qd_test {

struct TorchLegacyTensor {
    std::string name;
    bool f16 = false;  // HalfStorage, else FloatStorage
    std::vector<int64_t> shape;
    std::vector<uint8_t> bytes;  // dense, row-major
};

struct TorchLegacyGroup {
    std::string name;
    std::vector<TorchLegacyTensor> tensors;
};

// A dict of dicts of tensors ({group: {name: tensor}}, in the given order),
// each tensor over a storage of its own.
bool write_torch_legacy_groups(const std::string& path, const std::vector<TorchLegacyGroup>& groups,
                               std::string* error);

}  // namespace qd_test
