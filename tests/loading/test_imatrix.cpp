// Importance-matrix collection: which nodes are wanted, what is summed, the
// file format both ways, and that bad data is dropped without ending the
// process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/replaced_output.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "loading/warn_sink.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"
#include "runtime/imatrix.h"

namespace {

// The process id keeps two runs apart, but within one process the same name gives the same path,
// so a later writer overwrites an earlier one. This only builds the path; nothing is created.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "qd_imatrix_" + std::to_string(getpid()) + "_" + name;
}

// A file in the importance-matrix layout, written field by field.
struct FileWriter {
    // Grows as the calls are chained. Nothing here checks that the fields agree with each other,
    // which is what lets a test state a length or a count that the bytes after it do not honour.
    std::string bytes;
    // Copies the raw bytes in the host's byte order, the same way read_file reads them back.
    FileWriter& i32(int32_t v) {
        bytes.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    FileWriter& f32(float v) {
        bytes.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    // Adds the characters alone: the name length in front of them is a separate i32 call, so it
    // can be made wrong on purpose.
    FileWriter& str(const std::string& s) {
        bytes += s;
        return *this;
    }
    // The temporary stream is closed at the end of its statement, so the bytes are on disk before
    // the path is returned. The caller has to register the path in files if it is to be removed.
    std::string save(const std::string& name) const {
        std::string p = temp_path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

struct Entry {
    std::string name;
    int32_t ncall;
    std::vector<float> values;
};

// Parses a saved file; false when it is not exactly the documented layout.
bool read_file(const std::string& path, std::vector<Entry>& out, int32_t& trailer) {
    // The layout is a count, then for each entry the name length, name, call number, value count
    // and values, and one more int32 after the last entry. Entries parsed before a failure stay in
    // out, so out is meaningful only when the result is true.
    std::ifstream in(path, std::ios::binary);
    auto i32 = [&](int32_t& v) { return static_cast<bool>(in.read(reinterpret_cast<char*>(&v), 4)); };
    int32_t n = 0;
    if (!i32(n)) return false;
    for (int32_t i = 0; i < n; i++) {
        Entry e;
        int32_t len = 0, nval = 0;
        if (!i32(len)) return false;
        e.name.resize(static_cast<size_t>(len));
        if (!in.read(&e.name[0], len) || !i32(e.ncall) || !i32(nval)) return false;
        e.values.resize(static_cast<size_t>(nval));
        if (!in.read(reinterpret_cast<char*>(e.values.data()), nval * 4)) return false;
        out.push_back(e);
    }
    if (!i32(trailer)) return false;
    char extra;
    // One byte past the trailer must not be readable. Without this, a file with leftover bytes at
    // its end would pass as well formed.
    return !in.read(&extra, 1);
}

// Each test gets a fresh collector, a log sink and a ggml context that owns tensor memory. Nodes
// are built by hand and passed straight to the collector, so most tests run no graph.
class IMatrixTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last field leaves allocation on, so new tensors have data that can be filled at
        // once. The nodes of a test have to fit into these 4 MiB together.
        ggml_init_params p = {4 * 1024 * 1024, nullptr, false};
        ctx = ggml_init(p);
        sd_set_log_callback(WarnSink::cb, &sink);
    }
    void TearDown() override {
        // The callback holds a pointer to sink, a member that dies with the fixture, so it is
        // detached first.
        sd_set_log_callback(nullptr, nullptr);
        ggml_free(ctx);
        for (const auto& f : files) std::remove(f.c_str());
    }
    // A multiplication of a weight named `weight` by activations of n_cols x rows.
    ggml_tensor* mul_mat(const std::string& weight, int n_cols, int rows, const std::vector<float>& x) {
        // The weight's contents are left unset, as collecting squares the activations and not the
        // weights; a test that computes the node can fill them through src[0]. x should hold
        // n_cols * rows floats, since its own size decides how much is copied.
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_cols, 4);
        ggml_set_name(w, weight.c_str());
        ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_cols, rows);
        std::memcpy(a->data, x.data(), x.size() * sizeof(float));
        return ggml_mul_mat(ctx, w, a);
    }
    std::string file(const std::string& name) {
        // Registers the path before anything is written, so the file is removed even when an
        // assertion ends the test early. Removing a path that was never created does no harm.
        files.push_back(temp_path(name));
        return files.back();
    }

