#pragma once
// MiniMax H3 model folders. The diffusers classes keep the family's networks
// under other names and in other forms than the single files the runners
// read: the transformer drops its rotary frequencies (they come from its
// configuration) and splits the stacked query/key/value projection and
// stores the gated MLP input as [value; gate]; the video autoencoder splits
// its per-head [q k v] projection and swaps its feed-forward halves; the
// audio autoencoder keeps weight-normed convolutions as (g, v) pairs and its
// latent statistics in its configuration. The folder's records are given the
// single file's names and forms while loading, so every runner reads a
// folder as it reads the file.
#include <string>

class ModelLoader;

// True when transformer/config.json of folder names MiniMax H3's transformer.
bool is_minimax_h3_folder(const std::string& folder);

// Puts the records the loader read from the folder's transformer/ (under
// "model.diffusion_model.") and vae/ (under "vae.") in the single files'
// forms, and loads audio_vae/ when present under the audio autoencoder
// file's names (setting loader.folder_audio_vae). False, with the reason
// logged, when a part cannot be put together.
bool adapt_minimax_h3_folder(ModelLoader& loader, const std::string& folder);
