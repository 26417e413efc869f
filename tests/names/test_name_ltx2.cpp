// The names diffusers' LTX audio-video classes store (listed from the
// classes themselves by tools/ref/ref_ltx2_diffusers_names.py at the widths of
// the tiny test sets) convert onto the checkpoint names the reference
// scripts load the same weights under.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "names/name_conversion_ltx2.h"

namespace {

struct Row {
    std::string part;
    std::string diffusers;
    std::string engine;
};

std::vector<Row> fixture_rows() {
    std::ifstream in(std::string(QD_FIXTURES) + "/ltx/diffusers_names.txt");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Row r;
        fields >> r.part >> r.diffusers >> r.engine;
        if (r.engine == "-") r.engine.clear();
        rows.push_back(r);
    }
    return rows;
}

const std::map<std::string, LTX2FolderPart>& parts() {
    static const std::map<std::string, LTX2FolderPart> m = {
        {"transformer", LTX2FolderPart::transformer}, {"connectors", LTX2FolderPart::connectors},
        {"vae", LTX2FolderPart::video_vae},           {"audio_vae", LTX2FolderPart::audio_vae},
        {"vocoder", LTX2FolderPart::vocoder},         {"text_encoder", LTX2FolderPart::text_encoder},
    };
    return m;
}

TEST(LTX2DiffusersNames, ClassNamesConvertToCheckpointNames) {
    const std::vector<Row> rows = fixture_rows();
    std::map<std::string, int> per_part;
    std::map<std::string, int> renamed;
    for (const Row& r : rows) {
        auto it = parts().find(r.part);
        ASSERT_NE(it, parts().end()) << r.part;
        // The tiny video encoder has four stages.
        EXPECT_EQ(convert_diffusers_ltx2_name(it->second, r.diffusers, 4), r.engine) << r.part << " " << r.diffusers;
        ++per_part[r.part];
        // Names that a plain component prefix would not give: what the
        // conversion is for.
        if (!r.engine.empty() && r.engine.find(r.diffusers) == std::string::npos) ++renamed[r.part];
    }
    // Every component is listed, and in each some names need more than a
    // prefix (the fixture alone would pass a conversion that only prefixes).
    for (const auto& p : parts()) {
        EXPECT_GT(per_part[p.first], 10) << p.first;
        EXPECT_GT(renamed[p.first], 0) << p.first;
    }
}

// Layouts the tiny classes do not show: the encoder's middle block follows
// however many stages the file has; the older Gemma layout; names outside
// every rule come back with the component prefix only.
TEST(LTX2DiffusersNames, LayoutEdges) {
    struct Case {
        LTX2FolderPart part;
        std::string name;
        int stages;
        std::string want;
    };
    const Case cases[] = {
        {LTX2FolderPart::video_vae, "encoder.mid_block.resnets.1.conv1.conv.weight", 3,
         "first_stage_model.encoder.down_blocks.6.res_blocks.1.conv1.conv.weight"},
        {LTX2FolderPart::video_vae, "encoder.down_blocks.11.resnets.0.norm1.weight", 12,
         "first_stage_model.encoder.down_blocks.22.res_blocks.0.norm1.weight"},
        {LTX2FolderPart::video_vae, "encoder.down_blocks.x.resnets.0.conv1.weight", 4,
         "first_stage_model.encoder.down_blocks.x.resnets.0.conv1.weight"},
        {LTX2FolderPart::video_vae, "decoder.up_blocks.2.conv_shortcut.weight", 4,
         "first_stage_model.decoder.up_blocks.6.conv_shortcut.weight"},
        {LTX2FolderPart::text_encoder, "language_model.model.layers.3.mlp.up_proj.weight", 4,
         "text_encoders.llm.model.layers.3.mlp.up_proj.weight"},
        {LTX2FolderPart::text_encoder, "language_model.lm_head.weight", 4, ""},
        {LTX2FolderPart::transformer, "caption_projection.linear_1.weight", 4,
         "model.diffusion_model.caption_projection.linear_1.weight"},
        {LTX2FolderPart::vocoder, "resampler.filter", 4, ""},
        {LTX2FolderPart::connectors, "something_else.weight", 4, "something_else.weight"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert_diffusers_ltx2_name(c.part, c.name, c.stages), c.want) << c.name;
    }
}

}  // namespace