    ggml_context* ctx = nullptr;
    WarnSink sink;
    IMatrixCollector c;
    std::vector<std::string> files;
};

TEST_F(IMatrixTest, WeightKeys) {
    // The key is the text between the first '#' and the next one. With no second '#' it runs to
    // the end, as in "a#b", and with none at all the whole name is the key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CUDA0#model.diffusion_model.out.0.weight#0", "model.diffusion_model.out.0.weight"},
        {"a#b", "b"},
        {"plain.weight", "plain.weight"},
        {"#x#", "x"},
        {"", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(IMatrixCollector::weight_key(k.first), k.second) << k.first;
}

TEST_F(IMatrixTest, WhichNodesAreWanted) {
    // Eight ones fill the 4 x 2 activations that each case builds.
    const std::vector<float> x(8, 1.0f);
    struct Case {
        std::string weight;
        bool wanted;
    };
    // The decision is made on the bare key: "CPU#cond_stage_model.transformer.w#1" is wanted
    // although the string starts with "CPU#". "modelx.w" shows that sharing the letters of "model"
    // is not enough.
    const std::vector<Case> cases = {
        {"model.diffusion_model.input_blocks.0.weight", true},
        {"CPU#cond_stage_model.transformer.w#1", true},
        {"text_encoders.t5xxl.w", true},
        {"first_stage_model.decoder.conv_in.weight", false},
        {"modelx.w", false},
    };
    for (const Case& k : cases) {
        // With true as the second argument the collector is asked whether it wants the node; with
        // false it is handed the computed node to sum.
        EXPECT_EQ(c.collect_imatrix(mul_mat(k.weight, 4, 2, x), true, nullptr), k.wanted) << k.weight;
    }
    // An expert multiplication is wanted even under the name "vae.expert", which as a plain
    // multiplication has none of the accepted prefixes. The ids stay unset because asking does not
    // read them.
    ggml_tensor* as = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
    ggml_set_name(as, "vae.expert");
    ggml_tensor* b = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 1, 2);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2);
    EXPECT_TRUE(c.collect_imatrix(ggml_mul_mat_id(ctx, as, b, ids), true, nullptr));
    EXPECT_FALSE(c.collect_imatrix(ggml_add(ctx, b, b), true, nullptr));
    EXPECT_FALSE(c.collect_imatrix(nullptr, true, nullptr));
    EXPECT_TRUE(c.stats.empty());  // asking records nothing
}

