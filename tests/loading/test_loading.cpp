/*
 * Checks that ModelLoader brings the contents of model files into ggml tensors unchanged, or
 * correctly converted, whichever way the bytes travel: plain reads, mappings or zip entries. The
 * fixture writes two small safetensors files with known values; init_from_file turns them into
 * records in tensor_storage_map, and a later load copies the data into tensors supplied by a name
 * map or a callback. A load therefore needs init_from_file first, and a second file given to the
 * same loader takes over the names it shares with the first. Expected values are regenerated or
 * written out in the tests, and failures are expected as false results.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "common/st_writer.h"
#include "core/platform/util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"

namespace {

using qd_test::as_bytes;
using qd_test::StTensor;
using qd_test::write_safetensors;

// Counts up in steps of scale from -3 and starts over every 97 elements: scale 3.5 gives -3, 0.5,
// 4 and so on. The scales used are multiples of one half, so the floats are exact and can be
// compared with ==, and a test can regenerate a block from its scale alone.
std::vector<float> values(int n, float scale) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        v[static_cast<size_t>(i)] = scale * static_cast<float>(i % 97) - 3.0f;
    }
    return v;
}

// Unique per test and process: CTest runs the tests of this file in parallel.
std::string tmp(const std::string& name) {
    // This is null outside a running test, so tmp may be called from SetUp or a test body but not
    // from a static initialiser.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "qd_loader_" + std::to_string(getpid()) + "_" + info->name() + "_" + name;
}

class LoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_path = tmp("a.safetensors");
        b_path = tmp("b.safetensors");
        std::vector<StTensor> a, b;
        for (int i = 0; i < 12; i++) {
            // Block i uses scale i + 0.5, so no two blocks hold the same data and a mix-up shows.
            // The file lists 8 rows of 64; ggml puts the row length first, so ne[0] is 64.
            a.push_back({"blk." + std::to_string(i) + ".weight", "F32", {8, 64}, as_bytes(values(512, 0.5f + i))});
        }
        a.push_back({"vae.already", "F32", {4}, as_bytes(values(4, 1.0f))});
        // Both files contain this name with different values, which reveals whose data a load
        // returned.
        a.push_back({"shared", "F32", {4}, as_bytes(std::vector<float>{1, 2, 3, 4})});
        b.push_back({"shared", "F32", {4}, as_bytes(std::vector<float>{5, 6, 7, 8})});
        // Types that are not kept as stored: the loader hands the first out as f16 and the f64 one
        // as f32. 1e300 is there because no float can hold it.
        b.push_back({"e5m2", "F8_E5M2", {6}, {0x3C, 0x40, 0xBC, 0x00, 0x7C, 0x38}});
        b.push_back({"f64", "F64", {3}, as_bytes(std::vector<double>{1.5, -2.25, 1e300})});
        write_safetensors(a_path, a);
        write_safetensors(b_path, b);
    }
    void TearDown() override {
        std::remove(a_path.c_str());
        std::remove(b_path.c_str());
    }
    std::string a_path, b_path;
};

TEST_F(LoadingTest, PrefixesAndReplacement) {
    ModelLoader loader;
    // The prefix is put in front of each name except those that already start with it, so
    // "vae.already" does not become "vae.vae.already".
    ASSERT_TRUE(loader.init_from_file(a_path, "vae."));
    EXPECT_NE(loader.tensor_storage_map.find("vae.blk.0.weight"), loader.tensor_storage_map.end());
    EXPECT_NE(loader.tensor_storage_map.find("vae.already"), loader.tensor_storage_map.end());
    EXPECT_EQ(loader.tensor_storage_map.find("vae.vae.already"), loader.tensor_storage_map.end());

    ModelLoader two;
    ASSERT_TRUE(two.init_from_file(a_path, ""));
    // Position of the record in iteration order, measured before and after the second file is
    // added. A replacement has to take over the old slot and not move to the end.
    size_t pos_before = 0;
    for (auto& e : two.tensor_storage_map) {
        if (e.first == "shared") break;
        pos_before++;
    }
    ASSERT_TRUE(two.init_from_file(b_path, ""));
    size_t pos_after = 0;
    for (auto& e : two.tensor_storage_map) {
        if (e.first == "shared") break;
        pos_after++;
    }
    EXPECT_EQ(pos_before, pos_after);
    // The record now points to the second file, and the load below must return that file's values,
    // not {1, 2, 3, 4}.
    EXPECT_EQ(two.tensor_storage_map["shared"].file_index, 1u);
    EXPECT_EQ(two.file_paths.size(), 2u);

    std::vector<float> shared;
    ASSERT_TRUE(two.load_float_tensor("shared", shared, 2, false));
    EXPECT_EQ(shared, (std::vector<float>{5, 6, 7, 8}));
}

TEST_F(LoadingTest, MissingAndUnknownFiles) {
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_file(tmp("does_not_exist.bin"), ""));
    std::string junk = tmp("junk.bin");
    { std::ofstream(junk) << "definitely not a model file"; }
    EXPECT_FALSE(loader.init_from_file(junk, ""));
    std::remove(junk.c_str());
    // A refused file must leave nothing behind, neither a path nor a record, so the same loader
    // can still be used afterwards.
    EXPECT_TRUE(loader.file_paths.empty());
    EXPECT_TRUE(loader.tensor_storage_map.empty());

    // A diffusers folder without its UNet file adds nothing.
    EXPECT_FALSE(loader.init_from_file(testing::TempDir(), ""));
    EXPECT_TRUE(loader.tensor_storage_map.empty());

    // Filled beforehand to show that a failed lookup empties the output and does not leave old
    // values in it.
    std::vector<float> out = {1};
    EXPECT_FALSE(loader.load_float_tensor("nothing", out, 1, false));
    EXPECT_TRUE(out.empty());
}

// Loads every tensor of both files into fresh host tensors and returns their
// bytes by name.
std::map<std::string, std::vector<uint8_t>> load_all(ModelLoader& loader, bool use_mmap, int threads,
                                                     ggml_type convert_big_to = GGML_TYPE_COUNT) {
    loader.set_n_threads(threads);
    // Room for 256 tensor headers plus 1 MiB of data. Allocation is on, so the tensors own their
    // memory and the load has somewhere to write.
    ggml_init_params params = {256 * ggml_tensor_overhead() + (1 << 20), nullptr, false};
    ggml_context* ctx = ggml_init(params);
    std::map<std::string, ggml_tensor*> tensors;
    for (auto& e : loader.tensor_storage_map) {
        const TensorStorage& r = e.second;
        ggml_type t = r.type;
        // Only the blk tensors have rows of 64, so the small ones keep the record's type.
        // GGML_TYPE_COUNT, the default, means no conversion.
        if (convert_big_to != GGML_TYPE_COUNT && r.ne[0] == 64) {
            t = convert_big_to;
        }
        tensors[e.first] = ggml_new_tensor(ctx, t, r.n_dims, r.ne);
    }
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(loader.load_tensors(tensors, {}, use_mmap));
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto& e : tensors) {
        const uint8_t* p = static_cast<const uint8_t*>(e.second->data);
        // The bytes are copied out because ggml_free releases the memory the tensors point to.
        out[e.first] = std::vector<uint8_t>(p, p + ggml_nbytes(e.second));
    }
    ggml_free(ctx);
    return out;
}

TEST_F(LoadingTest, ThreadsAndMmapGiveIdenticalWeights) {
    // The first of the four combinations, plain reads with one thread, becomes the reference for
    // the other three. Agreement alone would not catch an error they share, hence the spot checks
    // after the loops.
    std::map<std::string, std::vector<uint8_t>> reference;
    for (bool mmap : {false, true}) {
        for (int threads : {1, 4}) {
            ModelLoader loader;
            ASSERT_TRUE(loader.init_from_file(a_path, ""));
            ASSERT_TRUE(loader.init_from_file(b_path, ""));
            auto got = load_all(loader, mmap, threads);
            if (reference.empty()) {
                reference = got;
            } else {
                EXPECT_EQ(got, reference) << "mmap " << mmap << " threads " << threads;
            }
        }
    }
    // Spot checks against the written values.
    std::vector<float> w(512);
    std::memcpy(w.data(), reference["blk.3.weight"].data(), 512 * sizeof(float));
    // Block 3 was written with scale 3 + 0.5.
    EXPECT_EQ(w, values(512, 3.5f));
    const uint16_t* h = reinterpret_cast<const uint16_t*>(reference["e5m2"].data());
    // The one-byte value becomes the high half of the f16: 0x3C turns into 0x3C00 and 0x7C into
    // 0x7C00.
    EXPECT_EQ(h[0], 0x3C00);
    EXPECT_EQ(h[4], 0x7C00);
    const float* f = reinterpret_cast<const float*>(reference["f64"].data());
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[1], -2.25f);
    // 1e300 is beyond the float range, so narrowing gives infinity and the load does not fail.
    EXPECT_TRUE(std::isinf(f[2]));
}

TEST_F(LoadingTest, ConversionOnLoad) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(a_path, ""));
    auto q = load_all(loader, true, 3, GGML_TYPE_Q8_0);
    // Block 2 was written with scale 2.5.
    std::vector<float> src = values(512, 2.5f);
    // Q8_0 packs 32 values into 34 bytes, so a row of 64 takes 68 bytes and the eight rows 544.
    // The test quantizes the same source directly and expects identical bytes, although the loader
    // works with three threads.
    std::vector<uint8_t> expected(ggml_row_size(GGML_TYPE_Q8_0, 64) * 8);
    std::vector<float> ones(64, 1.0f);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, src.data(), expected.data(), 0, 8, 64, ones.data());
    EXPECT_EQ(q["blk.2.weight"], expected);
}

TEST_F(LoadingTest, MmapPointsTensorsIntoTheFile) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(a_path, ""));
    // Allocation is off: the tensors are headers with null data, so a pointer found later can only
    // have come from mmap_tensors.
    ggml_init_params params = {64 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    std::map<std::string, ggml_tensor*> tensors;
    const TensorStorage& r = loader.tensor_storage_map["blk.5.weight"];
    tensors["blk.5.weight"] = ggml_new_tensor(ctx, GGML_TYPE_F32, r.n_dims, r.ne);
    // A shape that differs from the file is never pointed.
    int64_t wrong[2] = {2, 2};
    tensors["shared"] = ggml_new_tensor(ctx, GGML_TYPE_F32, 2, wrong);
    // Sets data in the tensors it can serve and returns the mappings behind them. They are kept in
    // a variable while the tensor is read below.
    auto stores = loader.mmap_tensors(tensors, {}, false);
    ASSERT_EQ(stores.size(), 1u);
    ASSERT_NE(tensors["blk.5.weight"]->data, nullptr);
    EXPECT_EQ(tensors["shared"]->data, nullptr);
    std::vector<float> got(512);
    std::memcpy(got.data(), tensors["blk.5.weight"]->data, 512 * sizeof(float));
    EXPECT_EQ(got, values(512, 5.5f));

    // A pointed tensor is skipped by a later load: nothing is read into it.
    int seen = 0;
    auto cb = [&](const TensorStorage& rec, ggml_tensor** dst) {
        if (rec.name == "blk.5.weight") {
            *dst = tensors["blk.5.weight"];
            seen++;
        }
        return true;
    };
    EXPECT_TRUE(loader.load_tensors(cb, true, nullptr, false));
    EXPECT_EQ(seen, 1);
    ggml_free(ctx);

    // After a plain-read set-up no file is mapped any more.
    ModelLoader plain;
    ASSERT_TRUE(plain.init_from_file(a_path, ""));
    // Prepares the files without mappings, so the mmap call after it has none to offer and returns
    // nothing.
    plain.process_model_files(false, false);
    EXPECT_TRUE(plain.mmap_tensors(tensors, {}, false).empty());
}

// A file whose header is not padded puts its data at an odd offset: such a
// tensor is read into aligned memory instead of mapped (the kernels load
// whole floats), and its values still arrive.
TEST(Mmap, UnalignedDataIsReadNotMapped) {
    const std::string path = tmp("odd.safetensors");
    std::string header = R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
    // The data starts after 8 length bytes and the header. A space is added when that sum is even,
    // which JSON allows, so the offset is always odd. Here the header has 55 characters and the
    // data starts at 63.
    if ((8 + header.size()) % 2 == 0) header += " ";
    const std::vector<float> want = {1.5f, -2.0f, 3.25f, 4.0f};
    {
        std::ofstream f(path, std::ios::binary);
        // The safetensors header length is a 64-bit number in front of the JSON. It is written in
        // host order, so this relies on a little-endian machine.
        uint64_t n = header.size();
        f.write(reinterpret_cast<const char*>(&n), 8);
        f << header;
        f.write(reinterpret_cast<const char*>(want.data()), 16);
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    ggml_init_params meta = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(meta);
    std::map<std::string, ggml_tensor*> tensors;
    tensors["w"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // The shape and type do match, so the odd offset is the only reason left to decline, and data
    // stays null.
    EXPECT_TRUE(loader.mmap_tensors(tensors, {}, false).empty());
    EXPECT_EQ(tensors["w"]->data, nullptr);
    ggml_free(ctx);

    // A second context, this time with allocation on: 16 bytes of data and some slack for
    // alignment.
    ggml_init_params owned = {4 * ggml_tensor_overhead() + 64, nullptr, false};
    ctx = ggml_init(owned);
    ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    auto cb = [&](const TensorStorage& rec, ggml_tensor** dst) {
        if (rec.name == "w") *dst = w;
        return true;
    };
    // Even with mapping requested, the values must end up in the memory w already owns.
    ASSERT_TRUE(loader.load_tensors(cb, true, nullptr, false));
    std::vector<float> got(4);
    std::memcpy(got.data(), w->data, 16);
    EXPECT_EQ(got, want);
    ggml_free(ctx);
    std::remove(path.c_str());
}

TEST_F(LoadingTest, FailuresAreReportedNotThrown) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(a_path, ""));
    ASSERT_TRUE(loader.init_from_file(b_path, ""));
    // A callback refusal fails the load.
    EXPECT_FALSE(loader.load_tensors([](const TensorStorage&, ggml_tensor**) { return false; }, false, nullptr, false));
    // A skipping callback reads nothing and succeeds.
    EXPECT_TRUE(loader.load_tensors([](const TensorStorage&, ggml_tensor**) { return true; }, false, nullptr, false));

    // A destination whose size disagrees with the record fails the load
    // instead of writing past it.
    ggml_init_params params = {4 * ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    // Two floats are 8 bytes, while the record needs 16.
    ggml_tensor* small = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    std::set<std::string> names = {"shared"};
    EXPECT_FALSE(loader.load_tensors(
        [&](const TensorStorage&, ggml_tensor** dst) {
            *dst = small;
            return true;
        },
        false, &names, false));
    // i32 data cannot be converted: the worker reports, the host survives.
    ggml_tensor* i32dst = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
    ModelLoader ints;
    std::string ipath = tmp("ints.safetensors");
    write_safetensors(ipath, {{"ints", "I32", {4}, as_bytes(std::vector<int32_t>{1, 2, 3, 4})}});
    ASSERT_TRUE(ints.init_from_file(ipath, ""));
    EXPECT_FALSE(ints.load_tensors(
        [&](const TensorStorage&, ggml_tensor** dst) {
            *dst = i32dst;
            return true;
        },
        false, nullptr, false));
    std::remove(ipath.c_str());

    // load_tensor checks the record against the directory.
    ggml_tensor* four = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // A copy, so moving its offset further down leaves the loader's own map untouched.
    TensorStorage rec = loader.tensor_storage_map["shared"];
    EXPECT_TRUE(loader.load_tensor(rec, four));
    // The last value of the second file's version, which replaced the first's 4.
    EXPECT_EQ(static_cast<float*>(four->data)[3], 8.0f);
    // Name, type and shape still agree; the offset alone no longer does, and that is enough for
    // the record to be rejected.
    rec.offset += 4;
    EXPECT_FALSE(loader.load_tensor(rec, four));
    ggml_free(ctx);
}

TEST(ZipCheckpoint, ViewsAndNarrowingThroughTheLoader) {
    // A PyTorch zip checkpoint written by torch.save: views of one storage
    // sit at offsets inside a shared archive entry; 8-byte types narrow.
    const std::string path = std::string(QD_FIXTURES) + "/model_io/ckpt_zip.pt";
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    // A non-negative index says that the data lies in an archive entry and not directly at an
    // offset of the file.
    ASSERT_TRUE(loader.tensor_storage_map["view.row1"].zip_entry_index >= 0);
    std::vector<float> row;
    ASSERT_TRUE(loader.load_float_tensor("view.row1", row, 1, true));
    // Ignoring the view's own offset would return the start of the shared storage instead of this
    // row.
    EXPECT_EQ(row, (std::vector<float>{4, 5, 6, 7}));

    ggml_init_params params = {4 * ggml_tensor_overhead() + 256, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    // Destinations of the narrowed types: 8-byte integers arrive as i32 and doubles as f32. The -6
    // checks that the sign survives.
    ggml_tensor* i32 = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    ggml_tensor* f32 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    EXPECT_TRUE(loader.load_tensor(loader.tensor_storage_map["w.i64"], i32));
    EXPECT_EQ(static_cast<int32_t*>(i32->data)[0], 5);
    EXPECT_EQ(static_cast<int32_t*>(i32->data)[1], -6);
    EXPECT_TRUE(loader.load_tensor(loader.tensor_storage_map["w.f64"], f32));
    EXPECT_NEAR(static_cast<float*>(f32->data)[0], -0.3376, 1e-3);
    ggml_free(ctx);
}

TEST(Mmap, CopyDataBounds) {
    std::string path = tmp("bounds.bin");
    { std::ofstream(path, std::ios::binary) << "0123456789"; }
    // Ten bytes are mapped, and buf is larger than the longest request of 11, so the refusals
    // below concern the source and not the destination.
    auto m = MmapWrapper::create(path, false);
    ASSERT_NE(m, nullptr);
    char buf[16];
    // The arguments are length and then offset, and their sum may reach 10 but not pass it: 10 + 0
    // and 1 + 9 are fine, while 1 + 10, 11 + 0 and 2 + 9 are refused.
    EXPECT_TRUE(m->copy_data(buf, 10, 0));
    EXPECT_TRUE(m->copy_data(buf, 1, 9));
    EXPECT_FALSE(m->copy_data(buf, 1, 10));
    EXPECT_FALSE(m->copy_data(buf, 11, 0));
    EXPECT_FALSE(m->copy_data(buf, 2, 9));

    // Copy-on-write views never change the file.
    auto cow = MmapWrapper::create(path, true);
    ASSERT_NE(cow, nullptr);
    cow->data[0] = 'X';
    // Opened while the changed view still exists, so the file itself is read and not the private
    // page.
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "0123456789");
    std::remove(path.c_str());
}

TEST(Threads, SetNThreads) {
    ModelLoader loader;
    // Zero and negative numbers both mean the physical core count. A positive number is taken as
    // it is, without a limit to the cores present.
    loader.set_n_threads(0);
    EXPECT_EQ(loader.n_threads, sd_get_num_physical_cores());
    loader.set_n_threads(-3);
    EXPECT_EQ(loader.n_threads, sd_get_num_physical_cores());
    loader.set_n_threads(6);
    EXPECT_EQ(loader.n_threads, 6);
}

}  // namespace
