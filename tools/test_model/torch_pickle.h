#pragma once
// Protocol-2 pickle opcodes as PyTorch's save writes a state dict: the
// pieces the test writers of checkpoint files put together (a dict or
// OrderedDict of _rebuild_tensor_v2 calls over persistent storages).
#include <cstdint>
#include <string>
#include <vector>

namespace qd_test {

struct TorchPickle {
    std::vector<uint8_t> b{0x80, 0x02};
    TorchPickle& op(uint8_t o) {
        b.push_back(o);
        return *this;
    }
    TorchPickle& str(const std::string& s) {  // BINUNICODE
        op(0x58);
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    TorchPickle& integer(int64_t v) {  // BININT
        op(0x4A);
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
        return *this;
    }
    TorchPickle& global(const std::string& module, const std::string& name) {
        op(0x63);
        b.insert(b.end(), module.begin(), module.end());
        b.push_back('\n');
        b.insert(b.end(), name.begin(), name.end());
        b.push_back('\n');
        return *this;
    }
    TorchPickle& ordered_dict() { return global("collections", "OrderedDict").op(0x29).op(0x52); }
    TorchPickle& int_tuple(const std::vector<int64_t>& v) {
        op(0x28);
        for (int64_t x : v) integer(x);
        return op(0x74);
    }
    // A dense tensor of `shape` over persistent storage `key` of `count`
    // elements, F16 ("HalfStorage") or F32 ("FloatStorage").
    TorchPickle& tensor(bool f16, const std::vector<int64_t>& shape, size_t key, int64_t count) {
        std::vector<int64_t> strides(shape.size(), 1);
        for (size_t k = strides.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
        return view(f16, shape, strides, 0, key, count);
    }
    // A tensor of `shape` read from element `offset` of the storage by
    // `strides` (in elements), as torch.save keeps a view.
    TorchPickle& view(bool f16, const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                      int64_t offset, size_t key, int64_t count) {
        global("torch._utils", "_rebuild_tensor_v2").op(0x28);
        op(0x28).str("storage").global("torch", f16 ? "HalfStorage" : "FloatStorage");
        str(std::to_string(key)).str("cpu").integer(count).op(0x74).op(0x51);  // BINPERSID
        integer(offset);
        int_tuple(shape);
        int_tuple(strides);
        op(0x89).ordered_dict().op(0x74).op(0x52);  // False, OrderedDict(), TUPLE, REDUCE
        return *this;
    }
};

}  // namespace qd_test