TEST_F(IMatrixTest, SumsCountsAndSavedValues) {
    // Two rows, {1, 2} and {3, 4}. Squares add up by column: 1 + 9 = 10 and 4 + 16 = 20 for one
    // call, so 20 and 40 after two. Each column also counts two rows per call, hence 4, while
    // call_count counts the calls.
    const std::vector<float> x = {1, 2, 3, 4};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(c.collect_imatrix(mul_mat("CPU#model.w#0", 2, 2, x), false, nullptr));
    }
    const IMatrixStats& e = c.stats.at("model.w");
    EXPECT_EQ(e.sums, (std::vector<float>{20, 40}));
    EXPECT_EQ(e.counts, (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(e.call_count, 2);
    EXPECT_EQ(get_imatrix_sums("model.w"), std::vector<float>());  // the process-wide one is separate

    const std::string out = file("sums.dat");
    ASSERT_TRUE(c.save_imatrix(out));
    std::vector<Entry> entries;
    // Starts at -1 so that the 0 expected below can only have come from the file.
    int32_t trailer = -1;
    ASSERT_TRUE(read_file(out, entries, trailer));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "model.w");
    EXPECT_EQ(entries[0].ncall, 2);
    // A saved value is the mean square times the number of calls: 20 / 4 * 2 = 10 and 40 / 4 * 2 =
    // 20. The row counts themselves are not in the file.
    EXPECT_EQ(entries[0].values, (std::vector<float>{10, 20}));
    EXPECT_EQ(trailer, 0);

    // Loading into an empty collector and saving again writes the same values.
    IMatrixCollector again;
    // Loading takes the call number as the count of each column, so the entry becomes sums {10,
    // 20} with counts {2, 2}. Saving then gives 10 / 2 * 2 = 10 again, which is why the round trip
    // is stable.
    ASSERT_TRUE(again.load_imatrix(out.c_str()));
    const std::string out2 = file("sums2.dat");
    ASSERT_TRUE(again.save_imatrix(out2));
    std::vector<Entry> entries2;
    ASSERT_TRUE(read_file(out2, entries2, trailer));
    ASSERT_EQ(entries2.size(), 1u);
    EXPECT_EQ(entries2[0].values, entries[0].values);
    EXPECT_EQ(entries2[0].ncall, 2);

    // Loading the same file twice doubles sums, counts and calls.
    ASSERT_TRUE(again.load_imatrix(out.c_str()));
    // These equal the sums and counts of the original collector, but call_count is 4 and not 2,
    // because the file's call number was added twice.
    EXPECT_EQ(again.stats.at("model.w").sums, (std::vector<float>{20, 40}));
    EXPECT_EQ(again.stats.at("model.w").counts, (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(again.stats.at("model.w").call_count, 4);

    // A positive call number names the file.
    const std::string base = file("numbered.dat");
    // The suffixed file has a name of its own, so it needs its own registration for TearDown.
    files.push_back(base + ".at_12");
    ASSERT_TRUE(c.save_imatrix(base, 12));
    EXPECT_TRUE(std::ifstream(base + ".at_12").good());
    // The number replaces the plain name and does not add a copy: nothing is written at base.
    EXPECT_FALSE(std::ifstream(base).good());
}

TEST_F(IMatrixTest, NonFiniteActivationsAndBadDataAreDropped) {
    // Infinity is skipped value by value, not by row. Column 0 keeps only 3, giving 9 with count
    // 1, while column 1 keeps 2 and 4, giving 4 + 16 = 20 with count 2. That is why counts are
    // held per column.
    const float inf = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(c.collect_imatrix(mul_mat("model.a", 2, 2, {inf, 2, 3, 4}), false, nullptr));
    EXPECT_EQ(c.stats.at("model.a").sums, (std::vector<float>{9, 20}));
    EXPECT_EQ(c.stats.at("model.a").counts, (std::vector<int32_t>{1, 2}));

    // A changed column count: logged, entry dropped, the process goes on.
    ASSERT_TRUE(c.collect_imatrix(mul_mat("model.b", 320, 1, std::vector<float>(320, 1.0f)), false, nullptr));
    // The first 320 columns were collected successfully, yet the mismatch discards them too: the
    // whole entry goes, not just the new call.
    EXPECT_FALSE(c.collect_imatrix(mul_mat("model.b", 640, 1, std::vector<float>(640, 1.0f)), false, nullptr));
    EXPECT_TRUE(sink.has("inconsistent size for model.b (320 vs 640)"));
    EXPECT_EQ(c.stats.count("model.b"), 0u);

    // A sum that overflows to infinity.
    EXPECT_FALSE(c.collect_imatrix(mul_mat("model.c", 2, 2, {1e20f, 1, 1e20f, 1}), false, nullptr));
    EXPECT_TRUE(sink.has("inf detected in model.c"));
    EXPECT_EQ(c.stats.count("model.c"), 0u);
    EXPECT_EQ(c.stats.count("model.a"), 1u);

    // Activations that are not f32 are not read.
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 4);
    ggml_set_name(w, "model.h");
    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    ggml_tensor* node = ggml_mul_mat(ctx, w, h);
    EXPECT_FALSE(c.collect_imatrix(node, false, nullptr));
    EXPECT_EQ(c.stats.count("model.h"), 0u);
}

TEST_F(IMatrixTest, ExpertMultiplications) {
    // C columns, E experts, N choices per token and T tokens.
    const int C = 2, E = 3, N = 2, T = 2;
    ggml_tensor* as = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, 4, E);
    ggml_set_name(as, "model.moe.experts");
    ggml_tensor* b = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, N, T);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, N, T);
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};  // [token][choice][column]
    // Token 0 sends {1, 2} to expert 2 and {3, 4} to expert 0; token 1 sends {5, 6} to expert 2
    // and {7, 8} to expert 1.
    const std::vector<int32_t> chosen = {2, 0, 2, 1};        // [token][choice]
    std::memcpy(b->data, x.data(), x.size() * 4);
    std::memcpy(ids->data, chosen.data(), chosen.size() * 4);
    ggml_tensor* node = ggml_mul_mat_id(ctx, as, b, ids);
    ASSERT_TRUE(c.collect_imatrix(node, false, nullptr));

    // One entry holds all experts back to back, with column j of expert e at e * C + j. The loop
    // yields sums {9, 16, 49, 64, 26, 40} and counts {1, 1, 1, 1, 2, 2}: expert 2 was chosen
    // twice, so 1 + 25 = 26 and 4 + 36 = 40.
    std::vector<float> want(C * E, 0.0f);
    std::vector<int32_t> counts(C * E, 0);
    for (int r = 0; r < T; r++)
        for (int i = 0; i < N; i++)
            for (int j = 0; j < C; j++) {
                const float v = x[(r * N + i) * C + j];
                want[chosen[r * N + i] * C + j] += v * v;
                counts[chosen[r * N + i] * C + j]++;
            }
    const IMatrixStats& e = c.stats.at("model.moe.experts");
    EXPECT_EQ(e.sums, want);
    EXPECT_EQ(e.counts, counts);
    // Four rows were routed, but this is still one call.
    EXPECT_EQ(e.call_count, 1);

    // An expert id out of range drops the entry instead of aborting.
    const int32_t bad = E;
    std::memcpy(ids->data, &bad, 4);
    EXPECT_FALSE(c.collect_imatrix(node, false, nullptr));
    EXPECT_EQ(c.stats.count("model.moe.experts"), 0u);
    EXPECT_TRUE(sink.has("expert id 3 of 'model.moe.experts' is out of range"));
}

