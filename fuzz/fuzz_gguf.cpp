// GGUF reading: ggml's reader, then the tolerant fallback reader.
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "ggml.h"
#include "model_io/gguf_io.h"
#include "model_io/gguf_reader_ext.h"

static void quiet_log(ggml_log_level, const char*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (ggml_log_set(quiet_log, nullptr), true);
    (void)once;
    static FuzzFile file;
    const std::string& path = file.write(data, size);
    std::vector<TensorStorage> out;
    std::string error;
    is_gguf_file(path);
    read_gguf_file(path, out, &error);
    // The fallback reader on its own, whatever ggml thought of the file.
    GGUFReader reader;
    reader.load(path);
    return 0;
}
