#pragma once
// Safetensors files: probing and reading the header into tensor records
// (with the per-layer quantisation descriptors: INT8 and float8 forms are
// read, any other is refused), sharded sets described by a
// JSON index, and the writers (whole file and streamed). Also the streaming
// writer base shared with the GGUF writers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "core/tensor/tensor_storage.h"

namespace sd::platform {
class ReplacementFile;
}

// Largest safetensors header accepted. The format's own tooling refuses
// headers above 100 MB; anything larger is a damaged or hostile file.
constexpr uint64_t SAFETENSORS_MAX_HEADER_SIZE = 100000000ull;
// Largest ComfyUI quantisation descriptor blob.
constexpr uint64_t COMFY_QUANT_MAX_SIZE = 65536;

struct ComfyQuantConfig {
    std::string format;
    bool convrot = false;
    int32_t convrot_groupsize = 0;
};

bool is_safetensors_file(const std::string& path);

// Reads the header of a safetensors file into records (in ascending name
// order). metadata, when given, is cleared and receives the string members
// of "__metadata__".
bool read_safetensors_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error = nullptr,
                           std::map<std::string, std::string>* metadata = nullptr);

// Reads the shard list of a sharded safetensors index (".json" with a
// "weight_map"). Shards are resolved against the index's folder and must stay
// inside it; a shard that names another index is refused.
bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& out,
                                 std::string* error = nullptr);

// ------------------------------------------------------------------ writing

// One tensor for a whole-file writer.
struct TensorWriteInfo {
    int64_t ne[5] = {1, 1, 1, 1, 1};
    int32_t n_dims = 0;
    ggml_tensor* tensor = nullptr;
};

// One planned tensor for a streaming writer.
struct TensorWritePlan {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[5] = {1, 1, 1, 1, 1};
    int32_t n_dims = 0;
};

// Byte count of a plan: product of all five extents times the type size over
// the block size. Returns false when that does not fit in 63 bits or the
// type is not a ggml type.
bool tensor_write_plan_nbytes(const TensorWritePlan& plan, uint64_t& nbytes);

// Every writer replaces its output as one step: the file is written beside
// the path and takes its name only when complete and on the disk, so that a
// failure (a full disk, a size limit, a process ended mid-write) leaves
// what was there before as it was, and nothing beside it. A path that is a
// file a loaded context reads is refused.
//
// Streaming protocol: write_metadata once with every plan (it opens the new
// file and writes all that precedes the tensor bytes), write_tensor once
// per plan index in any order, then finish, which puts the file in place.
// A writer destroyed, or started again, before finish succeeded leaves the
// path as it was.
class StreamingModelWriter {
public:
    StreamingModelWriter();
    StreamingModelWriter(const StreamingModelWriter&) = delete;
    StreamingModelWriter& operator=(const StreamingModelWriter&) = delete;
    virtual ~StreamingModelWriter();
    virtual bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                                std::string* error = nullptr) = 0;
    virtual bool write_tensor(size_t index, const void* data, uint64_t nbytes, std::string* error = nullptr) = 0;
    virtual uint64_t file_size() const = 0;
    // Puts the file in place once every planned tensor is written; on any
    // failure the path keeps what it held.
    bool finish(std::string* error = nullptr);

    // The plans of the last write_metadata, in order.
    std::vector<TensorWritePlan> plans;

protected:
    // Opens the new file for path; false with the reason when it cannot be
    // written (refused, not a regular file, no folder for it).
    bool open_output(const std::string& path, std::string& reason);
    // Drops the file being written: the path keeps what it held.
    void discard_output();
    // Writes the bytes of plan `index` at absolute file offset `pos`: checks
    // that nbytes matches the plan, seeks and writes. `target` is added to
    // the write-failure message (e.g. " to 'file'"; may be empty).
    bool write_planned_tensor(size_t index, uint64_t pos, const void* data, uint64_t nbytes,
                              const std::string& target, std::string* error);
    // Writes at an absolute offset of the new file.
    bool write_output(uint64_t pos, const void* data, size_t length, std::string& reason);
    // Writes what follows the tensors, once all are written (nothing by
    // default).
    virtual bool write_trailer(std::string& reason);
    // The text of a failed finish of the file at path (before the reason).
    virtual std::string finish_failure_text(const std::string& path) const = 0;

private:
    std::unique_ptr<sd::platform::ReplacementFile> output_;
    std::string output_path_;
    std::vector<bool> written_;
};

bool ggml_type_to_safetensors_dtype(ggml_type type, std::string& dtype);

bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& infos,
                            std::string* error = nullptr);

class SafetensorsStreamingWriter : public StreamingModelWriter {
public:
    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                        std::string* error = nullptr) override;
    bool write_tensor(size_t index, const void* data, uint64_t nbytes, std::string* error = nullptr) override;
    uint64_t file_size() const override { return total_size; }

    std::string path;
    std::vector<uint64_t> offsets;
    uint64_t data_start = 0;
    uint64_t total_size = 0;

protected:
    std::string finish_failure_text(const std::string& path) const override;
};