TEST_F(IMatrixTest, SavingSkipsIncompleteEntriesAndReportsFailure) {
    // Three entries with two, one and zero columns counted. A NaN is skipped without failing the
    // collection, so these calls succeed and the gap shows up only when saving: one counted column
    // out of two is the 50.00% in the log.
    ASSERT_TRUE(c.collect_imatrix(mul_mat("model.full", 2, 1, {1, 2}), false, nullptr));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(c.collect_imatrix(mul_mat("model.partial", 2, 1, {nan, 2}), false, nullptr));
    ASSERT_TRUE(c.collect_imatrix(mul_mat("model.none", 2, 1, {nan, nan}), false, nullptr));
    const std::string out = file("partial.dat");
    // Skipped entries do not make the save fail, and the count at the head of the file covers just
    // the stored one.
    ASSERT_TRUE(c.save_imatrix(out));
    EXPECT_TRUE(sink.has("has partial data (50.00%) - skipping"));
    EXPECT_TRUE(sink.has("has no data - skipping"));
    EXPECT_TRUE(sink.has("storing only 1 out of 3 entries"));
    std::vector<Entry> entries;
    int32_t trailer = -1;
    ASSERT_TRUE(read_file(out, entries, trailer));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "model.full");

    // The directory is never created, so the file cannot be opened.
    EXPECT_FALSE(c.save_imatrix(temp_path("no_such_dir") + "/out.dat"));
    EXPECT_TRUE(sink.has("failed to open"));

    // A file a loaded context reads is never the matrix's file.
    const std::string model = file("model_it_reads.gguf");
    std::ofstream(model, std::ios::binary) << "weights";
    // The path is registered for as long as inputs lives, so it has to stay in scope across the
    // save below. The last check reads the file back to show that the refusal came before anything
    // was truncated.
    sd::platform::InputFiles inputs;
    inputs.add(model.c_str());
    EXPECT_FALSE(c.save_imatrix(model));
    EXPECT_TRUE(sink.has("failed to open '" + model + "' for writing the importance matrix: it is '" + model +
                         "', a file the loaded model reads"));
    std::ifstream in(model, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "weights");
}

