#pragma once
// GGUF files: probing, reading the tensor directory (ggml's reader first,
// the tolerant GGUFReader when ggml refuses the file), and the writers.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model_io/safetensors_io.h"
#include "core/tensor/tensor_storage.h"

struct ggml_context;
struct gguf_context;

bool is_gguf_file(const std::string& path);

// Reads the tensor directory; architecture, when given, receives the file's
// "general.architecture" string (empty when it has none).
bool read_gguf_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error = nullptr,
                    std::string* architecture = nullptr);

// Writes every tensor (name, type, extents and host data) as one GGUF file.
bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& infos, std::string* error = nullptr);

class GGUFStreamingWriter : public StreamingModelWriter {
public:
    GGUFStreamingWriter() = default;
    ~GGUFStreamingWriter() override;

    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                        std::string* error = nullptr) override;
    bool write_tensor(size_t index, const void* data, uint64_t nbytes, std::string* error = nullptr) override;
    // Size of the finished file: the metadata, every tensor and the padding
    // after the last tensor up to the alignment.
    uint64_t file_size() const override { return total_size; }
    // Frees the metadata; a file not yet finished is dropped.
    void close();

    // String key-value pairs written before the tensors (set them before
    // write_metadata).
    std::vector<std::pair<std::string, std::string>> string_keys;
    std::vector<uint64_t> tensor_offsets;
    uint64_t total_size = 0;
    ggml_context* ggml_ctx = nullptr;
    gguf_context* gguf_ctx = nullptr;

protected:
    bool write_trailer(std::string& reason) override;
    std::string finish_failure_text(const std::string& path) const override;

private:
    uint64_t data_end_ = 0;  // where the bytes of the tensor that ends last end
};
