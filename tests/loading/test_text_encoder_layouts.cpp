// CLIP, T5 and language-model text encoders in the layouts they are saved in: each
// layout loads to the same weights under the same names, as a file given for
// its role, as the text encoder of a diffusers folder and as that component
// folder given for its role, its query and key rows marked as rotate-half
// exactly in the language-model layouts only transformers writes; the lists of names the pinned libraries save
// land where the runners read them; an encoder of no known layout is refused
// with its path, role and first names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error_log.h"
#include "common/source_paths.h"
#include "loading/model_loader.h"
#include "test_model/clip_text.h"
#include "test_model/llm.h"
#include "test_model/t5.h"
#include "test_model/test_model.h"

namespace {

namespace fs = std::filesystem;
using qd_test::TestModelTensor;
using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

fs::path scratch(const std::string& tag) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path root =
        fs::path(testing::TempDir()) / ("qd_te_layouts_" + std::to_string(getpid()) + "_" + info->name() + "_" + tag);
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

void write(const fs::path& path, const std::vector<TestModelTensor>& tensors) {
    fs::create_directories(path.parent_path());
    std::string error;
    ASSERT_TRUE(qd_test::write_tensor_file(path.string(), qd_test::TestModelFormat::Safetensors, tensors, &error))
        << error;
}

// The same encoder as a text encoder (text_encoder/ or another component)
// of a folder with a one-tensor network: a transformer, or a UNet whose
// folders number their CLIP towers.
fs::path write_folder(const fs::path& root, const std::vector<TestModelTensor>& tensors, bool unet = false,
                      const char* component = "text_encoder") {
    if (unet) {
        write(root / "unet" / "diffusion_pytorch_model.safetensors",
              qd_test::named_test_tensors("", {{"conv_out.bias", {4}}}));
    } else {
        write(root / "transformer" / "diffusion_pytorch_model.safetensors",
              qd_test::named_test_tensors("", {{"proj_out.bias", {4}}}));
    }
    write(root / component / "model.safetensors", tensors);
    return root;
}

// Every record under prefix with its values, keyed by name, and the names
// of those read as rows in rotate-half order.
struct Loaded {
    std::map<std::string, std::vector<float>> values;
    std::set<std::string> rotate_half;
};

Loaded loaded_values(ModelLoader& loader, const std::string& prefix) {
    Loaded out;
    for (const auto& entry : loader.tensor_storage_map) {
        if (entry.first.compare(0, prefix.size(), prefix) != 0) continue;
        std::vector<float> values;
        EXPECT_TRUE(loader.load_float_tensor(entry.first, values, 1, false)) << entry.first;
        out.values[entry.first] = std::move(values);
        if (entry.second.head_rows == HeadRowOrder::rotate_half) out.rotate_half.insert(entry.first);
    }
    return out;
}

// Loads the encoder of one layout as a file for its role, as a folder's
// text encoder and as that component folder given for the role; each gives
// the directory under the role's prefix.
std::vector<Loaded> load_every_form(const fs::path& root, TextEncoderRole role,
                                    const std::vector<TestModelTensor>& tensors) {
    std::vector<Loaded> out;
    const std::string& prefix = text_encoder_role_prefix(role);
    {
        const fs::path file = root / "encoder.safetensors";
        write(file, tensors);
        ModelLoader loader;
        EXPECT_EQ(loader.init_text_encoder_from_file(file.string(), role), ModelLoader::TextEncoderLoad::added);
        out.push_back(loaded_values(loader, prefix));
    }
    {
        const fs::path folder = write_folder(root / "folder", tensors);
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(folder.string(), ""));
        out.push_back(loaded_values(loader, prefix));
    }
    {
        // The folder's text_encoder/ given alone for the role.
        ModelLoader loader;
        EXPECT_EQ(loader.init_text_encoder_from_file((root / "folder" / "text_encoder").string(), role),
                  ModelLoader::TextEncoderLoad::added);
        out.push_back(loaded_values(loader, prefix));
    }
    return out;
}

