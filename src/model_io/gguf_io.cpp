/*
 * Reads the tensor directory of a GGUF file into TensorStorage entries and writes GGUF files,
 * either whole from tensors at hand or piece by piece from a plan. Reading gives ggml's parser the
 * first try; GGUFReader takes over only when that parser returns no context, so a directory that
 * ggml parses but that fails the checks here is an error with no second try. Both writers check
 * names and extents first, let ggml lay out the metadata and offsets, and pad the end to
 * GGUF_WRITE_ALIGNMENT. In the streaming writer, write_metadata must succeed before write_tensor
 * accepts an index, because it fixes the offsets that write_tensor and write_trailer use.
 */
#include "model_io/gguf_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "model_io/gguf_reader_ext.h"
#include "model_io/model_io_util.h"

using namespace sd::model_io;

namespace {

// ggml's GGUF parser reads through this, so that it sees the descriptor
// that was opened and checked, never a path opened again.
size_t read_gguf_bytes(void* userdata, void* output, uint64_t offset, size_t len) {
    const auto* file = static_cast<const sd::platform::ReadOnlyFile*>(userdata);
    const int64_t got = file->read_at(output, len, offset);
    // A negative result cast to size_t would look like a huge successful read, so errors and end
    // of file both become 0 bytes.
    return got > 0 ? static_cast<size_t>(got) : 0;
}

constexpr uint64_t GGUF_WRITE_ALIGNMENT = 32;  // ggml writes with the default alignment

// Rounds up to the next multiple of 32 and leaves multiples alone: 33 gives 64 / 32 * 32 = 64,
// while 64 gives 95 / 32 * 32 = 64 and 0 stays 0.
uint64_t padded(uint64_t n) { return (n + GGUF_WRITE_ALIGNMENT - 1) / GGUF_WRITE_ALIGNMENT * GGUF_WRITE_ALIGNMENT; }

// Zero bytes at the current position of the file, as padding.
bool write_zeros(sd::platform::ReplacementFile& out, uint64_t count, std::string& reason) {
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
        // The minimum is taken in 64 bits before narrowing to size_t. A count of 5000 goes out as
        // 4096 and then 904 bytes; a count of 0 writes nothing and succeeds.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        if (!out.write(zeros, n, reason)) {
            return false;
        }
        count -= n;
    }
    return true;
}

// A tensor-header context on memory allocated here: ggml's own ggml_init
// stops the process when its allocation fails, this returns null.
ggml_context* new_header_context(size_t mem_size) {
    void* buffer = std::malloc(mem_size);
    if (buffer == nullptr) {
        return nullptr;
    }
    // The last field is no_alloc: tensors made in this context get a header but no data. As the
    // buffer is passed in, ggml does not own it, and it must be released by free_header_context.
    ggml_init_params params = {mem_size, buffer, true};
    ggml_context* ctx       = ggml_init(params);
    if (ctx == nullptr) {
        std::free(buffer);
    }
    return ctx;
}

void free_header_context(ggml_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The buffer has to be fetched while the context still exists. ggml_free leaves a buffer
    // supplied by the caller alone, hence the separate free.
    void* buffer = ggml_get_mem_buffer(ctx);
    ggml_free(ctx);
    std::free(buffer);
}

}  // namespace

bool is_gguf_file(const std::string& path) {
    auto file = sd::platform::ReadOnlyFile::open(path);
    char magic[4];
    // The order of the tests matters: magic is uninitialised until read_exact succeeds, so a file
    // shorter than four bytes gives false before the comparison.
    return file != nullptr && file->read_exact(magic, 4, 0) && memcmp(magic, "GGUF", 4) == 0;
}