// The collector's save as a writer of the replacement cases: one entry whose
// values are a single write above the size the cases put their failure in;
// the message is the logged line without its source location.
qd_test::ReplacingWriter matrix_saver(IMatrixCollector& c, WarnSink& sink) {
    // Four-byte floats, so the values take 2 * kBigWrite bytes.
    const size_t columns = 2 * qd_test::kBigWrite / sizeof(float);
    IMatrixStats& e = c.stats["model.wide"];
    // Each column has a nonzero count, otherwise the save would skip the entry as incomplete and
    // write almost nothing. The stored value is 2 / 4 * 3 = 1.5.
    e.sums.assign(columns, 2.0f);
    e.counts.assign(columns, 4);
    e.call_count = 3;
    return {
        "importance matrix",
        [&c, &sink](const std::string& path, std::string& error) {
            // Drops lines from earlier saves, so the error can only come from this one. The lambda
            // keeps references to both c and sink, which therefore have to outlive the returned
            // writer.
            sink.lines.clear();
            const bool ok = c.save_imatrix(path);
            error.clear();
            for (const std::string& l : sink.lines) {
                const size_t at = l.find(" - ");
                // Keeps what follows the first " - ", or the whole line if there is none. Each
                // pass overwrites error, so the last logged line wins; with nothing logged it
                // stays empty.
                error = at == std::string::npos ? l : l.substr(at + 3);
                while (!error.empty() && error.back() == '\n') error.pop_back();
            }
            return ok;
        },
        [](const std::string& path, const std::string& reason) {
            return "failed to write the importance matrix to '" + path + "'" + (reason.empty() ? "" : ": " + reason);
        },
    };
}

// A save replaces the file as one step: one that fails or is killed part
// way keeps the matrix saved before, and leaves nothing beside it.
TEST_F(IMatrixTest, FailedAndInterruptedSavesKeepTheOldFile) {
    const std::string scratch = temp_path("replaced");
    std::filesystem::create_directories(scratch);
    qd_test::expect_failed_writes_keep_the_old_file(matrix_saver(c, sink), scratch);
    std::filesystem::remove_all(scratch);
}

TEST_F(IMatrixTest, AFullFileSystemKeepsTheOldFile) {
    const std::string scratch = temp_path("full");
    std::filesystem::create_directories(scratch);
    {
        // The inner scope ends the life of fs before scratch, which contains its directory, is
        // removed.
        const qd_test::SmallTmpfs fs(scratch + "/tmpfs");
        if (!fs.mounted()) {
            // GTEST_SKIP returns from the test, so the clean-up at the end would not be reached.
            std::filesystem::remove_all(scratch);
            GTEST_SKIP() << "no tmpfs can be mounted here (" << fs.error() << ")";
        }
        qd_test::expect_a_full_file_system_keeps_the_old_file(matrix_saver(c, sink), fs, scratch);
    }
    std::filesystem::remove_all(scratch);
}

