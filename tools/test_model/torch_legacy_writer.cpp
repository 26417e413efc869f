#include "test_model/torch_legacy_writer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "core/platform/platform.h"

namespace qd_test {

namespace {

// Protocol-2 pickling with the memo Python's pickler keeps: every string,
// tuple, dict, list, global and reduced object is stored in the memo when
// first written; the objects a save shares (the "storage" and "cpu"
// literals, the globals) are fetched back from it afterwards.
class LegacyPickler {
public:
    std::vector<uint8_t> b;

    LegacyPickler() { op(0x80).op(0x02); }  // PROTO 2

    LegacyPickler& op(uint8_t o) {
        b.push_back(o);
        return *this;
    }
    void le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void put() {  // BINPUT / LONG_BINPUT
        if (memo_ < 256) {
            op(0x71);
            le(memo_, 1);
        } else {
            op(0x72);
            le(memo_, 4);
        }
        ++memo_;
    }
    void get(uint32_t i) {  // BINGET / LONG_BINGET
        if (i < 256) {
            op(0x68);
            le(i, 1);
        } else {
            op(0x6A);
            le(i, 4);
        }
    }
    // A string object of its own.
    void str(const std::string& s) {
        op(0x58);  // BINUNICODE
        le(s.size(), 4);
        b.insert(b.end(), s.begin(), s.end());
        put();
    }
    // An object every use shares (an interned literal, a class or function):
    // written once, then fetched from the memo.
    void shared(const std::string& key, const std::function<void()>& write) {
        auto it = shared_.find(key);
        if (it != shared_.end()) {
            get(it->second);
            return;
        }
        const uint32_t at = memo_;
        write();
        shared_[key] = at;
    }
    void shared_str(const std::string& s) {
        shared("str:" + s, [&] { str(s); });
    }
    void global(const std::string& module, const std::string& name) {
        shared("global:" + module + "." + name, [&] {
            op(0x63);  // GLOBAL
            b.insert(b.end(), module.begin(), module.end());
            b.push_back('\n');
            b.insert(b.end(), name.begin(), name.end());
            b.push_back('\n');
            put();
        });
    }
    void integer(int64_t v) {
        if (v >= 0 && v < 256) {
            op(0x4B);  // BININT1
            le(static_cast<uint64_t>(v), 1);
        } else if (v >= 0 && v < 65536) {
            op(0x4D);  // BININT2
            le(static_cast<uint64_t>(v), 2);
        } else {
            op(0x4A);  // BININT (every count of a test file fits)
            le(static_cast<uint64_t>(v), 4);
        }
    }
    // A tuple of n items (written by item): EMPTY_TUPLE, TUPLE1..3, or
    // MARK ... TUPLE.
    void tuple(size_t n, const std::function<void(size_t)>& item) {
        if (n == 0) {
            op(0x29);
            return;
        }
        if (n > 3) op(0x28);
        for (size_t i = 0; i < n; i++) item(i);
        op(n == 1 ? 0x85 : n == 2 ? 0x86 : n == 3 ? 0x87 : 0x74);
        put();
    }
    void int_tuple(const std::vector<int64_t>& v) {
        tuple(v.size(), [&](size_t i) { integer(v[i]); });
    }
    // Items of a dict or list in batches of 1000, as the pickler writes
    // them: a single item with SETITEM / APPEND, more between MARK and
    // SETITEMS / APPENDS.
    void batched(size_t n, uint8_t one, uint8_t many, const std::function<void(size_t)>& item) {
        for (size_t start = 0; start < n; start += 1000) {
            const size_t end = std::min(n, start + 1000);
            if (end - start > 1) op(0x28);
            for (size_t i = start; i < end; i++) item(i);
            op(end - start > 1 ? many : one);
        }
    }
    void dict(size_t n, const std::function<void(size_t)>& item) {
        op(0x7D);  // EMPTY_DICT
        put();
        batched(n, 0x73, 0x75, item);
    }
    void list_of_str(const std::vector<std::string>& v) {
        op(0x5D);  // EMPTY_LIST
        put();
        batched(v.size(), 0x61, 0x65, [&](size_t i) { str(v[i]); });
    }
    // A dense tensor as Tensor.__reduce_ex__ gives it to the pickler:
    // _rebuild_tensor_v2(storage, 0, size, stride, False, OrderedDict()),
    // the storage as the persistent id ("storage", its type, key, "cpu",
    // element count, None).
    void tensor(bool f16, const std::vector<int64_t>& shape, const std::string& key, int64_t count) {
        std::vector<int64_t> strides(shape.size(), 1);
        for (size_t k = strides.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
        global("torch._utils", "_rebuild_tensor_v2");
        tuple(6, [&](size_t i) {
            switch (i) {
                case 0:
                    tuple(6, [&](size_t j) {
                        switch (j) {
                            case 0: shared_str("storage"); break;
                            case 1: global("torch", f16 ? "HalfStorage" : "FloatStorage"); break;
                            case 2: str(key); break;
                            case 3: shared_str("cpu"); break;
                            case 4: integer(count); break;
                            default: op(0x4E); break;  // None: no view metadata
                        }
                    });
                    op(0x51);  // BINPERSID
                    break;
                case 1: integer(0); break;
                case 2: int_tuple(shape); break;
                case 3: int_tuple(strides); break;
                case 4: op(0x89); break;  // NEWFALSE
                default:
                    global("collections", "OrderedDict");
                    op(0x29).op(0x52);  // EMPTY_TUPLE, REDUCE
                    put();
                    break;
            }
        });
        op(0x52);  // REDUCE
        put();
    }
    std::vector<uint8_t> done() {
        op(0x2E);  // STOP
        return b;
    }

private:
    uint32_t memo_ = 0;
    std::map<std::string, uint32_t> shared_;
};

// The pickles torch.save writes ahead of the object: its magic number, the
// protocol version 1001, and the system information (little-endian; the
// standard sizes of short, int and long).
std::vector<uint8_t> legacy_header() {
    std::vector<uint8_t> out = {0x80, 0x02, 0x8A, 0x0A, 0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19, 0x2E,
                                0x80, 0x02, 0x4D, 0xE9, 0x03, 0x2E};
    LegacyPickler info;
    const std::pair<const char*, int64_t> sizes[] = {{"short", 2}, {"int", 4}, {"long", 4}};
    info.dict(3, [&](size_t i) {
        if (i == 0) {
            info.str("protocol_version");
            info.integer(1001);
        } else if (i == 1) {
            info.str("little_endian");
            info.op(0x88);  // NEWTRUE
        } else {
            info.str("type_sizes");
            info.dict(3, [&](size_t k) {
                info.str(sizes[k].first);
                info.integer(sizes[k].second);
            });
        }
    });
    const std::vector<uint8_t> b = info.done();
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

bool write_torch_legacy_groups(const std::string& path, const std::vector<TorchLegacyGroup>& groups,
                               std::string* error) {
    // Storage keys are given in the order the pickle meets the tensors;
    // torch.save's own keys are addresses, and only their sorted order
    // places the data.
    LegacyPickler pk;
    std::map<std::string, const TorchLegacyTensor*> storages;
    pk.dict(groups.size(), [&](size_t g) {
        pk.str(groups[g].name);
        pk.dict(groups[g].tensors.size(), [&](size_t i) {
            const TorchLegacyTensor& t = groups[g].tensors[i];
            const std::string key = std::to_string(storages.size());
            storages[key] = &t;
            pk.str(t.name);
            pk.tensor(t.f16, t.shape, key, static_cast<int64_t>(t.bytes.size() / (t.f16 ? 2 : 4)));
        });
    });
    std::vector<std::string> keys;
    for (const auto& s : storages) keys.push_back(s.first);  // byte-wise sorted, as sorted() orders str
    LegacyPickler key_list;
    key_list.list_of_str(keys);

    std::vector<uint8_t> out = legacy_header();
    for (const std::vector<uint8_t>& part : {pk.done(), key_list.done()}) out.insert(out.end(), part.begin(), part.end());
    // The file takes the name only once complete: one that cannot be
    // finished leaves whatever was at the path.
    std::string reason;
    std::unique_ptr<sd::platform::ReplacementFile> f = sd::platform::ReplacementFile::open(path, reason);
    if (f == nullptr) {
        if (error) *error = "cannot write '" + path + "'";
        return false;
    }
    bool ok = f->write(out.data(), out.size(), reason);
    for (const std::string& key : keys) {
        const TorchLegacyTensor& t = *storages[key];
        uint8_t count[8];
        const uint64_t n = t.bytes.size() / (t.f16 ? 2 : 4);
        for (int i = 0; i < 8; i++) count[i] = static_cast<uint8_t>(n >> (8 * i));
        ok = ok && f->write(count, 8, reason) && f->write(t.bytes.data(), t.bytes.size(), reason);
    }
    ok = ok && f->commit(reason);
    if (!ok && error) *error = "failed to write '" + path + "'";
    return ok;
}

}  // namespace qd_test
