/*
 * Checks how tensor elements change type on loading and how the loader picks the type to change
 * to. The element tests compare 8-bit float decoding with reference tables and run the widening
 * and narrowing routines in place on one buffer. The tensor tests send a generated wave through
 * convert_tensor and compare the bytes with ggml's own quantiser. The rule tests go from parsing
 * override text, through the decision whether a tensor may be converted, to the requested type on
 * each record and the memory total. Tests that install the global log callback must clear it
 * before their sink goes away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"

namespace {

// Reads lines of two hex numbers, a byte and its expected half, into a table indexed by the byte;
// blank lines and # lines are skipped. The first number must stay within 0 to FF because it is
// used directly as the index. A file that cannot be opened gives a count of 0, so the check at the
// end fails instead of passing a table of zeros.
std::vector<uint16_t> read_table(const std::string& file) {
    std::ifstream in(std::string(QD_FIXTURES) + "/loader/" + file);
    std::vector<uint16_t> table(256, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        unsigned b = 0, h = 0;
        std::istringstream(line) >> std::hex >> b >> h;
        table[b] = static_cast<uint16_t>(h);
        count++;
    }
    EXPECT_EQ(count, 256) << file;
    return table;
}

// A half is NaN when all five exponent bits are set and the mantissa is not zero. So 0x7E00 and
// 0xFE00 qualify, while 0x7C00, infinity, does not.
bool is_f16_nan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; }

TEST(ElementConversion, E4M3MatchesReferenceForAllBytes) {
    std::vector<uint16_t> ref = read_table("f8_e4m3_to_f16.txt");
    for (int b = 0; b < 256; b++) {
        uint16_t got = f8_e4m3_to_f16(static_cast<uint8_t>(b));
        if (is_f16_nan(ref[b])) {
            // The two NaN bytes map onto the canonical quiet NaNs.
            EXPECT_EQ(got, b == 0xFF ? 0xFE00 : 0x7E00) << b;
        } else {
            EXPECT_EQ(got, ref[b]) << "byte " << b;
        }
    }
    // Worked cases: 0x38 has exponent 7, equal to the bias, so it is 1.0 or 0x3C00. 0x01 is the
    // smallest subnormal, 2^-9, which is a normal half with exponent field 15 - 9 = 6, hence
    // 0x1800. 0x7E is the largest finite value, 1.75 * 2^8 = 448. 0x80 keeps its sign as negative
    // zero.
    struct {
        uint8_t b;
        uint16_t h;
    } examples[] = {{0x38, 0x3C00}, {0x01, 0x1800}, {0x08, 0x2400}, {0x7E, 0x5F00}, {0xFE, 0xDF00},
                    {0x7F, 0x7E00}, {0xFF, 0xFE00}, {0x80, 0x8000}, {0x07, 0x2300}};
    for (auto e : examples) {
        EXPECT_EQ(f8_e4m3_to_f16(e.b), e.h) << static_cast<int>(e.b);
    }
}

TEST(ElementConversion, E5M2MatchesReferenceForAllBytes) {
    std::vector<uint16_t> ref = read_table("f8_e5m2_to_f16.txt");
    for (int b = 0; b < 256; b++) {
        uint16_t got = f8_e5m2_to_f16(static_cast<uint8_t>(b));
        if (is_f16_nan(ref[b])) {
            // Any NaN is accepted here, because the exact payload bits are not part of the
            // expectation.
            EXPECT_TRUE(is_f16_nan(got)) << b;
        } else {
            EXPECT_EQ(got, ref[b]) << b;
        }
    }
    // Unlike the E4M3 format above, this one has an infinity, and it must stay one and not turn
    // into NaN.
    EXPECT_EQ(f8_e5m2_to_f16(0x7C), 0x7C00);
}

TEST(ElementConversion, InPlaceVectors) {
    // Widening in place: bytes at the front of a buffer become halves.
    std::vector<uint16_t> buf(4, 0);
    // Source and destination start at the same address. Half 0 covers bytes 0 and 1, so writing it
    // before byte 1 has been read would destroy input; a widening pass has to take care of this
    // order.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buf.data());
    const uint8_t src[] = {0x38, 0x01, 0xFE, 0x00};
    std::memcpy(bytes, src, 4);
    f8_e4m3_to_f16_vec(bytes, buf.data(), 4);
    EXPECT_EQ(buf, (std::vector<uint16_t>{0x3C00, 0x1800, 0xDF00, 0x0000}));

    // The first conversion overwrote the source bytes, so they are put back before the second
    // format is tried.
    std::memcpy(bytes, src, 4);
    f8_e5m2_to_f16_vec(bytes, buf.data(), 4);
    EXPECT_EQ(buf, (std::vector<uint16_t>{0x3800, 0x0100, 0xFE00, 0x0000}));

    // Narrowing in place is the opposite case: float i ends before double i + 1 begins, so going
    // forwards is possible. Values beyond the float range must become infinity with their sign
    // kept, and NaN must stay NaN.
    std::vector<double> d = {1.5, 1e300, -1e300, std::nan(""), 0.1};
    f64_to_f32_vec(d.data(), reinterpret_cast<float*>(d.data()), 5);
    const float* f = reinterpret_cast<const float*>(d.data());
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_TRUE(std::isinf(f[1]) && f[1] > 0);
    EXPECT_TRUE(std::isinf(f[2]) && f[2] < 0);
    EXPECT_TRUE(std::isnan(f[3]));
    EXPECT_EQ(f[4], 0.1f);

    // Narrowing keeps the low 32 bits and does not clamp: 2^32 + 5 becomes 5, and INT64_MIN, whose
    // low half is zero, becomes 0.
    std::vector<int64_t> i = {(1LL << 32) + 5, -1, INT64_MIN, 123};
    i64_to_i32_vec(i.data(), reinterpret_cast<int32_t*>(i.data()), 4);
    const int32_t* o = reinterpret_cast<const int32_t*>(i.data());
    EXPECT_EQ(o[0], 5);
    EXPECT_EQ(o[1], -1);
    EXPECT_EQ(o[2], 0);
    EXPECT_EQ(o[3], 123);
    f64_to_f32_vec(nullptr, nullptr, 0);  // a count of 0 touches nothing
}

// A repeatable wave between -3 and 3, so failures can be reproduced and the error limits below
// have a known value range.
std::vector<float> ramp(int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        v[static_cast<size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    }
    return v;
}

TEST(ConvertTensor, QuantisedRoundTrips) {
    // Q4_K works on super-blocks of 256 values, so 256 is the shortest row it takes; the other two
    // types need only multiples of 32.
    const int rows = 4, cols = 256;
    std::vector<float> src = ramp(rows * cols);
    for (ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K}) {
        std::vector<uint8_t> q(ggml_row_size(t, cols) * rows);
        convert_tensor(src.data(), GGML_TYPE_F32, q.data(), t, rows, cols, {});
        // Same bytes as ggml's own quantiser given uniform importance.
        std::vector<uint8_t> direct(q.size());
        std::vector<float> ones(cols, 1.0f);
        ggml_quantize_chunk(t, src.data(), direct.data(), 0, rows, cols, ones.data());
        EXPECT_EQ(q, direct) << ggml_type_name(t);

        std::vector<float> back(src.size());
        convert_tensor(q.data(), t, back.data(), GGML_TYPE_F32, rows, cols, {});
        // For Q8_0 the step is at most about 3/127 = 0.024, so rounding stays near 0.012. The
        // 4-bit types are far coarser and get a wider limit.
        double tol = t == GGML_TYPE_Q8_0 ? 0.03 : 0.3;
        for (size_t i = 0; i < src.size(); i++) {
            ASSERT_NEAR(back[i], src[i], tol) << ggml_type_name(t) << " " << i;
        }
    }
}

TEST(ConvertTensor, QuantToQuantAndHalf) {
    const int rows = 2, cols = 64;
    std::vector<float> src = ramp(rows * cols);
    std::vector<uint8_t> q4(ggml_row_size(GGML_TYPE_Q4_0, cols) * rows);
    convert_tensor(src.data(), GGML_TYPE_F32, q4.data(), GGML_TYPE_Q4_0, rows, cols, {});
    // q4_0 -> q8_0 equals dequantise-then-quantise.
    std::vector<float> deq(src.size());
    convert_tensor(q4.data(), GGML_TYPE_Q4_0, deq.data(), GGML_TYPE_F32, rows, cols, {});
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, cols) * rows), q8_ref(q8.size());
    // The conversion is compared by bytes with an explicit two-step trip through floats, so any
    // shortcut between quantised types would have to give identical output.
    convert_tensor(q4.data(), GGML_TYPE_Q4_0, q8.data(), GGML_TYPE_Q8_0, rows, cols, {});
    convert_tensor(deq.data(), GGML_TYPE_F32, q8_ref.data(), GGML_TYPE_Q8_0, rows, cols, {});
    EXPECT_EQ(q8, q8_ref);

    std::vector<ggml_fp16_t> h(src.size());
    convert_tensor(src.data(), GGML_TYPE_F32, h.data(), GGML_TYPE_F16, rows, cols, {});
    for (size_t i = 0; i < src.size(); i++) {
        EXPECT_EQ(h[i], ggml_fp32_to_fp16(src[i]));
    }
    std::vector<float> same(src.size());
    // Equal source and destination types must leave the values unchanged.
    convert_tensor(src.data(), GGML_TYPE_F32, same.data(), GGML_TYPE_F32, rows, cols, {});
    EXPECT_EQ(same, src);
}

TEST(ConvertTensor, ImportanceWeightsArePaddedOrCut) {
    // Three importance values act as (w0, w1, w2, 1, 1, ...); a longer vector
    // is cut to the row length.
    std::vector<float> three = {5.0f, 0.5f, 2.0f};
    std::vector<uint8_t> a(ggml_row_size(GGML_TYPE_Q4_K, 256)), b(a.size());
    std::vector<float> src256 = ramp(256);
    std::vector<float> pad256 = three;
    pad256.resize(256, 1.0f);
    // The quantiser reads one importance value per column, so a short vector has to be filled up
    // first: three values become {5, 0.5, 2} followed by 253 ones.
    convert_tensor(src256.data(), GGML_TYPE_F32, a.data(), GGML_TYPE_Q4_K, 1, 256, three);
    ggml_quantize_chunk(GGML_TYPE_Q4_K, src256.data(), b.data(), 0, 1, 256, pad256.data());
    EXPECT_EQ(a, b);

    std::vector<float> longer(300, 2.0f);
    std::vector<float> cut(256, 2.0f);
    convert_tensor(src256.data(), GGML_TYPE_F32, a.data(), GGML_TYPE_Q4_K, 1, 256, longer);
    ggml_quantize_chunk(GGML_TYPE_Q4_K, src256.data(), b.data(), 0, 1, 256, cut.data());
    EXPECT_EQ(a, b);
}

TEST(ConvertTensor, NoDequantisationPathThrows) {
    std::vector<int32_t> src(32, 7);
    // The marker value shows whether the destination was touched before the exception.
    std::vector<ggml_fp16_t> dst(32, 0xABCD);
    try {
        convert_tensor(src.data(), GGML_TYPE_I32, dst.data(), GGML_TYPE_F16, 1, 32, {});
        FAIL() << "converted i32";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "type i32 unsupported for integer quantization: no dequantization available");
    }
    EXPECT_EQ(dst[0], 0xABCD);  // nothing written
}

// Collects log text so tests can count and search messages. The callback gets the sink as a raw
// pointer, so the sink must outlive its registration.
struct Sink {
    std::vector<std::string> lines;
    static void cb(sd_log_level_t, const char* text, void* data) {
        static_cast<Sink*>(data)->lines.emplace_back(text);
    }
};

TEST(TypeRules, Parsing) {
    Sink sink;
    sd_set_log_callback(Sink::cb, &sink);
    // The doubled comma leaves an empty entry, which is skipped without a warning; rules keep the
    // order in which they were written.
    auto rules = parse_tensor_type_rules("attn=q8_0,,ffn=q4_K");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], (std::pair<std::string, ggml_type>{"attn", GGML_TYPE_Q8_0}));
    EXPECT_EQ(rules[1], (std::pair<std::string, ggml_type>{"ffn", GGML_TYPE_Q4_K}));
    EXPECT_TRUE(sink.lines.empty());

    // Type names are matched exactly: upper case, a leading space, a missing type and types not
    // offered as targets are all rejected. Each bad entry yields no rule and exactly one warning
    // quoting it.
    for (const char* bad : {"attn", "attn=Q8_0", "attn=q8_1", "attn=i32", "attn= q8_0", "x=q8_K", "x=f64"}) {
        sink.lines.clear();
        EXPECT_TRUE(parse_tensor_type_rules(bad).empty()) << bad;
        ASSERT_EQ(sink.lines.size(), 1u) << bad;
        EXPECT_NE(sink.lines[0].find(std::string("ignoring invalid quant override \"") + bad + "\""),
                  std::string::npos);
    }
    EXPECT_EQ(parse_tensor_type_rules("attn=f32")[0].second, GGML_TYPE_F32);
    // An empty pattern is accepted, unlike an empty type.
    auto empty_pattern = parse_tensor_type_rules("=f16");
    ASSERT_EQ(empty_pattern.size(), 1u);
    EXPECT_EQ(empty_pattern[0].first, "");
    // Rejected because neither "b=c" nor "c" names a type, whichever equals sign is taken as the
    // separator.
    EXPECT_EQ(parse_tensor_type_rules("a=b=c").size(), 0u);
    sd_set_log_callback(nullptr, nullptr);
}

TensorStorage record(const std::string& name, int64_t ne0, int64_t ne1 = 1) {
    int64_t ne[2] = {ne0, ne1};
    return TensorStorage(name, GGML_TYPE_F16, ne, 2, 0);
}

// The bias, scale and embedding names stay unconverted even though 64 is a whole number of Q8_0
// blocks. For the plain weight the row length decides: 100 is not a multiple of 32, so Q4_0 is
// refused, but F16 has no such blocks and is allowed. GGML_TYPE_COUNT means no type was asked for.
TEST(TypeRules, ShouldBeConverted) {
    ModelLoader loader;
    struct {
        const char* name;
        int64_t ne0;
        ggml_type t;
        bool want;
    } cases[] = {
        {"x.attn.bias", 64, GGML_TYPE_Q8_0, false},
        {"norm.scale", 64, GGML_TYPE_Q8_0, false},
        {"proj.weight_scale", 64, GGML_TYPE_Q8_0, false},
        {"pos_embed", 64, GGML_TYPE_Q8_0, false},
        {"model.diffusion_model.x_embedder.proj.weight", 64, GGML_TYPE_Q8_0, false},
        {"te.token_embedding.weight", 64, GGML_TYPE_Q8_0, false},
        {"blocks.3.attn.qkv.weight", 100, GGML_TYPE_Q4_0, false},
        {"blocks.3.attn.qkv.weight", 3072, GGML_TYPE_COUNT, false},
        {"blocks.3.attn.qkv.weight", 3072, GGML_TYPE_Q8_0, true},
        {"blocks.3.attn.qkv.weight", 100, GGML_TYPE_F16, true},
    };
    for (auto c : cases) {
        EXPECT_EQ(loader.tensor_should_be_converted(record(c.name, c.ne0), c.t), c.want) << c.name;
    }
    TensorStorage i8 = record("blocks.0.w.weight", 64);
    // This name and width would pass for Q8_0; the flag alone makes the answer false.
    i8.is_int8_tensorwise = true;
    EXPECT_FALSE(loader.tensor_should_be_converted(i8, GGML_TYPE_Q8_0));
}

TEST(TypeRules, OverridePrecedence) {
    ModelLoader loader;
    for (const char* n : {"blocks.0.attn.proj.weight", "blocks.0.ffn.weight", "blocks.0.attn.bias"}) {
        loader.add_tensor_storage(record(n, 256));
    }
    // The first matching rule wins, so attn.proj takes q8_0 although proj=q4_0 matches too. The
    // ffn weight matches no rule and takes the default, and the bias stays unset although it
    // matches attn, because it may not be converted.
    loader.set_wtype_override(GGML_TYPE_Q4_K, "attn=q8_0,proj=q4_0");
    EXPECT_EQ(loader.tensor_storage_map["blocks.0.attn.proj.weight"].requested_type, GGML_TYPE_Q8_0);
    EXPECT_EQ(loader.tensor_storage_map["blocks.0.ffn.weight"].requested_type, GGML_TYPE_Q4_K);
    EXPECT_EQ(loader.tensor_storage_map["blocks.0.attn.bias"].requested_type, GGML_TYPE_COUNT);

    ModelLoader none;
    none.add_tensor_storage(record("blocks.0.ffn.weight", 256));
    // With no default type, a tensor that matches no rule keeps GGML_TYPE_COUNT.
    none.set_wtype_override(GGML_TYPE_COUNT, "attn=q8_0");
    EXPECT_EQ(none.tensor_storage_map["blocks.0.ffn.weight"].requested_type, GGML_TYPE_COUNT);

    // An invalid pattern is dropped with a warning, never thrown to the host.
    Sink sink;
    sd_set_log_callback(Sink::cb, &sink);
    ModelLoader bad;
    bad.add_tensor_storage(record("blocks.0.ffn.weight", 256));
    // "([" is not a valid regular expression. Dropping it must not cost the valid rule after it,
    // which still applies to the ffn weight.
    EXPECT_NO_THROW(bad.set_wtype_override(GGML_TYPE_COUNT, "([=q8_0,ffn=q4_0"));
    EXPECT_EQ(bad.tensor_storage_map["blocks.0.ffn.weight"].requested_type, GGML_TYPE_Q4_0);
    EXPECT_FALSE(sink.lines.empty());
    sd_set_log_callback(nullptr, nullptr);
}

TEST(TypeRules, StatisticsAndMemory) {
    ModelLoader loader;
    int64_t ne[2] = {64, 4};
    loader.add_tensor_storage(TensorStorage("model.diffusion_model.a.weight", GGML_TYPE_F16, ne, 2, 0));
    loader.add_tensor_storage(TensorStorage("model.diffusion_model.b.weight", GGML_TYPE_F32, ne, 2, 0));
    loader.add_tensor_storage(TensorStorage("cond_stage_model.c.weight", GGML_TYPE_F16, ne, 2, 0));
    loader.add_tensor_storage(TensorStorage("first_stage_model.d.weight", GGML_TYPE_Q8_0, ne, 2, 0));
    WeightTypeStat all = loader.get_wtype_stat();
    EXPECT_EQ(all[GGML_TYPE_F16], 2u);
    EXPECT_EQ(all[GGML_TYPE_F32], 1u);
    EXPECT_EQ(all[GGML_TYPE_Q8_0], 1u);
    // size() counts distinct types, here F16 and F32, not tensors.
    EXPECT_EQ(loader.get_diffusion_model_wtype_stat().size(), 2u);
    EXPECT_EQ(loader.get_conditioner_wtype_stat()[GGML_TYPE_F16], 1u);
    EXPECT_EQ(loader.get_vae_wtype_stat()[GGML_TYPE_Q8_0], 1u);

    // Each tensor has 256 values: 512 bytes as F16, 1024 as F32, and 4 rows of 68 = 272 as Q8_0.
    // The total adds 128 bytes for each tensor, giving 2832 as stored and 1600 when all four
    // become Q8_0.
    int64_t f16 = 64 * 4 * 2, f32 = 64 * 4 * 4, q8 = 4 * ggml_row_size(GGML_TYPE_Q8_0, 64);
    EXPECT_EQ(loader.get_params_mem_size(nullptr), 4 * 128 + f16 + f32 + f16 + q8);
    // Converted to q8_0 where allowed: all four are plain weights.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q8_0), 4 * 128 + 4 * q8);
    EXPECT_EQ(ModelLoader().get_params_mem_size(nullptr), 0);
}

}  // namespace
