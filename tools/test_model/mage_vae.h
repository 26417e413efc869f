#pragma once
// The Mage autoencoder's test set at its published (fixed) sizes, about
// 140M values: every tensor stored as prefix + name and holding the fixture
// values of the bare name, as tools/ref/ref_mage_vae.py computes with.
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

std::vector<TestModelTensor> mage_vae_test_tensors(const std::string& prefix, bool f16);

}  // namespace qd_test
