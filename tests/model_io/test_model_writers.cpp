// The model writers (safetensors and GGUF, whole file and streamed) replace
// their output as one step: a write that fails or is killed part way keeps
// the file that was there, and nothing is left beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/replaced_output.h"
#include "model_io/gguf_io.h"
#include "model_io/model_io_util.h"
#include "model_io/safetensors_io.h"
#include "model_io_test_util.h"

using namespace mio_test;
using sd::model_io::with_reason;

namespace {

// Describes a ggml tensor in the shape the writers take. The writer's ne has five entries but a
// ggml tensor has only GGML_MAX_DIMS, so entries past that are set to 1 instead of being read out
// of bounds. The result keeps the tensor pointer, so the tensor must outlive it.
TensorWriteInfo whole(ggml_tensor* t) {
    TensorWriteInfo info;
    for (int i = 0; i < 5; i++) info.ne[i] = i < GGML_MAX_DIMS ? t->ne[i] : 1;
    info.n_dims = ggml_n_dims(t);
    info.tensor = t;
    return info;
}

// The streamed counterpart of whole(): the same name, type and shape but no data pointer, since
// the bytes are handed over later by index through write_tensor().
TensorWritePlan plan_of(ggml_tensor* t) {
    TensorWritePlan p;
    p.name = ggml_get_name(t);
    p.type = t->type;
    const TensorWriteInfo info = whole(t);
    for (int i = 0; i < 5; i++) p.ne[i] = info.ne[i];
    p.n_dims = info.n_dims;
    return p;
}

// A small tensor, then one whose bytes are a single write above the size
// where the cases put their failure.
struct Content {
    // Must stay the first member: members are initialised in declaration order, and both tensors
    // below are made from this context.
    GgmlCtx g{3};
    ggml_tensor* small = g.tensor("small", GGML_TYPE_F32, {4}, 1);
    // Four bytes per F32 element, so 2 * kBigWrite / 4 elements take up twice kBigWrite bytes.
    ggml_tensor* big = g.tensor("big", GGML_TYPE_F32, {static_cast<int64_t>(2 * qd_test::kBigWrite / 4)}, 2);
    std::vector<ggml_tensor*> tensors() const { return {small, big}; }
};

// Runs a streaming writer through its required order: metadata for the whole plan, then the
// tensors by their index in that plan, then finish(). It returns at the first failure with the
// reason in error and leaves the cleanup to the writer's destructor.
bool stream(StreamingModelWriter& w, const Content& c, const std::string& path, std::string& error) {
    std::vector<TensorWritePlan> plans;
    for (ggml_tensor* t : c.tensors()) plans.push_back(plan_of(t));
    if (!w.write_metadata(path, plans, &error)) return false;
    for (size_t i = 0; i < plans.size(); i++) {
        if (!w.write_tensor(i, c.tensors()[i]->data, ggml_nbytes(c.tensors()[i]), &error)) return false;
    }
    return w.finish(&error);
}

// Pairs each way of writing with the message expected when the big tensor fails, built from the
// path and the system's reason. The write functions hold c by reference, so c must outlive the
// returned vector.
std::vector<qd_test::ReplacingWriter> model_writers(const Content& c) {
    auto tensor_failure = [](const std::string& p, const std::string& r) {
        return with_reason("failed to write tensor 'big' to '" + p + "'", r);
    };
    return {
        {"safetensors file",
         [&c](const std::string& p, std::string& e) {
             return write_safetensors_file(p, {whole(c.small), whole(c.big)}, &e);
         },
         tensor_failure},
        {"safetensors stream",
         [&c](const std::string& p, std::string& e) {
             // A new writer per call: it is destroyed before the function returns, so the caller
             // looks at the directory after any cleanup, and no state carries over to the next
             // attempt.
             SafetensorsStreamingWriter w;
             return stream(w, c, p, e);
         },
         tensor_failure},
        {"GGUF file",
         [&c](const std::string& p, std::string& e) { return write_gguf_file(p, {whole(c.small), whole(c.big)}, &e); },
         [](const std::string& p, const std::string& r) {
             // This message names the file but no tensor; the streamed GGUF message below names
             // the tensor but not the path.
             return with_reason("failed to write GGUF file '" + p + "'", r);
         }},
        {"GGUF stream",
         [&c](const std::string& p, std::string& e) {
             GGUFStreamingWriter w;
             return stream(w, c, p, e);
         },
         [](const std::string&, const std::string& r) { return with_reason("failed to write tensor 'big'", r); }},
    };
}

TEST(ModelWriters, FailedAndInterruptedWritesKeepTheOldFile) {
    TempDir dir;
    const Content c;
    for (const qd_test::ReplacingWriter& w : model_writers(c)) {
        // The checks sit in a shared helper, so without the label a failure would not tell which
        // writer it came from.
        SCOPED_TRACE(w.label);
        qd_test::expect_failed_writes_keep_the_old_file(w, dir.path("cases"));
    }
}

TEST(ModelWriters, AFullFileSystemKeepsTheOldFile) {
    TempDir dir;
    // Declared after dir and therefore destroyed before it, as its mount point lies inside that
    // directory.
    const qd_test::SmallTmpfs fs(dir.path("tmpfs"));
    if (!fs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (" << fs.error() << ")";
    const Content c;
    for (const qd_test::ReplacingWriter& w : model_writers(c)) {
        SCOPED_TRACE(w.label);
        qd_test::expect_a_full_file_system_keeps_the_old_file(w, fs, dir.path("cases"));
    }
}

// A streamed file is put in place only when every tensor is written, and a
// writer given up before that (destroyed, or started again on new plans)
// leaves the path as it was.
TEST(ModelWriters, UnfinishedStreamsLeaveThePathAlone) {
    TempDir dir;
    const Content c;
    const std::string path = dir.path("out");
    const std::string old_content = "what an earlier run wrote";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before a writer starts.
    std::ofstream(path, std::ios::binary) << old_content;
    // Checks both promises: the old bytes are unchanged, and the directory holds one entry, so a
    // leftover partial file beside the output would fail it.
    auto kept = [&] {
        const Bytes now = read_file(path);
        return std::string(now.begin(), now.end()) == old_content &&
               std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir.dir()), {}).size() == 1;
    };
    const std::vector<TensorWritePlan> plans = {plan_of(c.small), plan_of(c.big)};
    const std::vector<std::function<std::unique_ptr<StreamingModelWriter>()>> makers = {
        [] { return std::make_unique<SafetensorsStreamingWriter>(); },
        [] { return std::make_unique<GGUFStreamingWriter>(); },
    };
    for (const auto& make : makers) {
        std::string error;
        {
            // The inner scope destroys the writer after one of its two tensors, before kept()
            // looks.
            const std::unique_ptr<StreamingModelWriter> dropped = make();
            ASSERT_TRUE(dropped->write_metadata(path, plans, &error)) << error;
            ASSERT_TRUE(dropped->write_tensor(0, c.small->data, ggml_nbytes(c.small), &error)) << error;
        }
        EXPECT_TRUE(kept()) << "a writer destroyed unfinished";
        const std::unique_ptr<StreamingModelWriter> w = make();
        ASSERT_TRUE(w->write_metadata(path, plans, &error)) << error;
        // Writes index 1 and skips index 0, so finish() has to notice the gap by tensor and not by
        // the last one written.
        ASSERT_TRUE(w->write_tensor(1, c.big->data, ggml_nbytes(c.big), &error)) << error;
        EXPECT_FALSE(w->finish(&error));
        EXPECT_EQ(error, "tensor 'small' was not written to '" + path + "'");
        EXPECT_TRUE(kept()) << "a tensor is missing";
        // Started again: the first file is dropped, the second one finished.
        ASSERT_TRUE(w->write_metadata(path, {plans[0]}, &error)) << error;
        EXPECT_TRUE(kept()) << "started again";
        ASSERT_TRUE(w->write_tensor(0, c.small->data, ggml_nbytes(c.small), &error)) << error;
        ASSERT_TRUE(w->finish(&error)) << error;
        EXPECT_EQ(read_file(path).size(), w->file_size());
        // The finished file has replaced the old one; put the old content back, or kept() would
        // fail for the next writer.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << old_content;
    }
}

}  // namespace
