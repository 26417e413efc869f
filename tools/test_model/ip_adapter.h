#pragma once
// Test sets of IP-Adapter files for the tiny SD 1.x set: the image
// projection (the single linear layer or the perceiver resampler) at small
// widths and the to_k_ip / to_v_ip weights of every UNet cross-attention
// layer, under the names of the published adapter files. Each tensor holds
// the fixture values of its own name.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct IPAdapterTestSpec {
    bool resampler = false;
    // Width of the image embedding the projection reads: the tower's
    // projection width (simple form) or hidden width (resampler).
    int64_t image_width = 48;
    // Tokens per image and their width (the UNet's cross-attention width).
    int64_t tokens = 4;
    int64_t token_width = 768;
    // Resampler only.
    int64_t dim = 128;
    int64_t depth = 2;
    int64_t ff_inner = 256;
    // Resampler layers left out of the file (a gap in the numbering).
    std::vector<int64_t> missing_layers;
    // The UNet branches (to_k_ip / to_v_ip of the tiny SD 1.x UNet, or of
    // the tiny SDXL UNet when sdxl).
    bool unet_branches = true;
    bool sdxl = false;
    bool f16 = false;
};

std::vector<TestModelTensor> ip_adapter_test_tensors(const IPAdapterTestSpec& spec);

// The adapter's UNet attention index (odd, as the published files number
// them) of each cross-attention layer of the tiny SD 1.x UNet with its
// inner width, in the order of the files.
std::vector<std::pair<int, int64_t>> ip_adapter_tiny_unet_layers();
// The same for the tiny SDXL UNet (tools/test_model/sdxl.h): 70 layers.
std::vector<std::pair<int, int64_t>> ip_adapter_tiny_sdxl_layers();

// The two serialisations torch.save writes: the zip archive, and the legacy
// stream of pickles and storages (_use_new_zipfile_serialization=False).
enum class TorchForm { Zip, Legacy };

// Writes the set as the PyTorch checkpoint the adapters are published as: a
// pickle of {"image_proj": {...}, "ip_adapter": {...}}, each group's names
// without the group's own first piece, in either form; matrices as F16 where
// the set says so.
bool write_ip_adapter_checkpoint(const std::string& path, const std::vector<TestModelTensor>& tensors,
                                 std::string* error, TorchForm form = TorchForm::Zip);

}  // namespace qd_test
