// Safetensors header reading, the probe, and the sharded index reader.
#include <map>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "model_io/safetensors_io.h"

// Writes the input to one reused in-memory file and passes its path to the probe, the tensor
// reader and the index reader in turn, whatever the earlier ones return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzFile file;
    const std::string& path = file.write(data, size);
    std::vector<TensorStorage> out;
    std::string error;
    std::map<std::string, std::string> metadata;
    is_safetensors_file(path);
    read_safetensors_file(path, out, &error, &metadata);
    std::vector<std::string> shards;
    read_safetensors_index_file(path, shards, &error);
    return 0;
}
