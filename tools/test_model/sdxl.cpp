/*
 * Builds the SDXL test set in two ways: from tower specs and tensor lists under the single-file
 * names, and from a layout list that tells how each stored tensor is made from fixture values. The
 * text towers' specs feed both the tensors and the sizes installed for the engine, so the two
 * agree. The published layouts share one writer, which differs between the plain and the 8-channel
 * set only in the cache name and the UNet's first convolution.
 */
#include "test_model/sdxl.h"

#include <sstream>

#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"

namespace qd_test {

// 768 / 12 gives heads of 64 values.
ClipTextTestSpec sdxl_clip_l_spec() {
    ClipTextTestSpec s;
    s.hidden = 768;
    s.intermediate = 256;
    s.heads = 12;
    s.layers = 3;
    return s;
}

// 1280 / 20 again gives heads of 64, and 768 + 1280 gives the 2048-wide prompt embedding.
ClipTextTestSpec sdxl_clip_g_spec() {
    ClipTextTestSpec s;
    s.hidden = 1280;
    s.intermediate = 256;
    s.heads = 20;
    s.layers = 3;
    s.projection = 1280;
    s.gelu = true;
    return s;
}

// Call this before the engine builds the towers. The sizes stay installed for later models until
// clip_sizes_testing::reset().
void sdxl_install_clip_sizes() {
    clip_sizes_testing::set_text(OPENAI_CLIP_VIT_L_14, clip_text_test_sizes(sdxl_clip_l_spec()));
    clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, clip_text_test_sizes(sdxl_clip_g_spec()));
}

bool sdxl_test_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error) {
    out.clear();
    // make_pair turns both prefix literals into const char*, so the two pairs have the one type a
    // braced list needs.
    for (const auto& [spec, prefix] : {std::make_pair(sdxl_clip_l_spec(), "conditioner.embedders.0.transformer.text_model."),
                                       std::make_pair(sdxl_clip_g_spec(), "conditioner.embedders.1.transformer.text_model.")}) {
        for (TestModelTensor& t : clip_text_test_tensors(spec, prefix)) {
            // Weights become F16, while biases and norms, with one dimension, do not.
            t.f16 = t.torch_shape.size() >= 2;
            out.push_back(std::move(t));
        }
    }
    // The UNet list and the SD 1.x autoencoder (same names, same layout).
    std::vector<TestModelTensor> listed;
    // Both reads go into one list, so the second must add to what the first left there.
    if (!read_listed_tensors(fixtures_dir + "/sdxl/unet_tensors.txt", listed, error) ||
        !read_listed_tensors(fixtures_dir + "/vae/tensors.txt", listed, error)) {
        return false;
    }
    out.insert(out.end(), listed.begin(), listed.end());
    return true;
}

std::string ensure_sdxl_test_model(TestModelFormat format, std::string* error) {
    if (format == TestModelFormat::Diffusers) {
        if (error) *error = "the SDXL test set is written as one file only";
        return std::string();
    }
    const std::string name = format == TestModelFormat::GGUF ? "sdxl-test.gguf" : "sdxl-test.safetensors";
    return ensure_cached_model(
        name,
        [format](const std::string& path, std::string* err) {
            std::vector<TestModelTensor> tensors;
            return sdxl_test_tensors(test_model_fixtures_dir(), tensors, err) &&
                   write_tensor_file(path, format, tensors, err);
        },
        error);
}