bool read_gguf_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error,
                    std::string* architecture) {
    // Both outputs are emptied before anything can fail, so results of an earlier call cannot be
    // mistaken for this file's.
    out.clear();
    if (architecture != nullptr) {
        architecture->clear();
    }
    try {
        std::string open_error;
        auto file = sd::platform::ReadOnlyFile::open(path, &open_error);
        if (file == nullptr) {
            // The system's reason (or that it is no regular file) follows.
            const std::string opening = "failed to open '" + path + "'";
            // The open error may already begin with the same words and path. That prefix and its
            // ": " are cut, so "failed to open 'a.gguf': reason" ends up as "failed to open
            // 'a.gguf' with GGUFReader: reason" and does not name the path twice.
            const std::string why = open_error.compare(0, opening.size() + 2, opening + ": ") == 0
                                        ? open_error.substr(opening.size() + 2)
                                        : open_error;
            set_error(error, opening + " with GGUFReader: " + why);
            return false;
        }
        const uint64_t file_size = file->size();

        // The tensor headers are read from the gguf context itself: no ggml
        // context is made for them, whose allocation ggml could not report.
        gguf_init_params params = {true, nullptr};
        // The parser gets a bare pointer to the open file, so file has to stay alive throughout
        // this call.
        gguf_context* ctx_gguf = gguf_init_from_callback(read_gguf_bytes, file.get(), 0, file_size, params);
        if (ctx_gguf != nullptr) {
            // The key index is negative when the key is absent, and gguf_get_val_str may only be
            // asked for a value of string type. Both are tested first; otherwise architecture
            // stays empty.
            const int64_t key = gguf_find_key(ctx_gguf, "general.architecture");
            if (architecture != nullptr && key >= 0 && gguf_get_kv_type(ctx_gguf, key) == GGUF_TYPE_STRING) {
                *architecture = gguf_get_val_str(ctx_gguf, key);
            }
            const int64_t n_tensors = gguf_get_n_tensors(ctx_gguf);
            const uint64_t data_offset = gguf_get_data_offset(ctx_gguf);
            bool ok = true;
            for (int64_t i = 0; i < n_tensors && ok; i++) {
                const std::string name = gguf_get_tensor_name(ctx_gguf, i);
                const int64_t* ne      = gguf_get_tensor_ne(ctx_gguf, i);
                int n_dims             = 1;
                // Finds the highest dimension with an extent above 1. For {8, 4, 1, 1} the scan
                // passes d = 3 and d = 2 and stops at d = 1, giving n_dims = 2; all ones leaves it
                // at 1.
                for (int d = GGML_MAX_DIMS - 1; d > 0; d--) {
                    if (ne[d] > 1) {
                        n_dims = d + 1;
                        break;
                    }
                }
                TensorStorage ts(name, gguf_get_tensor_type(ctx_gguf, i), ne, n_dims, 0, 0);
                uint64_t start = 0;
                // Offsets in the directory count from the start of the data section. A sum that
                // wrapped past 64 bits could come out small and pass the range check below, so the
                // overflow is caught here.
                if (!checked_add(data_offset, gguf_get_tensor_offset(ctx_gguf, i), start)) {
                    set_error(error, "tensor '" + name + "' exceeds the file size of '" + path + "'");
                    ok = false;
                    break;
                }
                ts.offset = start;
                uint64_t own_size = 0;
                // The size is worked out again from the type and extents now held in ts and must
                // equal ggml's own figure, so the range check below uses a size that both agree
                // on.
                if (!tensor_byte_size(ts.type, ts.ne, 5, own_size) || gguf_get_tensor_size(ctx_gguf, i) != own_size) {
                    set_error(error, "size mismatch for tensor '" + name + "'");
                    ok = false;
                    break;
                }
                // A tensor that ends exactly at the end of the file passes; one byte more fails.
                if (!range_inside(ts.offset, own_size, file_size)) {
                    set_error(error, "tensor '" + name + "' exceeds the file size of '" + path + "'");
                    ok = false;
                    break;
                }
                out.push_back(ts);
            }
            // Failed checks leave the loop by break instead of returning, so that they reach this
            // call as well.
            gguf_free(ctx_gguf);
            return ok;
        }

        // GGUFReader opens the path itself and checks types, extents and offsets while loading.
        // Any detail it gives about a failure goes to the log; error gets only the general text.
        GGUFReader reader;
        if (!reader.load(path)) {
            set_error(error, "failed to open '" + path + "' with GGUFReader");
            return false;
        }
        if (architecture != nullptr) {
            *architecture = reader.architecture;
        }
        out.reserve(reader.tensors.size());
        for (const GGUFTensorInfo& info : reader.tensors) {
            // ggml's reader refuses such names; a tensor named beyond what a
            // ggml tensor holds could never be matched or created.
            if (info.name.size() >= GGML_MAX_NAME) {
                set_error(error, "tensor name of " + std::to_string(info.name.size()) + " bytes in '" + path +
                                     "' is longer than the " + std::to_string(GGML_MAX_NAME - 1) +
                                     " bytes this build reads");
                out.clear();
                return false;
            }
            TensorStorage ts(info.name, (ggml_type)info.type, info.shape.data(), (int)info.shape.size(), 0, 0);
            ts.offset = (uint64_t)reader.data_offset + info.offset;  // checked by the reader
            out.push_back(ts);
        }
        return true;
    } catch (const std::bad_alloc&) {
        set_error(error, "out of memory while reading '" + path + "'");
        return false;
    }
}