struct Layout {
    const char* what;
    TextEncoderRole role;
    // The saved name of each of our names: the first row whose head begins
    // our name replaces it; names without a row are saved as they are.
    std::vector<std::pair<std::string, std::string>> heads;
    bool language_model_only;          // the class has no vision tower
    std::vector<std::string> ignored;  // tensors the class saves that the encoder never reads
    // A layout of transformers' names: its query and key rows are read in
    // rotate-half order (the engine's own, under the role's prefix, are not).
    bool rotate_half = false;
};

const Shapes& our_names(TextEncoderRole role) {
    static const Shapes llm = {
        {"model.embed_tokens.weight", {16, 8}},
        {"model.layers.0.self_attn.q_proj.weight", {8, 8}},
        {"model.layers.1.mlp.down_proj.weight", {8, 12}},
        {"model.norm.weight", {8}},
        {"visual.blocks.0.attn.qkv.weight", {24, 8}},
    };
    static const Shapes t5 = {
        {"shared.weight", {16, 8}},
        {"encoder.block.0.layer.0.SelfAttention.q.weight", {8, 8}},
        {"encoder.block.1.layer.1.DenseReluDense.wo.weight", {8, 12}},
        {"encoder.final_layer_norm.weight", {8}},
    };
    static const Shapes clip = {
        {"text_model.embeddings.token_embedding.weight", {16, 8}},
        {"text_model.encoder.layers.0.mlp.fc1.weight", {12, 8}},
        {"text_model.final_layer_norm.weight", {8}},
    };
    if (role == TextEncoderRole::clip_l) return clip;
    return role == TextEncoderRole::t5 ? t5 : llm;
}

TEST(TextEncoderLayouts, EveryLayoutLoadsToTheSameWeightsAsAFileAndInAFolder) {
    using R                        = TextEncoderRole;
    const std::vector<Layout> table = {
        {"llm: causal language model under \"model.\"", R::llm, {}, false, {}, true},
        {"llm: prefixed", R::llm, {{"", "text_encoders.llm."}}, false, {}},
        {"llm: bare base model", R::llm, {{"model.", ""}}, true, {}, true},
        {"llm: conditional generation, parts inside \"model.\"",
         R::llm,
         {{"model.", "model.language_model."}, {"visual.", "model.visual."}},
         false,
         {},
         true},
        {"llm: conditional generation wrapping a causal model, with a vision tower no runner reads",
         R::llm,
         {{"model.", "language_model.model."}},
         true,
         {"vision_tower.transformer.layers.0.attention.q_proj.weight", "multi_modal_projector.linear_1.weight"},
         true},
        {"llm: vision-language base model", R::llm, {{"model.", "language_model."}}, false, {}, true},
        {"t5: ours", R::t5, {}, false, {}},
        {"t5: prefixed", R::t5, {{"", "text_encoders.t5xxl.transformer."}}, false, {}},
        {"t5: encoder-decoder model",
         R::t5,
         {},
         false,
         {"decoder.block.0.layer.0.SelfAttention.q.weight", "lm_head.weight"}},
        {"clip_l: ours", R::clip_l, {}, false, {}},
        {"clip_l: prefixed", R::clip_l, {{"", "text_encoders.clip_l.transformer."}}, false, {}},
        {"clip_l: bare tower", R::clip_l, {{"text_model.", ""}}, false, {}},
    };
    for (const Layout& layout : table) {
        SCOPED_TRACE(layout.what);
        const std::string& prefix = text_encoder_role_prefix(layout.role);
        std::vector<TestModelTensor> saved;
        std::set<std::string> expect;
        for (const auto& [name, shape] : our_names(layout.role)) {
            if (layout.language_model_only && name.compare(0, 6, "model.") != 0) continue;
            std::string saved_name = name;
            for (const auto& [ours, theirs] : layout.heads) {
                if (name.compare(0, ours.size(), ours) == 0) {
                    saved_name = theirs + name.substr(ours.size());
                    break;
                }
            }
            TestModelTensor t = qd_test::named_test_tensors("", {{name, shape}}).front();
            t.name            = saved_name;  // the values stay those of our name
            saved.push_back(t);
            expect.insert(prefix + name);
        }
        for (const std::string& name : layout.ignored) {
            saved.push_back(qd_test::named_test_tensors("", {{name, {8, 8}}}).front());
        }
        const auto forms = load_every_form(scratch(std::to_string(&layout - table.data())), layout.role, saved);
        for (const auto& form : forms) {
            const auto& got = form.values;
            std::set<std::string> names;
            for (const auto& entry : got) names.insert(entry.first);
            EXPECT_EQ(names, expect);
            for (const auto& t : saved) {
                const std::string ours = prefix + t.value_name;
                if (got.count(ours) == 0) continue;
                EXPECT_EQ(got.at(ours), qd_test::test_model_values(t)) << ours;
            }
            const std::set<std::string> query = {prefix + "model.layers.0.self_attn.q_proj.weight"};
            EXPECT_EQ(form.rotate_half, layout.rotate_half ? query : std::set<std::string>{});
        }
    }
}