// Parses a list of groups: a line "file <path>" opens one, and the lines after it each describe a
// tensor by name, shape, source values, source shape and a transpose mark.
bool sdxl_published_files(const std::string& fixtures_dir, std::map<std::string, std::vector<TestModelTensor>>& files,
                          std::string* error) {
    files.clear();
    const std::string path = fixtures_dir + "/sdxl/layouts.txt";
    std::vector<std::string> lines;
    if (!read_list_lines(path, lines, error)) return false;
    std::vector<TestModelTensor>* current = nullptr;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string first, shape, values, value_shape, transposed;
        fields >> first;
        if (first == "file") {
            std::string file;
            fields >> file;
            // The pointer stays good while more files are added, because inserting into a std::map
            // does not move its elements. A path that comes up again continues its group.
            current = &files[file];
            continue;
        }
        // A tensor line before the first "file" line has no group to go to, so it counts as bad,
        // as does a line with fewer than five fields.
        if (current == nullptr || !(fields >> shape >> values >> value_shape >> transposed)) {
            if (error) *error = "bad line in " + path + ": " + line;
            return false;
        }
        TestModelTensor t;
        t.name = first;
        t.torch_shape = parse_shape(shape);
        // "=" means that the values are generated at the stored shape itself.
        t.value_shape = value_shape == "=" ? t.torch_shape : parse_shape(value_shape);
        t.value_transposed = transposed == "T";
        std::istringstream parts(values);
        // "a+b+c" gives value_name "a" and value_then_names {"b", "c"}, in that order.
        for (std::string part; std::getline(parts, part, '+');) {
            if (t.value_name.empty()) {
                t.value_name = part;
            } else {
                t.value_then_names.push_back(part);
            }
        }
        // The set's matrices are F16 values: the single file stores them
        // so, the folder as F32 (the pipeline the libraries saved).
        t.value_round_f16 = t.value_shape.size() >= 2;
        current->push_back(std::move(t));
    }
    if (files.count("single") == 0 || files.size() != 4) {
        if (error) *error = path + " does not list the three folder files and the single file";
        return false;
    }
    return true;
}

namespace {

// The UNet's first convolution taking in_channels (the fixture values of its
// checkpoint name at that shape) in every layout.
void set_unet_in_channels(std::vector<TestModelTensor>& tensors, int64_t in_channels) {
    // Stored and value shapes change together, so the values are generated at the new size. With 8
    // channels a {32, 4, 3, 3} weight becomes {32, 8, 3, 3}. The two names are those of the single
    // file and of the folder.
    for (TestModelTensor& t : tensors) {
        if (t.name == "model.diffusion_model.input_blocks.0.0.weight" || t.name == "conv_in.weight") {
            t.torch_shape[1] = in_channels;
            t.value_shape[1] = in_channels;
        }
    }
}

std::string published_model(TestModelFormat format, int64_t unet_in_channels, const std::string& name,
                            std::string* error) {
    if (format == TestModelFormat::GGUF) {
        if (error) *error = "the published SDXL layouts are a single safetensors file and a folder";
        return std::string();
    }
    const bool folder = format == TestModelFormat::Diffusers;
    return ensure_cached_model(
        folder ? name + "-diffusers" : name + ".safetensors",
        [folder, unet_in_channels](const std::string& path, std::string* err) {
            std::map<std::string, std::vector<TestModelTensor>> files;
            if (!sdxl_published_files(test_model_fixtures_dir(), files, err)) return false;
            // Copied out before the erase, so that the map is left with the folder's files alone.
            std::vector<TestModelTensor> single = files["single"];
            files.erase("single");
            // The autoencoder is the set's own in both layouts: its encoder
            // has widths no diffusers configuration builds, so the pipeline
            // was handed it rather than saving one.
            const std::string dir = test_model_fixtures_dir();
            std::vector<TestModelTensor> vae;
            if (!read_listed_tensors(dir + "/vae/tensors.txt", vae, err)) return false;
            if (folder) {
                set_unet_in_channels(files["unet/diffusion_pytorch_model.safetensors"], unet_in_channels);
                // operator[] makes the autoencoder's entry if there is none, and the left side of
                // && fills it before the folder is written.
                return diffusers_vae_tensors(vae, dir, files["vae/diffusion_pytorch_model.safetensors"], err) &&
                       write_folder_files(path, files, err);
            }
            // Runs while the list holds only the text encoders; the autoencoder and UNet tensors
            // added below keep the flags they were read with.
            for (TestModelTensor& t : single) t.f16 = t.torch_shape.size() >= 2;
            single.insert(single.end(), vae.begin(), vae.end());
            if (!read_listed_tensors(dir + "/sdxl/unet_tensors.txt", single, err)) return false;
            // Has to follow the UNet read, since it looks for the convolution by name in the
            // finished list.
            set_unet_in_channels(single, unet_in_channels);
            return write_tensor_file(path, TestModelFormat::Safetensors, single, err);
        },
        error);
}

}  // namespace

std::string ensure_sdxl_published_model(TestModelFormat format, std::string* error) {
    return published_model(format, 4, "sdxl-published", error);
}

// A separate cache name keeps this 8-channel set apart from the 4-channel one.
std::string ensure_sdxl_pix2pix_model(TestModelFormat format, std::string* error) {
    return published_model(format, 8, "sdxl-pix2pix-published", error);
}

}  // namespace qd_test