TEST_F(IMatrixTest, LoadingRejectsBrokenFiles) {
    struct Case {
        const char* what;
        FileWriter file;
        const char* message;
        bool keeps_earlier;  // the entry merged before the broken one stays
    };
    // Announces two entries and writes a complete first one, model.g with values {1, 2}. Each case
    // appends its own broken second entry, so the failure always comes after one successful merge.
    auto good = [] { return FileWriter().i32(2).i32(7).str("model.g").i32(3).i32(2).f32(1).f32(2); };
    // What is kept depends on where reading fails. A bad name length leaves the collector as it
    // was after the first entry, whereas a bad value count, missing values or a size mismatch
    // empties it, older entries included. The second entry is called 2 in the name messages and 1
    // in the value messages.
    const std::vector<Case> cases = {
        {"no entries", FileWriter().i32(0).i32(0), "no data in file", true},
        {"empty file", FileWriter(), "no data in file", true},
        {"negative name length", good().i32(-5), "failed reading name for entry 2", true},
        {"name longer than the file", good().i32(1 << 30).str("x"), "failed reading name for entry 2", true},
        {"value count beyond the file", good().i32(1).str("m").i32(1).i32(1 << 28).f32(1),
         "failed reading number of values for entry 1", false},
        {"no values", good().i32(1).str("m").i32(1).i32(0), "failed reading number of values for entry 1", false},
        {"truncated values", good().i32(1).str("m").i32(1).i32(3).f32(1), "failed reading number of values", false},
        {"repeated entry of another size", good().i32(7).str("model.g").i32(1).i32(3).f32(1).f32(1).f32(1),
         "inconsistent size for a repeated entry (2 vs 3)", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        IMatrixCollector col;
        // Stands for data collected before the load, to tell a load that merely stops from one
        // that clears everything.
        col.stats["model.old"].sums = {5};
        col.stats["model.old"].counts = {1};
        const std::string p = k.file.save("broken.dat");
        files.push_back(p);
        EXPECT_FALSE(col.load_imatrix(p.c_str()));
        EXPECT_TRUE(sink.has(k.message));
        const bool emptied = !k.keeps_earlier;
        EXPECT_EQ(col.stats.count("model.old"), emptied ? 0u : 1u);
        // These two files hold no entry, so model.g was never there to be kept or dropped.
        if (std::string(k.what) != "no entries" && std::string(k.what) != "empty file") {
            EXPECT_EQ(col.stats.count("model.g"), emptied ? 0u : 1u);
        }
    }
    EXPECT_FALSE(c.load_imatrix(temp_path("absent.dat").c_str()));
    EXPECT_TRUE(sink.has("failed to open"));

    // A name ends at its first zero byte.
    const std::string p = FileWriter().i32(1).i32(4).str(std::string("ab\0c", 4)).i32(1).i32(1).f32(3).save("z.dat");
    files.push_back(p);
    ASSERT_TRUE(c.load_imatrix(p.c_str()));
    EXPECT_EQ(c.stats.at("ab").sums, std::vector<float>{3});
}

TEST_F(IMatrixTest, GraphRunsFeedTheProcessWideCollector) {
    // Switches on collection for the whole process by installing the evaluation callback, which
    // the graph run below is given explicitly.
    enable_imatrix_collection();
    EXPECT_NE(sd_get_backend_eval_callback(), nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_tensor* node = mul_mat("model.graph.w", 2, 2, {1, 2, 3, 4});
    std::vector<float> wv(8, 0.5f);
    // The weight is 2 x 4 floats, 32 bytes. It is filled because this node really is computed.
    std::memcpy(node->src[0]->data, wv.data(), 32);
    // Runs in the same graph but has an unwanted prefix, so the callback must leave it out.
    ggml_tensor* vae = mul_mat("first_stage_model.w", 2, 1, {5, 5});
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, node);
    ggml_build_forward_expand(g, vae);
    EXPECT_EQ(sd_backend_graph_compute_with_eval_callback(cpu, g, sd_get_backend_eval_callback(), nullptr),
              GGML_STATUS_SUCCESS);
    disable_imatrix_collection();
    EXPECT_EQ(sd_get_backend_eval_callback(), nullptr);
    ggml_backend_free(cpu);

    // The loader's lookup reads the process-wide collector.
    EXPECT_EQ(get_imatrix_sums("model.graph.w"), (std::vector<float>{10, 20}));
    EXPECT_TRUE(get_imatrix_sums("first_stage_model.w").empty());
    // The collector is shared by the process, so its entries would otherwise reach the save below
    // and later tests.
    get_imatrix_collector()->stats.clear();

    const std::string out = file("flat.dat");
    // Saving an empty collector succeeds and writes a file with zero entries, which loading then
    // refuses.
    EXPECT_TRUE(save_imatrix(out.c_str()));
    EXPECT_FALSE(load_imatrix(out.c_str()));  // nothing was stored: no data
}

}  // namespace