// "name d0,d1,..." lines of a list the reference script wrote.
Shapes read_saved_list(const std::string& file) {
    Shapes out;
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(qd_test::read_list_lines(std::string(QD_FIXTURES) + "/layouts/" + file + ".txt", lines, &error))
        << error;
    for (const std::string& line : lines) {
        const size_t space = line.find(' ');
        out.push_back({line.substr(0, space), qd_test::parse_shape(line.substr(space + 1))});
    }
    return out;
}

TEST(TextEncoderLayouts, NamesThePinnedLibrariesSaveLandWhereTheRunnersReadThem) {
    struct Case {
        const char* list;  // tests/fixtures/layouts/<list>.txt
        TextEncoderRole role;
        const char* arch;  // our names of the language model: the writer's for this architecture ("" for T5, CLIP)
        bool umt5;
        std::vector<std::string> beside;  // heads the other parts (vision tower, output head) are put under
    };
    using R                      = TextEncoderRole;
    const std::vector<Case> cases = {
        {"Qwen3Model", R::llm, "qwen3", false, {}},
        {"Qwen3ForCausalLM", R::llm, "qwen3", false, {}},
        {"MistralModel", R::llm, "ministral3.3b", false, {}},
        {"Qwen2_5_VLForConditionalGeneration", R::llm, "qwen2.5vl", false, {"visual."}},
        {"Qwen2_5_VLModel", R::llm, "qwen2.5vl", false, {"visual."}},
        {"Qwen3VLForConditionalGeneration", R::llm, "qwen3vl", false, {"visual."}},
        {"Qwen3VLModel", R::llm, "qwen3vl", false, {"visual."}},
        // The vision tower and projector are left out: no runner reads them.
        {"Mistral3ForConditionalGeneration", R::llm, "ministral3.3b", false, {}},
        {"T5EncoderModel", R::t5, "", false, {}},
        {"UMT5EncoderModel", R::t5, "", true, {}},
        {"T5ForConditionalGeneration", R::t5, "", false, {}},
        // transformers 5 saves the bare tower, and keeps "text_model." in the
        // class with a projection (SD3's CLIP-L).
        {"CLIPTextModel", R::clip_l, "", false, {}},
        {"CLIPTextModelWithProjection", R::clip_l, "", false, {"text_projection."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const std::string& prefix = text_encoder_role_prefix(c.role);
        std::set<std::string> ours;
        if (c.role == R::llm) {
            qd_test::LLMTestSpec spec;
            spec.arch = c.arch;
            for (const auto& t : qd_test::llm_test_tensors(spec, prefix)) ours.insert(t.name);
        } else if (c.role == R::clip_l) {
            for (const auto& t : qd_test::clip_text_test_tensors(qd_test::ClipTextTestSpec{}, prefix + "text_model.")) {
                ours.insert(t.name);
            }
        } else {
            qd_test::T5TestSpec spec;
            spec.umt5 = c.umt5;
            for (const auto& t : qd_test::t5_test_tensors(spec, prefix)) ours.insert(t.name);
        }
        ASSERT_FALSE(ours.empty());
        const auto saved = qd_test::named_test_tensors("", read_saved_list(c.list));
        const auto forms = load_every_form(scratch(c.list), c.role, saved);
        for (const auto& form : forms) {
            std::set<std::string> language_model;
            for (const auto& entry : form.values) {
                const std::string rest = entry.first.substr(prefix.size());
                bool beside            = false;
                for (const std::string& head : c.beside) beside = beside || rest.compare(0, head.size(), head) == 0;
                if (!beside) language_model.insert(entry.first);
            }
            EXPECT_EQ(language_model, ours);
        }
    }
}

TEST(TextEncoderLayouts, AnEncoderOfNoKnownLayoutIsRefusedWithItsPathRoleAndNames) {
    struct Case {
        const char* what;
        TextEncoderRole role;
        Shapes names;
        const char* shown;  // a name the message lists
        // Also refused as a component of a folder: "" none; in the folder of
        // a transformer family the role comes from the tensors, in a UNet
        // folder from the component's place.
        const char* folder;
        bool unet;
    };
    const std::vector<Case> cases = {
        {"CLIP names given as the language model",
         TextEncoderRole::llm,
         {{"embeddings.token_embedding.weight", {16, 8}}, {"encoder.layers.0.mlp.fc1.weight", {8, 8}}},
         "'embeddings.token_embedding.weight'", "", false},
        {"a language model given as T5", TextEncoderRole::t5, {{"model.embed_tokens.weight", {16, 8}}},
         "'model.embed_tokens.weight'", "", false},
        {"names of no text encoder", TextEncoderRole::llm, {{"down.0.weight", {8}}}, "'down.0.weight'",
         "text_encoder", false},
        {"T5 names given as CLIP-L",
         TextEncoderRole::clip_l,
         {{"encoder.block.0.layer.0.SelfAttention.q.weight", {8, 8}}, {"shared.weight", {16, 8}}},
         "'encoder.block.0.layer.0.SelfAttention.q.weight'", "text_encoder", true},
        {"a language model given as CLIP-L", TextEncoderRole::clip_l, {{"model.embed_tokens.weight", {16, 8}}},
         "'model.embed_tokens.weight'", "", false},
        // The tower in open_clip's own names, which only a whole checkpoint's
        // conversion reads.
        {"CLIP-G in open_clip names given as CLIP-G",
         TextEncoderRole::clip_g,
         {{"ln_final.weight", {8}}, {"token_embedding.weight", {16, 8}},
          {"transformer.resblocks.0.attn.in_proj_weight", {24, 8}}},
         "'ln_final.weight', 'token_embedding.weight'", "text_encoder_2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = scratch(std::to_string(&c - cases.data()));
        const fs::path file = root / "encoder.safetensors";
        write(file, qd_test::named_test_tensors("", c.names));
        {
            qd_test::ErrorLog log;
            ModelLoader loader;
            EXPECT_EQ(loader.init_text_encoder_from_file(file.string(), c.role),
                      ModelLoader::TextEncoderLoad::unrecognised);
            EXPECT_TRUE(loader.tensor_storage_map.empty());
            EXPECT_TRUE(loader.file_paths.empty());
            for (const std::string& part :
                 {file.string(), std::string("as the ") + text_encoder_role_name(c.role) + " text encoder",
                  std::string(c.shown)}) {
                EXPECT_TRUE(log.has(part)) << part << "\n" << log.text();
            }
        }
        // In a transformer family's folder the role comes from the tensors;
        // one that is no CLIP and no T5 is a language model's or refused.
        if (c.folder[0] != '\0') {
            const fs::path folder =
                write_folder(root / "folder", qd_test::named_test_tensors("", c.names), c.unet, c.folder);
            qd_test::ErrorLog log;
            ModelLoader loader;
            EXPECT_FALSE(loader.init_from_file(folder.string(), ""));
            for (const std::string& part :
                 {(folder / c.folder / "model.safetensors").string(),
                  std::string("as the ") + text_encoder_role_name(c.role) + " text encoder", std::string(c.shown)}) {
                EXPECT_TRUE(log.has(part)) << part << "\n" << log.text();
            }
        }
    }
    // An unreadable file is not a refused layout: its role stays as absent.
    qd_test::ErrorLog log;
    ModelLoader loader;
    EXPECT_EQ(loader.init_text_encoder_from_file((scratch("missing") / "none.safetensors").string(),
                                                 TextEncoderRole::llm),
              ModelLoader::TextEncoderLoad::unreadable);
}

}  // namespace
