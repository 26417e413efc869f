// A diffusers folder of a transformer family: the network from transformer/
// (one file or shards), the autoencoder from vae/ and each text encoder under
// the prefix of what it is; the UNet folders keep their own road.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/st_writer.h"
#include "loading/warn_sink.h"
#include "loading/model_loader.h"

namespace {

namespace fs = std::filesystem;
using qd_test::as_bytes;
using qd_test::ErrorLog;
using qd_test::StTensor;
using qd_test::write_safetensors;

// Builds small throwaway model folders on disk, opens them with ModelLoader and compares the keys
// of its tensor_storage_map with lists written out by hand. A test describes a folder as
// FolderFile entries and make_folder writes them; expect_folder_names then loads the folder,
// demands exactly the listed names and deletes it. The tests for refused folders and for UNet
// folders drive the loader themselves, since they look at error messages, at a subset of the names
// or at the names after convert_tensors_name. Only names matter here, so every tensor holds the
// same two floats.
StTensor vec(const std::string& name) { return {name, "F32", {2}, as_bytes(std::vector<float>{1.0f, 2.0f})}; }

// One file of a folder: its path below the folder and the tensor names in it.
struct FolderFile {
    std::string path;
    // For a path ending in .json the first entry is the whole text of the file, not a tensor name,
    // so the list must not be empty there.
    std::vector<std::string> names;
};

// The process id and test name in the path keep parallel runs and other tests apart; the tag
// separates folders within one test. The caller deletes the returned folder.
fs::path make_folder(const std::string& tag, const std::vector<FolderFile>& files) {
    // GoogleTest gives null here when no test is running, so this may be called only from within a
    // test.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path root = fs::path(testing::TempDir()) /
                          ("qd_folder_" + std::to_string(getpid()) + "_" + info->name() + "_" + tag);
    // The cases of one loop share a tag and so a path, and a failed ASSERT leaves its folder
    // behind. Without this, text_encoder_3 of a failed SD3 case would still lie in the Flux folder
    // and add names to it.
    fs::remove_all(root);
    for (const FolderFile& f : files) {
        const fs::path p = root / f.path;
        // Opening a file for writing does not create its directories, so they have to exist first.
        fs::create_directories(p.parent_path());
        if (p.extension() == ".json") {
            // The temporary stream is closed at the end of the statement, so the text is in the
            // file before a loader opens it.
            std::ofstream(p) << f.names.front();
            continue;
        }
        std::vector<StTensor> tensors;
        for (const std::string& n : f.names) tensors.push_back(vec(n));
        write_safetensors(p.string(), tensors);
    }
    return root;
}

const FolderFile kClipL = {"text_encoder/model.safetensors", {"text_model.final_layer_norm.weight"}};
const FolderFile kVae = {"vae/diffusion_pytorch_model.safetensors", {"decoder.conv_in.bias"}};
const FolderFile kNet = {"transformer/diffusion_pytorch_model.safetensors", {"proj_out.bias"}};

struct FolderCase {
    const char* what;
    std::vector<FolderFile> files;
    std::vector<std::string> expect;  // names in the directory, before renaming
};

// Reads the folder of the case and checks that its directory holds exactly
// the expected names.
void expect_folder_names(const std::string& tag, const FolderCase& c) {
    const fs::path root = make_folder(tag, c.files);
    ModelLoader loader;
    // A failed ASSERT leaves only this function: the caller's loop goes on with its next case.
    ASSERT_TRUE(loader.init_from_file(root.string(), ""));
    // Equal sizes together with the presence of each expected name rule out extra tensors. This
    // relies on a case listing no name twice, as the map holds a name once.
    EXPECT_EQ(loader.tensor_storage_map.size(), c.expect.size());
    for (const std::string& name : c.expect) {
        EXPECT_EQ(loader.tensor_storage_map.count(name), 1u) << name;
    }
    fs::remove_all(root);
}

TEST(DiffusersFolder, TransformerFamiliesReadEveryComponentUnderItsPrefix) {
    // The number of an encoder folder does not settle its prefix: text_encoder_2 is CLIP-G in the
    // SD3 case and T5 in the Flux cases, and only its tensor names differ. The bare CLIP-L must
    // also gain the missing scope, so final_layer_norm.weight ends in
    // text_model.final_layer_norm.weight. In the sharded case the index names its parts relative
    // to transformer/ and adds no tensor itself.
    const std::vector<FolderCase> cases = {
        {"SD3: CLIP-L, CLIP-G, T5",
         {kNet, kVae, kClipL, {"text_encoder_2/model.safetensors", {"text_model.final_layer_norm.bias"}},
          {"text_encoder_3/model.safetensors", {"shared.weight", "encoder.final_layer_norm.weight"}}},
         {"model.diffusion_model.proj_out.bias", "vae.decoder.conv_in.bias",
          "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
          "text_encoders.clip_g.transformer.text_model.final_layer_norm.bias",
          "text_encoders.t5xxl.transformer.shared.weight",
          "text_encoders.t5xxl.transformer.encoder.final_layer_norm.weight"}},
        {"Flux: CLIP-L, then T5 as the second encoder",
         {kNet, kClipL, {"text_encoder_2/model.safetensors", {"encoder.block.0.layer.0.SelfAttention.q.weight"}}},
         {"model.diffusion_model.proj_out.bias", "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
          "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"}},
        {"Flux saved by transformers 5: a bare CLIP-L",
         {kNet,
          {"text_encoder/model.safetensors",
           {"embeddings.token_embedding.weight", "encoder.layers.0.mlp.fc1.bias", "final_layer_norm.weight"}},
          {"text_encoder_2/model.safetensors", {"encoder.block.0.layer.0.SelfAttention.q.weight"}}},
         {"model.diffusion_model.proj_out.bias",
          "text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight",
          "text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.bias",
          "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
          "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"}},
        {"one language model, sharded network",
         {{"transformer/diffusion_pytorch_model.safetensors.index.json",
           {R"({"weight_map": {"a.bias": "part-1.safetensors", "b.bias": "part-2.safetensors"}})"}},
          {"transformer/part-1.safetensors", {"a.bias"}},
          {"transformer/part-2.safetensors", {"b.bias"}},
          kVae,
          {"text_encoder/model.safetensors", {"model.layers.0.mlp.up_proj.weight"}}},
         {"model.diffusion_model.a.bias", "model.diffusion_model.b.bias", "vae.decoder.conv_in.bias",
          "text_encoders.llm.model.layers.0.mlp.up_proj.weight"}},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        expect_folder_names("ok", c);
    }
}

TEST(DiffusersFolder, FoldersWithoutANetworkFailWithAMessage) {
    struct Case {
        const char* what;
        std::vector<FolderFile> files;
        const char* message;
    };
    // The second folder does have a transformer/ directory, holding just a config, so it must get
    // a different message from the folder with no network directory at all.
    const std::vector<Case> cases = {
        {"neither unet/ nor transformer/", {kVae, kClipL}, "neither unet/ nor transformer/"},
        {"transformer/ without its file",
         {{"transformer/config.json", {"{}"}}, kVae},
         "without diffusion_pytorch_model.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = make_folder("bad", c.files);
        ErrorLog log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(root.string(), ""));
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // The autoencoder file is readable in both cases, yet none of its tensors may remain after
        // the refusal.
        EXPECT_TRUE(loader.tensor_storage_map.empty());
        fs::remove_all(root);
    }
}

// Wan folders: the transformer class's names become the checkpoint's (the
// whole list is checked end to end by the Wan pipeline-folder test); with a
// second transformer (Wan 2.2's experts) the pipeline's first one runs at
// high noise, so it becomes the engine's high-noise network.
TEST(DiffusersFolder, WanFoldersTakeTheCheckpointNamesAndTheExpertsTheirRoles) {
    // These pair by position with the list built below: attn2.to_q becomes cross_attn.q, norm2
    // becomes norm3 and scale_shift_table becomes head.modulation.
    const std::vector<std::string> saved = {"condition_embedder.time_proj.weight", "blocks.0.attn2.to_q.weight",
                                            "blocks.0.norm2.weight", "scale_shift_table"};
    auto original = [](const std::string& prefix) {
        return std::vector<std::string>{prefix + "time_projection.1.weight", prefix + "blocks.0.cross_attn.q.weight",
                                        prefix + "blocks.0.norm3.weight", prefix + "head.modulation"};
    };
    const std::string main_prefix = "model.diffusion_model.";
    const std::string high_prefix = "model.high_noise_diffusion_model.";
    // Both experts are saved under identical names, so the two prefixes must yield eight entries;
    // under one prefix they would collapse into four.
    std::vector<std::string> both = original(high_prefix);
    for (const auto& n : original(main_prefix)) both.push_back(n);
    const std::vector<FolderCase> cases = {
        {"one transformer", {{"transformer/diffusion_pytorch_model.safetensors", saved}}, original(main_prefix)},
        {"two experts",
         {{"transformer/diffusion_pytorch_model.safetensors", saved},
          {"transformer_2/diffusion_pytorch_model.safetensors", saved}},
         both},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        expect_folder_names("wan", c);
    }
}

TEST(DiffusersFolder, UnetFoldersKeepTheirPrefixes) {
    const fs::path root = make_folder(
        "unet", {{"unet/diffusion_pytorch_model.safetensors", {"conv_in.bias"}}, kVae, kClipL,
                 {"text_encoder_2/model.safetensors", {"text_model.final_layer_norm.bias"}}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(root.string(), ""));
    // These are the names before conversion: the first encoder sits under te. and the second under
    // te.1., each keeping its text_model scope. Only presence is checked, not the total.
    for (const char* name : {"unet.conv_in.bias", "vae.decoder.conv_in.bias", "te.text_model.final_layer_norm.weight",
                             "te.1.text_model.final_layer_norm.bias"}) {
        EXPECT_EQ(loader.tensor_storage_map.count(name), 1u) << name;
    }
    fs::remove_all(root);
}

// The UNet folders as save_pretrained writes them today: SDXL with a bare
// CLIP-L (transformers 5's CLIPTextModel) and a scoped CLIP-G with its
// projection, the SDXL refiner with the second encoder only, SD 1.x with a
// bare text encoder and no second one. Each encoder lands where its
// conditioner reads it, the family is told from the names, and nothing is
// said about a component the folder never had.
TEST(DiffusersFolder, UnetFoldersAsSavedToday) {
    const FolderFile unet = {"unet/diffusion_pytorch_model.safetensors",
                             {"conv_in.bias", "down_blocks.0.resnets.0.conv1.bias", "mid_block.attentions.0.proj_in.bias"}};
    const FolderFile bare_l = {"text_encoder/model.safetensors",
                               {"embeddings.token_embedding.weight", "encoder.layers.0.mlp.fc1.bias",
                                "final_layer_norm.weight"}};
    const FolderFile scoped_g = {"text_encoder_2/model.safetensors",
                                 {"text_model.final_layer_norm.weight", "text_projection.weight"}};
    struct Case {
        const char* what;
        std::vector<FolderFile> files;
        SDVersion version;
        // Names after convert_tensors_name; a selection, not the full contents of the map.
        std::vector<std::string> engine;
    };
    // The refiner has no first encoder, yet its only one must still land at cond_stage_model.1 and
    // not move up. The projection also loses its suffix: text_projection.weight becomes
    // text_projection.
    const std::vector<Case> cases = {
        {"SDXL",
         {unet, kVae, bare_l, scoped_g},
         VERSION_SDXL,
         {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
          "cond_stage_model.transformer.text_model.final_layer_norm.weight",
          "cond_stage_model.1.transformer.text_model.final_layer_norm.weight",
          "cond_stage_model.1.transformer.text_model.text_projection"}},
        {"SDXL refiner",
         {unet, kVae, scoped_g},
         VERSION_SDXL,
         {"cond_stage_model.1.transformer.text_model.final_layer_norm.weight",
          "cond_stage_model.1.transformer.text_model.text_projection"}},
        {"SD 1.x",
         {unet, kVae, bare_l},
         VERSION_COUNT,  // the tiny token table says no width
         {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
          "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.bias"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = make_folder("today", c.files);
        WarnSink sink;
        sd_set_log_callback(WarnSink::cb, &sink);
        ModelLoader loader;
        const bool opened = loader.init_from_file(root.string(), "");
        // Conversion runs only if the folder opened. Both results are kept in variables rather
        // than asserted at once, so that the callback is removed before a failure can leave the
        // test.
        const bool converted = opened && loader.convert_tensors_name();
        // The callback holds a pointer to sink, which dies at the end of this iteration, so it
        // must be unset before the ASSERT below can return.
        sd_set_log_callback(nullptr, nullptr);
        ASSERT_TRUE(converted);
        EXPECT_EQ(loader.get_sd_version(), c.version);
        for (const std::string& name : c.engine) EXPECT_EQ(loader.tensor_storage_map.count(name), 1u) << name;
        // The streamed part is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(sink.lines.empty()) << sink.lines.front();
        fs::remove_all(root);
    }
}

}  // namespace
