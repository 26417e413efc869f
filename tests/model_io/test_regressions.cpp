// Replays inputs that once crashed or hung a reader (found by the fuzz
// targets) through every reader. Each must return, and whatever a reader
// accepts must describe data that lies inside the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "model_io/gguf_io.h"
#include "model_io/pickle_io.h"
#include "model_io/safetensors_io.h"
#include "model_io/torch_legacy_io.h"
#include "model_io/torch_zip_io.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// Holds a record to the file in two steps: its offset may not pass the end, and half its nbytes()
// must fit in what follows the offset. Half is the bound because a reader may type 8-bit floats as
// F16, which doubles nbytes().
void expect_inside(const std::vector<TensorStorage>& out, uint64_t file_size, const std::string& label) {
    for (const TensorStorage& ts : out) {
        EXPECT_LE(ts.offset, file_size) << label << " " << ts.name;
        // The min() stops an offset past the end from wrapping the unsigned subtraction; the room
        // left is then 0.
        EXPECT_LE(ts.nbytes() / 2, file_size - std::min<uint64_t>(ts.offset, file_size)) << label << " " << ts.name;
    }
}

TEST(Regressions, EveryStoredInputIsHandled) {
    const std::filesystem::path dir = fixture("regressions");
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md") {
            continue;
        }
        n++;
        const std::string path = entry.path().string();
        const std::string label = entry.path().filename().string();
        const Bytes bytes = read_file(path);
        std::vector<TensorStorage> out;
        std::string error;
        if (read_gguf_file(path, out, &error)) {
            expect_inside(out, bytes.size(), label + " gguf");
        }
        std::map<std::string, std::string> meta;
        if (read_safetensors_file(path, out, &error, &meta)) {
            expect_inside(out, bytes.size(), label + " safetensors");
        }
        std::vector<std::string> shards;
        read_safetensors_index_file(path, shards, &error);
        if (read_torch_zip_file(path, out, &error)) {
            for (const TensorStorage& ts : out) {
                // Zip records are tied to an archive entry, so the entry index is checked here
                // instead of the byte range.
                EXPECT_GE(ts.zip_entry_index, 0) << label;
            }
        }
        out.clear();
        if (read_torch_legacy_file(path, out, &error)) {
            expect_inside(out, bytes.size(), label + " legacy");
        }
        out.clear();
        std::unordered_map<std::string, uint64_t> sizes;
        // The result is ignored, as returning at all from arbitrary bytes is what is tested.
        parse_torch_state_dict_pickle(bytes.data(), bytes.size(), out, sizes, &error);
        uint64_t len = 0;
        if (skip_pickle_object(bytes.data(), bytes.size(), len)) {
            EXPECT_LE(len, bytes.size()) << label;
        }
    }
    // Fails when the folder holds no usable input, since the loop would then pass without testing
    // a reader.
    EXPECT_GT(n, 0u);
}

}  // namespace
