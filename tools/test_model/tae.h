#pragma once
// Tiny autoencoders and ESRGAN upscalers for tests, at their real widths,
// each tensor holding the shared fixture values of its own name.
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// The tiny image autoencoder in the layout of its published files
// ("decoder.layers.N..." and "encoder.layers.N..."), with name_prefix in front
// (for instance "first_stage_model." inside a checkpoint). pool adds the
// widened branch of the lowest-resolution blocks (the packed-latent models).
std::vector<TestModelTensor> taesd_tensors(int z_channels, bool pool, bool with_encoder,
                                           const std::string& name_prefix = "");

// The tiny video autoencoder: decoder (plain or wide) and encoder.
struct TaehvShape {
    int latent_channels = 16;
    int patch_size      = 1;
    std::vector<bool> encoder_pattern = {true, true, false};
    std::vector<bool> decoder_pattern = {false, true, true};
    bool wide          = false;
    bool with_encoder  = true;
};
std::vector<TestModelTensor> taehv_tensors(const TaehvShape& shape);

// An ESRGAN upscaler with blocks RRDB blocks at scale 1, 2 or 4 (feature width
// 64, growth 32), in the RRDB-net names or the older sequential names.
// Values follow the RRDB-net names in both layouts.
enum class EsrganLayout { RRDBNet, Sequential };
std::vector<TestModelTensor> esrgan_tensors(int scale, int blocks, EsrganLayout layout);

// Writes tensors as a PyTorch zip checkpoint (a pickled dict of tensors),
// F32 throughout.
bool write_torch_checkpoint(const std::string& path, const std::vector<TestModelTensor>& tensors,
                            std::string* error);

}  // namespace qd_test
