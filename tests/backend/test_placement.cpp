/*
 * Tests the text side of backend placement, which needs no devices. The small helpers that name
 * modules, trim, split and recognize tokens come first, then the parser that turns a
 * comma-separated text into an SDBackendAssignment of one default and per-module overrides. get()
 * answers from that record and falls back to the default.
 */
#include <gtest/gtest.h>

#include "core/graph/ggml_extend_backend.h"

namespace {

TEST(PlacementText, ModuleNames) {
    // Indexed by enum value, so it pins the order of the modules too. A new module needs an entry
    // here, or the loop reads past the end, and the out-of-range value 8 below must move up.
    const char* expected[] = {"diffusion", "te", "clip_vision", "vae", "controlnet", "photomaker", "upscaler", "detector"};
    for (int i = 0; i < SD_BACKEND_MODULE_COUNT; ++i) {
        EXPECT_STREQ(sd_backend_module_name(static_cast<SDBackendModule>(i)), expected[i]);
    }
    EXPECT_STREQ(sd_backend_module_name(static_cast<SDBackendModule>(8)), "unknown");
    EXPECT_STREQ(sd_backend_module_name(static_cast<SDBackendModule>(-1)), "unknown");
}

// Pieces are not trimmed. A separator at the end adds no piece, so "a," gives one and "," gives a
// single empty one.
TEST(PlacementText, SplitCopyKeepsEmptyPiecesButNoTrailingOne) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {" a , b ", {" a ", " b "}},
        {",", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_copy(c.text, ','), c.pieces) << "text '" << c.text << "'";
    }
}

// Unlike split_copy(), the device list trims its entries and drops empty ones. Tokens must match
// as a whole, and blank text counts as the default.
TEST(PlacementText, DeviceListAndTokens) {
    EXPECT_EQ(split_device_list(" cuda0 & & cuda1&"), (std::vector<std::string>{"cuda0", "cuda1"}));
    EXPECT_TRUE(split_device_list(" & &").empty());
    for (const char* t : {"", "  ", "auto", " AUTO ", "Default"}) {
        EXPECT_TRUE(is_default_backend_token(t)) << t;
    }
    for (const char* t : {"autox", "cpu", "disk"}) {
        EXPECT_FALSE(is_default_backend_token(t)) << t;
    }
    EXPECT_TRUE(is_disk_backend_token(" DISK\t"));
    EXPECT_FALSE(is_disk_backend_token("disk0"));
    EXPECT_EQ(trim_copy("\t\n a b \v\f\r"), "a b");
}

// Later pieces win: "cuda0, cuda1" leaves cuda1. T5_XXL and text-encoder both mean te, so four
// assignments leave three overrides with te at d. The value starts after the first "=", so
// "te=a=b" yields "a=b", and it keeps its case and inner spaces.
TEST(PlacementParse, AcceptedTexts) {
    struct Case {
        std::string text;
        std::string default_spec;
        std::vector<std::pair<SDBackendModule, std::string>> overrides;
    } cases[] = {
        {"", "", {}},
        {"   ", "", {}},
        {" , ,, ", "", {}},
        {"cuda0", "cuda0", {}},
        {"cuda0, cuda1", "cuda1", {}},
        {"te=cpu", "", {{SD_BACKEND_MODULE_TE, "cpu"}}},
        {"Clip_Vision=a,text-encoder=b,first_stage=c,T5_XXL=d", "",
         {{SD_BACKEND_MODULE_CLIP_VISION, "a"}, {SD_BACKEND_MODULE_VAE, "c"}, {SD_BACKEND_MODULE_TE, "d"}}},
        {"ALL=x", "x", {}},
        {"*=x", "x", {}},
        {"Default = x ", "x", {}},
        {"te=a=b", "", {{SD_BACKEND_MODULE_TE, "a=b"}}},
        {"vae=auto", "", {{SD_BACKEND_MODULE_VAE, "auto"}}},
        {"unet=a, model=b", "", {{SD_BACKEND_MODULE_DIFFUSION, "b"}}},
        {"diffusion= CUDA0 & cuda1 ", "", {{SD_BACKEND_MODULE_DIFFUSION, "CUDA0 & cuda1"}}},
        {"pmid=p,esrgan=e,yolo=y,control=c", "",
         {{SD_BACKEND_MODULE_PHOTOMAKER, "p"},
          {SD_BACKEND_MODULE_UPSCALER, "e"},
          {SD_BACKEND_MODULE_DETECTOR, "y"},
          {SD_BACKEND_MODULE_CONTROLNET, "c"}}},
    };
    for (const auto& c : cases) {
        SDBackendAssignment a;
        std::string error;
        ASSERT_TRUE(sd_parse_backend_assignment(c.text, &a, &error)) << c.text << ": " << error;
        EXPECT_EQ(a.default_spec, c.default_spec) << c.text;
        // The count is needed because get() falls back to the default, which would hide a missing
        // or surplus override.
        EXPECT_EQ(a.module_specs.size(), c.overrides.size()) << c.text;
        for (const auto& o : c.overrides) {
            EXPECT_EQ(a.get(o.first), o.second) << c.text;
        }
        EXPECT_EQ(a.empty(), c.default_spec.empty() && c.overrides.empty());
    }
}

// Messages quote the text trimmed but otherwise as typed: " =cuda0 " is reported as '=cuda0'.
TEST(PlacementParse, RejectedTexts) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"te=", "invalid backend assignment 'te='"},
        {" =cuda0 ", "invalid backend assignment '=cuda0'"},
        {"de_fault=x", "unknown backend module 'de_fault'"},
        {"--=x", "unknown backend module '--'"},
        {"Foo = x", "unknown backend module 'Foo'"},
    };
    for (const auto& c : cases) {
        SDBackendAssignment a;
        std::string error;
        EXPECT_FALSE(sd_parse_backend_assignment(c.text, &a, &error)) << c.text;
        EXPECT_EQ(error, c.message);
        // The error pointer is optional; a null one loses the message, not the result.
        EXPECT_FALSE(sd_parse_backend_assignment(c.text, &a, nullptr));
    }
}

TEST(PlacementParse, PiecesBeforeAFailureStayAndGetFallsBackToDefault) {
    SDBackendAssignment a;
    // Parsing runs left to right and stops at bogus, so te=x is not reached and te answers with
    // the default gpu.
    EXPECT_FALSE(sd_parse_backend_assignment("gpu, vae=cpu, bogus=1, te=x", &a, nullptr));
    EXPECT_EQ(a.default_spec, "gpu");
    EXPECT_EQ(a.get(SD_BACKEND_MODULE_VAE), "cpu");
    EXPECT_EQ(a.get(SD_BACKEND_MODULE_TE), "gpu");
    EXPECT_EQ(module_assignment_name(a, SD_BACKEND_MODULE_DETECTOR), "gpu");
    // a later parse starts from an empty record
    ASSERT_TRUE(sd_parse_backend_assignment("te=x", &a, nullptr));
    // Both the old vae override and the old default are gone, so nothing is left to fall back to.
    EXPECT_EQ(a.get(SD_BACKEND_MODULE_VAE), "");
}

}  // namespace
