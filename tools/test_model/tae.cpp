/*
 * Lists the tensors of small image and video autoencoders and of ESRGAN upscalers, and writes such
 * lists as a PyTorch checkpoint. The list functions work through ListBuilder, which turns layer
 * descriptions into named shapes. Layer numbers in the names follow positions in a sequential
 * network, so gaps stand for layers without weights. The writer builds a pickle that describes the
 * tensors, then zips it with one raw float storage for each.
 */
#include "test_model/tae.h"

#include <cstring>
#include <fstream>

#include "common/fixture_weights.h"
#include "test_model/zip_writer.h"

namespace qd_test {

namespace {

// Holds a reference to the caller's list, which must outlive the builder.
struct ListBuilder {
    std::vector<TestModelTensor>& out;
    std::string prefix;
    void add(const std::string& name, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name        = prefix + name;
        t.torch_shape = shape;
        // The prefix is left out, so the same layer has the same values under another prefix.
        t.value_name  = name;
        t.value_shape = std::move(shape);
        out.push_back(std::move(t));
    }
    void conv(const std::string& name, int64_t in, int64_t out_ch, int64_t k, bool bias) {
        add(name + ".weight", {out_ch, in, k, k});
        if (bias) {
            add(name + ".bias", {out_ch});
        }
    }
    // The pooling branch widens 64 channels to 256 and brings them back to 64. Its layer 1 has
    // only a weight and a bias of 256 values, as a norm does.
    void tae_block(const std::string& name, bool pool) {
        conv(name + ".conv.0", 64, 64, 3, true);
        conv(name + ".conv.2", 64, 64, 3, true);
        conv(name + ".conv.4", 64, 64, 3, true);
        if (pool) {
            conv(name + ".pool.0", 64, 256, 1, false);
            add(name + ".pool.1.weight", {256});
            add(name + ".pool.1.bias", {256});
            conv(name + ".pool.3", 256, 64, 1, false);
        }
    }
    // The first convolution takes 2 * ch channels, so the block's input is two maps of its own
    // width joined together.
    void mem_block(const std::string& name, int64_t ch) {
        conv(name + ".conv.0", 2 * ch, ch, 3, true);
        conv(name + ".conv.2", ch, ch, 3, true);
        conv(name + ".conv.4", ch, ch, 3, true);
    }
    void wide_mem_block(const std::string& name, int64_t ch) {
        // From 128 channels up each group is 64 wide: 1024 channels make 16 groups and a {1024,
        // 64, 3, 3} weight. Below that there is one group. A larger ch must be a multiple of 64
        // for the shapes to hold.
        const int64_t groups = ch >= 128 ? ch / 64 : 1;
        conv(name + ".conv.0", 2 * ch, ch, 1, true);
        add(name + ".conv.2.weight", {ch, ch / groups, 3, 3});
        add(name + ".conv.2.bias", {ch});
        conv(name + ".conv.4", ch, ch, 1, true);
        add(name + ".conv.6.weight", {ch, ch / groups, 3, 3});
        add(name + ".conv.6.bias", {ch});
    }
};

std::string n(const std::string& head, int i) { return head + std::to_string(i); }

}  // namespace

std::vector<TestModelTensor> taesd_tensors(int z, bool pool, bool with_encoder, const std::string& name_prefix) {
    std::vector<TestModelTensor> out;
    ListBuilder b{out, name_prefix};
    const std::string d = "decoder.layers.";
    b.conv(n(d, 0), z, 64, 3, true);
    // Index 1 has no weights. The stages then put blocks at 2-4, 7-9 and 12-14 and convolutions at
    // 6, 11 and 16, the extra index++ skipping 5, 10 and 15; the last block is 17 and the output
    // convolution 18.
    int index = 2;
    for (int stage = 0; stage < 3; stage++) {
        for (int i = 0; i < 3; i++) {
            b.tae_block(n(d, index++), stage == 0 && pool);
        }
        index++;
        b.conv(n(d, index++), 64, 64, 3, false);
    }
    b.tae_block(n(d, index++), false);
    b.conv(n(d, index), 64, 3, 3, true);
    if (with_encoder) {
        const std::string e = "encoder.layers.";
        b.conv(n(e, 0), 3, 64, 3, true);
        b.tae_block(n(e, 1), false);
        // The encoder has no gaps: convolutions at 2, 6 and 10, each followed by three blocks, up
        // to 13. Pooling goes into its last stage, where the decoder has it in its first.
        index = 2;
        for (int stage = 0; stage < 3; stage++) {
            b.conv(n(e, index++), 64, 64, 3, false);
            for (int i = 0; i < 3; i++) {
                b.tae_block(n(e, index++), stage == 2 && pool);
            }
        }
        b.conv(n(e, 14), 64, z, 3, true);
    }
    return out;
}

std::vector<TestModelTensor> taehv_tensors(const TaehvShape& s) {
    std::vector<TestModelTensor> out;
    ListBuilder b{out, ""};
    const std::vector<int64_t> ch =
        s.wide ? std::vector<int64_t>{1024, 512, 256, 64} : std::vector<int64_t>{256, 128, 64, 64};
    const std::string d = "decoder.";
    b.conv(n(d, 1), s.latent_channels, ch[0], 3, true);
    // Each stage spans six indices: blocks at 3-5, the ".conv" layer at 7 and a convolution at 8,
    // then the same from 9 and 15. A set pattern flag doubles that layer's output channels, so 256
    // go to 512.
    for (int st = 0; st < 3; st++) {
        for (int i = 0; i < 3; i++) {
            if (s.wide) {
                b.wide_mem_block(n(d, 3 + 6 * st + i), ch[st]);
            } else {
                b.mem_block(n(d, 3 + 6 * st + i), ch[st]);
            }
        }
        const int64_t stride = s.decoder_pattern[st] ? 2 : 1;
        b.conv(n(d, 7 + 6 * st) + ".conv", ch[st], ch[st] * stride, 1, false);
        b.conv(n(d, 8 + 6 * st), ch[st], ch[st + 1], 3, false);
    }
    // A patch of p x p RGB pixels is folded into channels: a patch size of 2 gives 12.
    b.conv(n(d, 22), ch[3], 3 * s.patch_size * s.patch_size, 3, true);
    if (s.with_encoder) {
        const std::string e = "encoder.";
        b.conv(n(e, 0), 3 * s.patch_size * s.patch_size, 64, 3, true);
        for (int k = 0; k < 3; k++) {
            // In the encoder a set flag doubles the input channels of this layer instead, 128 to
            // 64.
            const int64_t stride = s.encoder_pattern[k] ? 2 : 1;
            b.conv(n(e, 2 + 5 * k) + ".conv", 64 * stride, 64, 1, false);
            b.conv(n(e, 3 + 5 * k), 64, 64, 3, false);
            for (int i = 0; i < 3; i++) {
                b.mem_block(n(e, 4 + 5 * k + i), 64);
            }
        }
        b.conv(n(e, 17), 64, s.latent_channels, 3, true);
    }
    return out;
}

std::vector<TestModelTensor> esrgan_tensors(int scale, int blocks, EsrganLayout layout) {
    std::vector<TestModelTensor> out;
    ListBuilder b{out, ""};
    // Names in the RRDB-net layout first; the sequential layout renames them
    // below and keeps the values.
    b.conv("conv_first", 3, 64, 3, true);
    for (int i = 0; i < blocks; i++) {
        for (int r = 1; r <= 3; r++) {
            for (int c = 1; c <= 5; c++) {
                // Each convolution also sees the outputs of those before it, 32 channels apiece:
                // inputs run 64, 96, 128, 160, 192, and the fifth returns to 64.
                const int64_t in  = 64 + 32 * (c - 1);
                const int64_t oc  = c == 5 ? 64 : 32;
                b.conv("body." + std::to_string(i) + ".rdb" + std::to_string(r) + ".conv" + std::to_string(c), in,
                       oc, 3, true);
            }
        }
    }
    b.conv("conv_body", 64, 64, 3, true);
    if (scale > 1) b.conv("conv_up1", 64, 64, 3, true);
    if (scale == 4) b.conv("conv_up2", 64, 64, 3, true);
    b.conv("conv_hr", 64, 64, 3, true);
    b.conv("conv_last", 64, 3, 3, true);
    if (layout == EsrganLayout::Sequential) {
        // Each doubling step moves the tail three places along, so the last two convolutions sit
        // at 2 and 4 for scale 1, 5 and 7 for 2, 8 and 10 for 4.
        const std::string hr   = scale == 4 ? "model.8." : (scale == 2 ? "model.5." : "model.2.");
        const std::string last = scale == 4 ? "model.10." : (scale == 2 ? "model.7." : "model.4.");
        for (auto& t : out) {
            std::string& s = t.name;
            auto swap      = [&](const std::string& from, const std::string& to) {
                if (s.compare(0, from.size(), from) == 0) {
                    s = to + s.substr(from.size());
                    return true;
                }
                return false;
            };
            // The chain stops at the first prefix that matches, so a name is changed once.
            if (swap("conv_first.", "model.0.") || swap("conv_up1.", "model.3.") || swap("conv_up2.", "model.6.") ||
                swap("conv_hr.", hr) || swap("conv_last.", last) ||
                swap("conv_body.", "model.1.sub." + std::to_string(blocks) + ".")) {
                continue;
            }
            if (s.compare(0, 5, "body.") == 0) {
                // body.i.rdbR.convC.{weight,bias} -> model.1.sub.i.RDBR.convC.0.{weight,bias}
                const size_t a = s.find('.', 5);
                // For "body.12.rdb3.conv5.weight" a is 7, so the index is "12" and the digit at a
                // + 4 is "3". c and e then bound ".conv5", giving
                // "model.1.sub.12.RDB3.conv5.0.weight".
                const std::string index = s.substr(5, a - 5);
                const std::string r     = s.substr(a + 4, 1);
                const size_t c          = s.find(".conv", a);
                const size_t e          = s.find('.', c + 1);
                s = "model.1.sub." + index + ".RDB" + r + s.substr(c, e - c) + ".0" + s.substr(e);
            }
        }
    }
    return out;
}

// ------------------------------------------------------------------ checkpoint writer

namespace {

// Writes the few pickle opcodes a checkpoint needs; the stream starts with the protocol 2 header.
struct Pickle {
    std::vector<uint8_t> b{0x80, 0x02};
    void op(uint8_t o) { b.push_back(o); }
    void str(const std::string& s) {
        op(0x58);  // BINUNICODE
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
        b.insert(b.end(), s.begin(), s.end());
    }
    void global(const std::string& module, const std::string& name) {
        op(0x63);
        b.insert(b.end(), module.begin(), module.end());
        b.push_back('\n');
        b.insert(b.end(), name.begin(), name.end());
        b.push_back('\n');
    }
    // BININT is a signed 32-bit little-endian number, so sizes and strides must fit in that range.
    // 256 is written as 00 01 00 00.
    void integer(int64_t v) {
        op(0x4A);  // BININT
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    }
};

}  // namespace

bool write_torch_checkpoint(const std::string& path, const std::vector<TestModelTensor>& tensors,
                            std::string* error) {
    Pickle p;
    std::vector<std::vector<float>> data;
    p.op(0x7D);  // EMPTY_DICT
    p.op(0x28);  // MARK
    for (size_t i = 0; i < tensors.size(); i++) {
        const auto& t = tensors[i];
        // Values are written as 32-bit floats; the f16 flag is not consulted.
        data.push_back(fixture_tensor(t.value_name, t.value_shape));
        p.str(t.name);
        p.global("torch._utils", "_rebuild_tensor_v2");
        // Two marks: the outer one opens the argument tuple of _rebuild_tensor_v2, the inner one
        // the storage's persistent id.
        p.op(0x28);
        p.op(0x28);
        p.str("storage");
        p.global("torch", "FloatStorage");
        // This key must equal the number in the storage's "archive/data/" entry below, or the
        // loader finds no data for it.
        p.str(std::to_string(i));
        p.str("cpu");
        p.integer(static_cast<int64_t>(data.back().size()));
        p.op(0x74);  // TUPLE
        p.op(0x51);  // BINPERSID
        // Offset 0, since each tensor has a storage of its own.
        p.integer(0);
        p.op(0x28);
        for (int64_t d : t.torch_shape) p.integer(d);
        p.op(0x74);
        p.op(0x28);
        int64_t stride = 1;
        std::vector<int64_t> strides(t.torch_shape.size());
        // Row-major strides, counted in elements from the last dimension: {2, 3, 4} gives 12, 4,
        // 1.
        for (size_t k = t.torch_shape.size(); k-- > 0;) {
            strides[k] = stride;
            stride *= t.torch_shape[k];
        }
        for (int64_t s : strides) p.integer(s);
        p.op(0x74);
        p.op(0x89);  // NEWFALSE
        p.global("collections", "OrderedDict");
        p.op(0x29);  // EMPTY_TUPLE
        p.op(0x52);  // REDUCE
        p.op(0x74);
        p.op(0x52);
    }
    p.op(0x75);  // SETITEMS
    p.op(0x2E);  // STOP

    static const char version[] = "3\n";
    // The length 2 leaves out the literal's closing null.
    std::vector<ZipEntry> entries = {{"archive/data.pkl", p.b.data(), p.b.size()}, {"archive/version", version, 2}};
    // Sized in advance, so no name moves while entries are added. The entries also point into p.b
    // and data, which must stay unchanged until the zip is written.
    std::vector<std::string> names(data.size());
    for (size_t i = 0; i < data.size(); i++) {
        names[i] = "archive/data/" + std::to_string(i);
        entries.push_back({names[i], data[i].data(), data[i].size() * sizeof(float)});
    }
    if (!write_stored_zip(path, entries, error)) return false;
    return true;
}

}  // namespace qd_test