// ------------------------------------------------------------------ writing

namespace {

// ne must point to five extents. names collects the names accepted so far, so one set has to be
// passed for all the tensors of a file.
bool check_gguf_tensor(const std::string& name, ggml_type type, const int64_t* ne, int n_dims,
                       std::unordered_set<std::string>& names, std::string* error) {
    // GGML_MAX_NAME counts the terminating zero, so a name must be at least one byte shorter. A
    // longer one would be cut by ggml_set_name, and two distinct names could then become equal.
    if (name.empty() || name.size() >= GGML_MAX_NAME) {
        set_error(error, "invalid GGUF tensor name '" + name + "'");
        return false;
    }
    bool ok = n_dims >= 1 && n_dims <= 4;
    for (int i = 0; ok && i < 5; i++) {
        // Extents past n_dims must be 1, because they would not be part of the tensor made from
        // n_dims. With n_dims = 2, {4, 3, 1, 1, 1} passes and {4, 3, 2, 1, 1} fails. An extent of
        // 0 is allowed.
        if (ne[i] < 0 || (i >= n_dims && ne[i] != 1)) {
            ok = false;
        }
    }
    uint64_t nbytes = 0;
    if (!ok || !tensor_byte_size(type, ne, 5, nbytes)) {
        set_error(error, "invalid extents for tensor '" + name + "'");
        return false;
    }
    // insert reports false in second when the name is already in the set, so one call both tests
    // and records it.
    if (!names.insert(name).second) {
        set_error(error, "duplicate tensor name '" + name + "'");
        return false;
    }
    return true;
}

}  // namespace

bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& infos, std::string* error) {
    // Validate everything first: ggml's GGUF writer aborts the process on a
    // duplicate name and reads the data of every tensor.
    std::unordered_set<std::string> names;
    for (const TensorWriteInfo& info : infos) {
        if (info.tensor == nullptr) {
            set_error(error, "null tensor cannot be written to GGUF");
            return false;
        }
        const ggml_tensor* t = info.tensor;
        const std::string name = ggml_get_name(t);
        // A ggml tensor has four extents, while the check reads five; the added 1 leaves the
        // element count unchanged.
        const int64_t ne[5] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3], 1};
        if (!check_gguf_tensor(name, t->type, ne, ggml_n_dims(t), names, error)) {
            return false;
        }
        // A null data pointer is accepted only for a tensor of zero bytes, which has nothing to
        // read.
        if (t->data == nullptr && ggml_nbytes(t) > 0) {
            set_error(error, "tensor '" + name + "' has no data");
            return false;
        }
    }
    const std::string failed = "failed to write GGUF file '" + path + "'";
    std::string reason;
    std::unique_ptr<sd::platform::ReplacementFile> out = sd::platform::ReplacementFile::open(path, reason);
    if (out == nullptr) {
        set_error(error, with_reason(failed, reason));
        return false;
    }
    gguf_context* ctx = gguf_init_empty();
    if (ctx == nullptr) {
        set_error(error, "gguf_init_empty failed");
        return false;
    }
    // Tensors are added in the order of infos, which lets the write loop below use the same index
    // for infos and for gguf_get_tensor_offset.
    for (const TensorWriteInfo& info : infos) {
        gguf_add_tensor(ctx, info.tensor);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    // The layout is ggml's (the metadata, then each tensor at its offset,
    // padded to the alignment); the bytes go out here one tensor at a time,
    // so that no copy of the whole file is built in memory.
    bool ok = false;
    try {
        // The metadata size from ggml already includes the padding up to the data section, so
        // tensor offsets can be added straight to it.
        std::vector<uint8_t> meta(gguf_get_meta_size(ctx));
        gguf_get_meta_data(ctx, meta.data());
        ok = out->write(meta.data(), meta.size(), reason);
        uint64_t pos = meta.size();
        std::vector<uint8_t> staged;
        for (size_t i = 0; ok && i < infos.size(); i++) {
            const ggml_tensor* t = infos[i].tensor;
            const size_t nbytes = ggml_nbytes(t);
            // pos is where the file ends so far and at is where this tensor must begin; the gap is
            // filled with zeros. With 320 bytes of metadata and two tensors of 40 bytes, the first
            // fills 320 to 360, and the second has offset 64, so it begins at 384 after 24 zeros.
            const uint64_t at = meta.size() + gguf_get_tensor_offset(ctx, (int64_t)i);
            const void* data = t->data;
            // Data in a backend buffer outside host memory cannot be read through t->data and is
            // copied out first. staged is reused from tensor to tensor, so it grows only to the
            // largest such tensor.
            if (t->buffer != nullptr && !ggml_backend_buffer_is_host(t->buffer)) {
                staged.resize(nbytes);
                ggml_backend_tensor_get(t, staged.data(), 0, nbytes);
                data = staged.data();
            }
            ok = write_zeros(*out, at - pos, reason) && out->write(data, nbytes, reason);
            pos = at + nbytes;
        }
        // The last tensor is padded too: an end at 424 gets 24 zeros up to 448. Without tensors
        // there is no data section to pad.
        if (ok && !infos.empty()) {
            ok = write_zeros(*out, padded(pos) - pos, reason);
        }
        // The commit comes last and only when every write succeeded, so an incomplete file is
        // never committed.
        ok = ok && out->commit(reason);
    } catch (const std::bad_alloc&) {
        // Running out of memory is turned into an ordinary failure, so that the code below still
        // reports it and frees ctx.
        reason = std::strerror(ENOMEM);
        ok = false;
    }
    if (!ok) {
        set_error(error, with_reason(failed, reason));
    }
    gguf_free(ctx);
    return ok;
}

GGUFStreamingWriter::~GGUFStreamingWriter() {
    close();
}

// Can be called repeatedly, as the pointers are set to null once freed. string_keys is
// deliberately left alone: write_metadata begins with close(), and clearing the keys here would
// lose those set for the coming file.
void GGUFStreamingWriter::close() {
    discard_output();
    plans.clear();
    tensor_offsets.clear();
    total_size = 0;
    data_end_ = 0;
    if (gguf_ctx != nullptr) {
        gguf_free(gguf_ctx);
        gguf_ctx = nullptr;
    }
    if (ggml_ctx != nullptr) {
        free_header_context(ggml_ctx);
        ggml_ctx = nullptr;
    }
}

