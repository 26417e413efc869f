// PyTorch zip checkpoints: the archive walk, the pickle inside and the
// ranged entry reads the loader relies on.
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "model_io/torch_zip_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzFile file;
    const std::string& path = file.write(data, size);
    std::vector<TensorStorage> out;
    std::string error;
    if (!is_torch_zip_file(path)) {
        return 0;
    }
    if (read_torch_zip_file(path, out, &error)) {
        std::vector<uint8_t> buf;
        for (const TensorStorage& ts : out) {
            uint64_t n = ts.nbytes();
            if (n > (1u << 20)) {
                n = 1u << 20;
            }
            buf.resize(n);
            read_zip_entry_range(path, ts.zip_entry_index, ts.offset, buf.data(), n, &error);
        }
    }
    return 0;
}
