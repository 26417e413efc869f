// The restricted pickle machine, the pickle scanners and the legacy
// checkpoint reader built on them.
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_file.h"
#include "model_io/pickle_io.h"
#include "model_io/torch_legacy_io.h"

// Runs one input through the in-memory pickle parsers and then, as a file, through the legacy
// checkpoint reader; return values are ignored, so a rejected input still reaches the later calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<TensorStorage> out;
    std::unordered_map<std::string, uint64_t> storage_sizes;
    std::string error;
    parse_torch_state_dict_pickle(data, size, out, storage_sizes, &error);
    uint64_t length = 0;
    skip_pickle_object(data, size, length);
    pickle_object_is_torch_magic_number(data, size);
    uint32_t value = 0;
    parse_pickle_uint32_object(data, size, value);

    static FuzzFile file;
    const std::string& path = file.write(data, size);
    // Drops records left by the in-memory parse, so the file reader starts from an empty list.
    out.clear();
    read_torch_legacy_file(path, out, &error);
    return 0;
}
