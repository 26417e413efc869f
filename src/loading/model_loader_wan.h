#pragma once
// Wan 2.x model folders. The diffusers transformer class keeps the network
// under other module names than the single files the runner reads (its
// condition embedder, "attn1"/"attn2", "to_q" ..., the modulation tables as
// "scale_shift_table"); the folder's records are given the single file's
// names while loading, so that version detection and the runner read a
// folder as they read the file. The autoencoder and the umT5 text encoder of
// the folder need nothing of this: their diffusers and transformers names
// are read as they are; the image encoder of the image-to-video folders is
// read as a vision-tower file.
#include <string>

#include "loading/model_loader.h"
#include "names/name_conversion_wan.h"

// Renames the records the loader read from files at index first_file or later
// whose names lie below `prefix`, when they are of the diffusers transformer
// class (it has a condition embedder). True when it renamed.
bool adapt_wan_transformer(ModelLoader& loader, const std::string& prefix, size_t first_file);

// Adds the image encoder of an image-to-video folder (image_encoder/, a CLIP
// vision tower) under the prefix a vision-tower file is read with. The bare
// vision model class saves its parts without the published files'
// "vision_model." scope; they are given it. False when the file cannot be
// read.
bool add_folder_image_encoder(ModelLoader& loader, const std::string& file);
