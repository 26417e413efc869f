// Enum name tables and parsers: every name round-trips, parsing is exact and
// case-sensitive, and anything outside a table is "NONE" / the count value.
#include <gtest/gtest.h>

#include <string>

#include "ggml.h"
#include "ruvidu-zodizodud.h"

namespace {

// One enumeration's name function and parser over an int value.
struct EnumCase {
    const char* label;
    int count;
    // Takes a plain int, so the tests can pass values outside the enumeration without a cast.
    const char* (*name)(int);
    int (*parse)(const char*);
};

// The parsers return different enum types and cannot share one function pointer type. Passing the
// parser as a template argument makes each instantiation an ordinary function that fits
// EnumCase::parse.
template <typename E, E (*F)(const char*)>
int parse_of(const char* s) {
    return static_cast<int>(F(s));
}

// The count does double duty: it bounds the loop over valid values and is also the answer expected
// from the parser for unknown text.
const EnumCase kEnums[] = {
    {"sd_type", SD_TYPE_COUNT, sd_type_name, parse_of<sd_type_t, str_to_sd_type>},
    {"rng_type", RNG_TYPE_COUNT, sd_rng_type_name, parse_of<rng_type_t, str_to_rng_type>},
    {"sample_method", SAMPLE_METHOD_COUNT, sd_sample_method_name,
     parse_of<sample_method_t, str_to_sample_method>},
    {"scheduler", SCHEDULER_COUNT, sd_scheduler_name, parse_of<scheduler_t, str_to_scheduler>},
    {"prediction", PREDICTION_COUNT, sd_prediction_name,
     parse_of<prediction_kind_t, str_to_prediction>},
    {"preview", PREVIEW_COUNT, sd_preview_name, parse_of<preview_t, str_to_preview>},
    {"lora_apply_mode", LORA_APPLY_MODE_COUNT, sd_lora_apply_mode_name,
     parse_of<lora_apply_kind_t, str_to_lora_apply_mode>},
    {"hires_upscaler", HIRES_UPSCALER_COUNT, sd_hires_upscaler_name,
     parse_of<hires_upscaler_kind_t, str_to_sd_hires_upscaler>},
};

TEST(EnumNames, EveryNameRoundTripsToItsFirstValue) {
    for (const EnumCase& e : kEnums) {
        SCOPED_TRACE(e.label);
        for (int v = 0; v < e.count; v++) {
            const char* name = e.name(v);
            ASSERT_NE(name, nullptr);
            EXPECT_STRNE(name, "NONE") << v;
            // The result is not compared with v directly because names may repeat. If slots 4 and
            // 5 shared a text, parsing it from v = 5 would give 4: the name still matches and 4 <=
            // 5 holds.
            int back = e.parse(name);
            // Withdrawn weight types share a placeholder text; the parser
            // answers the first slot that carries it.
            EXPECT_STREQ(e.name(back), name) << v;
            EXPECT_LE(back, v);
        }
    }
}

TEST(EnumNames, OutOfRangeValuesAreNone) {
    for (const EnumCase& e : kEnums) {
        SCOPED_TRACE(e.label);
        // Covers both sides of the table, including e.count itself, the first value past the end.
        for (int v : {-1, -1000, e.count, e.count + 1, 1 << 30}) {
            EXPECT_STREQ(e.name(v), "NONE") << v;
        }
    }
}

TEST(EnumNames, UnrecognisedTextGivesTheCountValue) {
    for (const EnumCase& e : kEnums) {
        SCOPED_TRACE(e.label);
        // No trimming or case folding is allowed: "euler" is a valid sample method, yet a leading
        // space, a trailing space or capitals make it unknown. "NONE" is output for bad values and
        // is not accepted as input.
        for (const char* text : {"", "NONE", " euler", "euler ", "xyz", "F32", "EULER"}) {
            EXPECT_EQ(e.parse(text), e.count) << '"' << text << '"';
        }
        // A null pointer is treated like unknown text and must not be read.
        EXPECT_EQ(e.parse(nullptr), e.count);
    }
}

struct ParseCase {
    const char* label;
    int (*parse)(const char*);
    const char* text;
    int expected;
};

// Expected values are literal numbers, so renumbering an enum breaks these rows even if names
// still round-trip. Rows such as "Euler" with 21 or "Q8_0" with 42 expect the count value, meaning
// not recognised, and change when an enumerator is added. "normal" and "discrete" both parse to 0,
// although the name given for 0 is "discrete".
const ParseCase kParseCases[] = {
    {"sample_method", parse_of<sample_method_t, str_to_sample_method>, "Euler", 21},
    {"sample_method", parse_of<sample_method_t, str_to_sample_method>, "euler_a", 1},
    {"sample_method", parse_of<sample_method_t, str_to_sample_method>, "euler", 0},
    {"sample_method", parse_of<sample_method_t, str_to_sample_method>, "dpm++2m_sde_bt", 19},
    {"sample_method", parse_of<sample_method_t, str_to_sample_method>, "lms", 20},
    {"scheduler", parse_of<scheduler_t, str_to_scheduler>, "normal", 0},
    {"scheduler", parse_of<scheduler_t, str_to_scheduler>, "discrete", 0},
    {"scheduler", parse_of<scheduler_t, str_to_scheduler>, "Normal", 16},
    {"scheduler", parse_of<scheduler_t, str_to_scheduler>, "beta", 15},
    {"scheduler", parse_of<scheduler_t, str_to_scheduler>, "flux", 14},
    {"preview", parse_of<preview_t, str_to_preview>, "TAE", 4},
    {"preview", parse_of<preview_t, str_to_preview>, "tae", 2},
    {"hires", parse_of<hires_upscaler_kind_t, str_to_sd_hires_upscaler>, "Latent (nearest-exact)", 3},
    {"hires", parse_of<hires_upscaler_kind_t, str_to_sd_hires_upscaler>, "Latent(nearest-exact)", 10},
    {"hires", parse_of<hires_upscaler_kind_t, str_to_sd_hires_upscaler>, "latent", 10},
    {"hires", parse_of<hires_upscaler_kind_t, str_to_sd_hires_upscaler>, "Latent (bicubic antialiased)", 6},
    {"rng", parse_of<rng_type_t, str_to_rng_type>, "cuda", 1},
    {"rng", parse_of<rng_type_t, str_to_rng_type>, "CPU", 3},
    {"prediction", parse_of<prediction_kind_t, str_to_prediction>, "minit2i_flow", 6},
    {"lora", parse_of<lora_apply_kind_t, str_to_lora_apply_mode>, "at_runtime", 2},
    {"sd_type", parse_of<sd_type_t, str_to_sd_type>, "q8_0", 8},
    {"sd_type", parse_of<sd_type_t, str_to_sd_type>, "bf16", 30},
    {"sd_type", parse_of<sd_type_t, str_to_sd_type>, "q1_0", 41},
    {"sd_type", parse_of<sd_type_t, str_to_sd_type>, "Q8_0", 42},
};

TEST(EnumNames, ParserCases) {
    for (const ParseCase& c : kParseCases) {
        EXPECT_EQ(c.parse(c.text), c.expected) << c.label << " \"" << c.text << '"';
    }
}

// Names are compared slot by slot with ggml, so the two enumerations have to keep the same
// numbering.
TEST(EnumNames, WeightTypeNamesComeFromGgml) {
    for (int v = 0; v < SD_TYPE_COUNT; v++) {
        EXPECT_STREQ(sd_type_name(v), ggml_type_name(static_cast<ggml_type>(v))) << v;
    }
    // ggml knows one type past ours; it is not a weight type here.
    EXPECT_STREQ(sd_type_name(SD_TYPE_COUNT), "NONE");
    // The parser has to stop at its own count: ggml's name for the next slot is real text, but it
    // still parses as unknown.
    EXPECT_EQ(str_to_sd_type(ggml_type_name(static_cast<ggml_type>(SD_TYPE_COUNT))), SD_TYPE_COUNT);
}

TEST(EnumNames, SelectedNames) {
    EXPECT_STREQ(sd_scheduler_name(DISCRETE_SCHEDULER), "discrete");
    EXPECT_STREQ(sd_sample_method_name(DPMPP2S_A_SAMPLE_METHOD), "dpm++2s_a");
    // "None" is the proper name of a valid upscaler value and differs in case from the "NONE"
    // returned for values out of range.
    EXPECT_STREQ(sd_hires_upscaler_name(HIRES_UPSCALER_NONE), "None");
    EXPECT_STREQ(sd_lora_apply_mode_name(LORA_APPLY_IMMEDIATELY), "immediately");
    EXPECT_STREQ(sd_prediction_name(EDM_V_PRED), "edm_v");
    // sampling_methods_str holds display text, separate from the short names that
    // sd_sample_method_name returns.
    EXPECT_STREQ(sampling_methods_str[DDIM_TRAILING_SAMPLE_METHOD], "DDIM \"trailing\"");
    EXPECT_STREQ(sampling_methods_str[DPMPP2Mv2_SAMPLE_METHOD], "modified DPM++ (2M)");
}

// Kept apart from kEnums because -1 is a valid value here and is named "auto", while the shared
// range test expects "NONE" for it.
TEST(EnumNames, VaeFormatNames) {
    const struct {
        int value;
        const char* name;
    } cases[] = {{-2, "NONE"}, {-1, "auto"}, {0, "flux"}, {1, "sd3"}, {2, "flux2"}, {3, "wan"}, {4, "NONE"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(sd_vae_format_name(c.value), c.name) << c.value;
    }
}

TEST(EnumNames, DisplayNamesCoverEveryMethod) {
    for (int v = 0; v < SAMPLE_METHOD_COUNT; v++) {
        // Has to be a fatal assertion, since building a std::string from a null pointer on the
        // next step is undefined behaviour.
        ASSERT_NE(sampling_methods_str[v], nullptr);
        EXPECT_GT(std::string(sampling_methods_str[v]).size(), 0u);
    }
}

}  // namespace