bool GGUFStreamingWriter::write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans_,
                                         std::string* error) {
    close();
    plans = plans_;
    // Every failure that goes through here also drops the plans, the contexts and the output, so
    // nothing of a failed attempt can be used by write_tensor.
    auto fail = [&](const std::string& text) {
        set_error(error, text);
        close();
        return false;
    };
    {
        std::unordered_set<std::string> names;
        for (const TensorWritePlan& plan : plans) {
            if (!check_gguf_tensor(plan.name, plan.type, plan.ne, plan.n_dims, names, error)) {
                std::string text = error != nullptr ? *error : std::string();
                return fail(text);
            }
        }
    }
    // Room for one header per tensor plus 1 MiB, so the buffer is never of size zero, even without
    // plans. Tensor data needs no room, since the context is made with no_alloc.
    const size_t header_size = ggml_tensor_overhead() * plans.size() + 1048576;
    ggml_ctx                 = new_header_context(header_size);
    if (ggml_ctx == nullptr) {
        set_error(error, "insufficient memory for the GGUF tensor headers (" +
                             std::to_string(header_size / 1024) + " KiB)");
        return false;
    }
    gguf_ctx = gguf_init_empty();
    if (gguf_ctx == nullptr) {
        return fail("gguf_init_empty failed");
    }
    // The keys must be in the context before the metadata is measured and serialised below. A key
    // listed twice keeps its last value.
    for (const auto& [key, value] : string_keys) {
        gguf_set_val_str(gguf_ctx, key.c_str(), value.c_str());
    }
    for (const TensorWritePlan& plan : plans) {
        ggml_tensor* t = ggml_new_tensor(ggml_ctx, plan.type, plan.n_dims, plan.ne);
        if (t == nullptr) {
            return fail("ggml_new_tensor failed for tensor '" + plan.name + "'");
        }
        // The name has to be set before gguf_add_tensor, which takes over the header as it is at
        // that moment and aborts on a name it already has.
        ggml_set_name(t, plan.name.c_str());
        gguf_add_tensor(gguf_ctx, t);
    }
    std::string reason;
    // The output is opened only after the plans were checked and the headers built, so refused
    // plans never get as far as the file.
    if (!open_output(path, reason)) {
        return fail(with_reason("failed to open output file '" + path + "'", reason));
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    bool ok = false;
    uint64_t meta = 0;
    try {
        std::vector<uint8_t> bytes(gguf_get_meta_size(gguf_ctx));
        gguf_get_meta_data(gguf_ctx, bytes.data());
        meta = bytes.size();
        ok = write_output(0, bytes.data(), bytes.size(), reason);
    } catch (const std::bad_alloc&) {
        reason = std::strerror(ENOMEM);
    }
    if (!ok) {
        return fail(with_reason("failed to write GGUF metadata to '" + path + "'", reason));
    }
    // Starts at the end of the metadata, so with no plans the file ends there. Taking the maximum
    // below finds the furthest tensor end without relying on the order of the offsets.
    uint64_t end = meta;
    std::vector<uint64_t> offsets(plans.size());
    for (size_t i = 0; i < plans.size(); i++) {
        uint64_t nbytes = 0;
        tensor_write_plan_nbytes(plans[i], nbytes);
        // Stored offsets count from the start of the file, not of the data section. With 320 bytes
        // of metadata and two tensors of 40 bytes they are 320 and 384, data_end_ is 424 and
        // total_size is 448.
        offsets[i] = meta + gguf_get_tensor_offset(gguf_ctx, (int64_t)i);
        end = std::max(end, offsets[i] + nbytes);
    }
    tensor_offsets = std::move(offsets);
    data_end_ = end;
    // The data section is padded up to the alignment after the last tensor
    // too, so that readers which take the data section whole accept the
    // file.
    total_size = plans.empty() ? end : padded(end);
    return true;
}

bool GGUFStreamingWriter::write_tensor(size_t index, const void* data, uint64_t nbytes, std::string* error) {
    // plans is filled early in write_metadata, tensor_offsets only once the metadata is written.
    // Testing both refuses an index while no offset exists for it.
    if (index >= plans.size() || index >= tensor_offsets.size()) {
        set_error(error, "invalid GGUF tensor index");
        return false;
    }
    return write_planned_tensor(index, tensor_offsets[index], data, nbytes, "", error);
}

// total_size is data_end_ rounded up to 32, so at most 31 bytes are missing and one small buffer
// is enough: 448 - 424 writes 24 zeros. When the two are equal nothing is written.
bool GGUFStreamingWriter::write_trailer(std::string& reason) {
    static const uint8_t zeros[GGUF_WRITE_ALIGNMENT] = {};
    return total_size == data_end_ || write_output(data_end_, zeros, total_size - data_end_, reason);
}

std::string GGUFStreamingWriter::finish_failure_text(const std::string& path) const {
    return "failed to write GGUF file '" + path + "'";
}
