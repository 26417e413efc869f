#pragma once
// The sampling driver: one sampling pass of one diffusion model, with the
// per-step callback that runs the model for each condition, combines the
// predictions, reports progress and honours cancellation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"
#include "setup/engine_context.h"
#include "loading/model_version.h"

// The guidance schedule fitted to n steps: cut to n entries (with two
// warnings) or padded with txt_cfg.
std::vector<float> fit_guidance_schedule(std::vector<float> schedule, size_t n, float txt_cfg);

// The model's timestep for a denoiser time t: the SDXL shift when
// shifted_timestep > 0 (rounded, clamped to 0..999), else the family mapping.
float model_timestep(SDVersion version, float t, int shifted_timestep);

// Projects a latent ([W, H, C, N] or [W, H, T, C, 1]) to interleaved RGB
// bytes, T frames of (p*W) x (p*H) pixels. A null table takes channels 0..2
// as R, G, B.
void preview_latent_video(uint8_t* out, const sd::Tensor<float>& latent, const float (*table)[3], const float* bias,
                          int patch);
