/*
 * Expands (name, shape) pairs into tensor records whose stored name takes the prefix while the
 * value name stays bare, so changing the prefix leaves the values alone.
 */
#include "test_model/network_set.h"

namespace qd_test {

std::vector<TestModelTensor> prefixed_test_tensors(
    const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries, const std::string& prefix, bool f16) {
    std::vector<TestModelTensor> out;
    for (const auto& t : entries) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        // A bias {8} stays unflagged; a weight {8, 4} follows f16.
        m.f16         = f16 && t.second.size() > 1;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
