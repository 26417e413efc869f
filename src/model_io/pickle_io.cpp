/*
 * Reads the pickled state_dict of a torch checkpoint and turns it into a flat list of tensor
 * records, without running any Python code. A small stack machine replays the opcodes: persistent
 * ids become storages, rebuild calls turn storages into tensors, and STOP walks the top dictionary
 * to collect named records. Sizes and strides stay in torch order inside the machine and are
 * reversed once, during collection. Tensor bytes are not read while parsing; a record carries only
 * a storage key and a byte offset, and a strided view is gathered later, once its bytes are at
 * hand. The scanning functions at the end work on raw bytes alone and share nothing with the
 * machine.
 */
#include "model_io/pickle_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "model_io/model_io_util.h"

using namespace sd::model_io;

// The bytes in the order they stand in the stream, so that memcmp can test them in place. They are
// ten bytes long and so do not fit the 64-bit integers that the machine accepts.
const uint8_t torch_magic_bytes[10] = {0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19};

PickleValue make_tensor_value(const PickleTensorInfo& info) {
    PickleValue v;
    v.kind = PickleValue::Tensor;
    v.tensor = info;
    return v;
}

namespace {

// Groups whose key is part of the names of the tensors inside: IP-Adapter
// checkpoints keep their projection under "image_proj" and their UNet
// weights under "ip_adapter", with names that only mean something after
// that key. Any other nested dictionary is a wrapper ("state_dict", ...)
// whose key is dropped.
bool is_named_group(const PickleValue& key) {
    return key.kind == PickleValue::String && (key.text == "image_proj" || key.text == "ip_adapter");
}

// Walks nested dictionaries depth first and appends one record for each tensor found under a
// string key. Lists, tuples and tensors under other kinds of key add nothing. It recurses once per
// nested dictionary, so for values built by the machine the depth limit also bounds the call stack
// here.
void collect_into(const PickleValue& value, std::vector<TensorStorage>& out, const std::string& prefix) {
    if (value.kind != PickleValue::Dict && value.kind != PickleValue::OrderedDict) {
        return;
    }
    for (const auto& entry : value.entries) {
        const PickleValue& key = entry.first;
        const PickleValue& val = entry.second;
        if (key.kind == PickleValue::String && val.kind == PickleValue::Tensor) {
            TensorStorage record = val.tensor.record;
            record.name = prefix + key.text;
            // Torch lists the outermost axis first, while ne wants the innermost first, so a shape
            // of (2, 3) becomes ne = {3, 2}. The clamp keeps the reversal inside the five entries
            // of ne, and entries past n_dims stay where they are.
            const int n = std::max(0, std::min(5, record.n_dims));
            std::reverse(record.ne, record.ne + n);
            // The strides must turn together with ne, or each stride would belong to the wrong
            // axis. For a contiguous tensor the list is empty and this does nothing.
            std::reverse(record.view_strides.begin(), record.view_strides.end());
            out.push_back(record);
        } else if (val.kind == PickleValue::Dict || val.kind == PickleValue::OrderedDict) {
            // {"image_proj": {"a": T}} yields the name "image_proj.a", while {"state_dict": {"a":
            // T}} yields plain "a". A dropped key still passes on the prefix gathered so far.
            collect_into(val, out, is_named_group(key) ? prefix + key.text + "." : prefix);
        }
    }
}

}  // namespace

// Appends to out without clearing it. A value that is not a dictionary adds nothing.
void collect_tensors_from_pickle_value(const PickleValue& value, std::vector<TensorStorage>& out) {
    collect_into(value, out, "");
}

namespace {

// Upper bound, 1 GiB, on what a single strided view may cost in memory; a view of exactly this
// size is still accepted.
constexpr uint64_t kMaxGatheredViewBytes = 1ull << 30;

}  // namespace

// Width of one element as it lies in the file, which can differ from the width of ts.type: 64-bit
// floats and integers are recorded as F32 and I32 with a flag, yet take 8 bytes each in the
// storage.
uint64_t torch_stored_element_size(const TensorStorage& ts) {
    return (ts.is_f64 || ts.is_i64) ? 8 : ggml_type_size(ts.type);
}

// Sets n to the number of bytes from the first element of the tensor to the end of its last one.
// For a strided view that is the sum of (ne - 1) * stride over the axes, plus one element: F32
// with ne = {2, 3} and strides {3, 1} gives 3 + 2 + 1 = 6 elements, or 24 bytes. Only the pairing
// of ne and strides matters, so it works both before and after collection reverses them. Returns
// false on a negative stride, an empty axis or overflow.
bool torch_record_span(const TensorStorage& ts, uint64_t& n) {
    if (ts.view_strides.empty() || ts.nelements() == 0) {
        return stored_byte_count(ts, n);
    }
    uint64_t last = 0;
    for (size_t i = 0; i < ts.view_strides.size() && i < 5; i++) {
        uint64_t step = 0;
        if (ts.ne[i] < 1 || ts.view_strides[i] < 0 ||
            !checked_mul((uint64_t)(ts.ne[i] - 1), (uint64_t)ts.view_strides[i], step) ||
            !checked_add(last, step, last)) {
            return false;
        }
    }
    // The limit of INT64_MAX lets callers hold the span in a signed offset as well.
    return checked_add(last, 1, last) && checked_mul(last, torch_stored_element_size(ts), n) && n <= (uint64_t)INT64_MAX;
}

// Replaces a strided view by a contiguous copy of its elements, innermost axis first. `at` must
// point to the view's first element, with as many readable bytes behind it as torch_record_span
// reports. A record without view_strides is left alone, so a second call does nothing.
void gather_torch_view(TensorStorage& ts, const uint8_t* at) {
    if (ts.view_strides.empty()) {
        return;
    }
    const uint64_t width = torch_stored_element_size(ts);
    const int64_t count = ts.nelements();
    auto bytes = std::make_shared<std::vector<uint8_t>>((size_t)count * width);
    int64_t stride[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < ts.view_strides.size() && i < 5; i++) {
        stride[i] = ts.view_strides[i];
    }
    int64_t index[5] = {0, 0, 0, 0, 0};
    uint8_t* out = bytes->data();
    // Counts through the axes like an odometer with index[0] turning fastest. With ne = {2, 3} and
    // strides {3, 1}, the elements are taken from positions 0, 3, 1, 4, 2, 5.
    for (int64_t k = 0; k < count; k++) {
        int64_t from = 0;
        for (int i = 0; i < 5; i++) {
            from += index[i] * stride[i];
        }
        std::memcpy(out + (uint64_t)k * width, at + (uint64_t)from * width, width);
        // Carries into the next axis only when this one wraps to 0. An axis of size 1 wraps at
        // once and passes the carry on.
        for (int i = 0; i < 5 && ++index[i] == ts.ne[i]; i++) {
            index[i] = 0;
        }
    }
    StoredPiece piece;
    piece.file_index = ts.file_index;
    piece.zip_entry_index = ts.zip_entry_index;
    piece.offset = ts.offset;
    // The size has to be read before the pointer is moved away on the next line. It is the size of
    // the gathered copy, which for an expanded view is larger than the range it came from.
    piece.nbytes = bytes->size();
    piece.bytes = std::move(bytes);
    ts.pieces = {piece};
    // With the strides gone the record counts as contiguous, which is what its new piece now
    // holds.
    ts.view_strides.clear();
}

namespace {

// A value on the stack or in the memo, with what it costs: its nesting
// depth, its number of values and its string bytes, kept up to date as
// containers are built so that limits are checked without walking values.
struct Slot {
    PickleValue value;
    // A value that holds no others has depth 0; a container is one deeper than its deepest child.
    uint32_t depth = 0;
    // Counts the value itself, hence the start at 1.
    uint64_t nodes = 1;
    uint64_t text = 0;
};

struct Failure {
    // Empty: the run fails without a message of its own.
    std::string message;
};

// Maps a torch storage class to the element type used in the records. The flags mark classes whose
// file elements are wider than `type`, and element_size is the width in the file, from which all
// storage and offset sizes are computed.
struct StorageClass {
    const char* name;
    ggml_type type;
    bool f64, i64;
    uint64_t element_size;
};

const StorageClass storage_classes[] = {
    {"torch.FloatStorage", GGML_TYPE_F32, false, false, 4},
    {"torch.DoubleStorage", GGML_TYPE_F32, true, false, 8},
    {"torch.HalfStorage", GGML_TYPE_F16, false, false, 2},
    {"torch.BFloat16Storage", GGML_TYPE_BF16, false, false, 2},
    {"torch.IntStorage", GGML_TYPE_I32, false, false, 4},
    {"torch.LongStorage", GGML_TYPE_I32, false, true, 8},
};

// Interpreter for the subset of pickle opcodes handled in run(). It keeps pointers into the
// caller's buffer without owning it, so the buffer must outlive the run. Errors leave as a thrown
// Failure, which the parse functions below turn into a false result.
class Machine {
public:
    Machine(const uint8_t* data, uint64_t size, const PickleLimits& limits)
        : data_(data), size_(size), limits_(limits) {}

    std::vector<TensorStorage> records;

    // Returns normally at STOP with `records` filled; throws Failure.
    void run(std::unordered_map<std::string, uint64_t>& storage_sizes) {
        // The stream must open with the PROTO opcode and a version from 2 to 5. The size test
        // comes first, so a null buffer, passed with size 0, is never read.
        if (size_ < 2 || data_[0] != 0x80 || data_[1] < 2 || data_[1] > 5) {
            throw Failure{"unsupported torch pickle protocol"};
        }
        pos_ = 2;
        for (;;) {
            if (pos_ >= size_) {
                throw Failure{"unterminated torch state_dict pickle"};
            }
            const uint64_t op_offset = pos_;
            const uint8_t op = data_[pos_++];
            switch (op) {
                // Marks live on the same stack as the values, so the opcodes that need one search
                // downwards for the topmost.
                case 0x28: {  // MARK
                    PickleValue v;
                    v.kind = PickleValue::Mark;
                    push_new(std::move(v));
                    break;
                }
                case 0x29:  // EMPTY_TUPLE
                    push_new(container(PickleValue::Tuple));
                    break;
                case 0x2E:  // STOP
                    finish();
                    return;
                case 0x30:  // POP
                    need(1);
                    stack_.pop_back();
                    break;
                case 0x31: {  // POP_MARK
                    size_t m = topmost_mark();
                    stack_.resize(m);
                    break;
                }
                case 0x32: {  // DUP
                    need(1);
                    Slot copy = copy_slot(stack_.back());
                    stack_.push_back(std::move(copy));
                    break;
                }
                case 0x42:
                case 0x54:
                case 0x58: {  // BINBYTES, BINSTRING, BINUNICODE
                    uint32_t n = (uint32_t)read_uint(4);
                    // A length with the top bit set, 2 GiB or more, is refused before anything is
                    // read.
                    if (n & 0x80000000u) {
                        throw Failure{};
                    }
                    push_string(read_bytes(n));
                    break;
                }
                case 0x43:
                case 0x55:
                case 0x8C: {  // SHORT_BINBYTES, SHORT_BINSTRING, SHORT_BINUNICODE
                    uint64_t n = read_uint(1);
                    push_string(read_bytes(n));
                    break;
                }
                case 0x8D:
                case 0x8E:
                case 0x96: {  // BINUNICODE8, BINBYTES8, BYTEARRAY8
                    uint64_t n = read_uint(8);
                    push_string(read_bytes(n));
                    break;
                }
                case 0x53:
                case 0x56:  // STRING, UNICODE
                    push_string(read_line());
                    break;
                // The number is read past but not kept, since no tensor field needs a float. A
                // placeholder equal to NONE takes its place, so the stack keeps the depth that
                // later opcodes expect.
                case 0x46:  // FLOAT
                    read_line();
                    push_new(PickleValue());
                    break;
                case 0x47:  // BINFLOAT
                    read_bytes(8);
                    push_new(PickleValue());
                    break;
                case 0x49:  // INT
                    push_int(parse_decimal(read_line()));
                    break;
                case 0x4C: {  // LONG
                    std::string line = read_line();
                    // The text form of a long may end in 'L', which is not part of the number.
                    if (!line.empty() && line.back() == 'L') {
                        line.pop_back();
                    }
                    push_int(parse_decimal(line));
                    break;
                }
                case 0x4A:  // BININT
                    // Goes through int32_t so that the sign survives the widening: FF FF FF FF
                    // becomes -1, not 4294967295.
                    push_int((int64_t)(int32_t)(uint32_t)read_uint(4));
                    break;
                case 0x4B:  // BININT1
                    push_int((int64_t)read_uint(1));
                    break;
                case 0x4D:  // BININT2
                    push_int((int64_t)read_uint(2));
                    break;
                case 0x8A: {  // LONG1
                    uint64_t n = read_uint(1);
                    // More than 8 bytes would not fit int64_t, so the run fails rather than cut
                    // the number short.
                    if (n > 8) {
                        throw Failure{};
                    }
                    if (!range_inside(pos_, n, size_)) {
                        throw Failure{};
                    }
                    uint64_t v = 0;
                    for (uint64_t i = 0; i < n; i++) {
                        v |= (uint64_t)data_[pos_ + i] << (8 * i);
                    }
                    // A single byte FF becomes -1, and 00 80 becomes -32768. Eight bytes fill the
                    // word and need no extension, and shifting by 64 would be undefined; zero
                    // bytes stand for 0.
                    if (n > 0 && n < 8 && (data_[pos_ + n - 1] & 0x80)) {
                        v |= ~0ull << (8 * n);  // sign-extend from the last byte
                    }
                    pos_ += n;
                    push_int((int64_t)v);
                    break;
                }
                case 0x4E:  // NONE
                    push_new(PickleValue());
                    break;
                case 0x88:
                case 0x89: {  // NEWTRUE, NEWFALSE
                    PickleValue v;
                    v.kind = PickleValue::Bool;
                    v.bool_value = op == 0x88;
                    push_new(std::move(v));
                    break;
                }
                case 0x5D:
                case 0x8F:  // EMPTY_LIST, EMPTY_SET
                    push_new(container(PickleValue::List));
                    break;
                case 0x7D:  // EMPTY_DICT
                    push_new(container(PickleValue::Dict));
                    break;
                case 0x6C: {  // LIST
                    // topmost_mark() would fail here too, but without a message.
                    if (!has_mark()) {
                        throw Failure{"torch pickle list without mark"};
                    }
                    collapse_to(PickleValue::List);
                    break;
                }
                case 0x74:  // TUPLE
                    collapse_to(PickleValue::Tuple);
                    break;
                case 0x91:  // FROZENSET
                    collapse_to(PickleValue::List);
                    break;
                case 0x85:
                case 0x86:
                case 0x87:  // TUPLE1, TUPLE2, TUPLE3
                    // The three opcodes are consecutive, so 0x85 gives 1, 0x86 gives 2 and 0x87
                    // gives 3.
                    tuple_n((size_t)(op - 0x84));
                    break;
                case 0x61: {  // APPEND
                    need(2);
                    Slot item = pop();
                    Slot& list = stack_.back();
                    if (list.value.kind != PickleValue::List) {
                        throw Failure{};
                    }
                    adopt(list, item);
                    list.value.items.push_back(std::move(item.value));
                    break;
                }
                case 0x65:
                case 0x90: {  // APPENDS, ADDITEMS
                    size_t m = topmost_mark();
                    // The list has to sit directly below the mark; m == 0 means there is nothing
                    // below it, and m - 1 would wrap around.
                    if (m == 0 || stack_[m - 1].value.kind != PickleValue::List) {
                        throw Failure{};
                    }
                    Slot& list = stack_[m - 1];
                    for (size_t i = m + 1; i < stack_.size(); i++) {
                        adopt(list, stack_[i]);
                        list.value.items.push_back(std::move(stack_[i].value));
                    }
                    // Drops the mark and the emptied slots above it, which leaves the list on top
                    // for the next opcode.
                    stack_.resize(m);
                    break;
                }
                case 0x73: {  // SETITEM
                    need(3);
                    // The value was pushed after its key and therefore comes off first.
                    Slot value = pop();
                    Slot key = pop();
                    Slot& dict = stack_.back();
                    if (!is_dict(dict.value)) {
                        throw Failure{};
                    }
                    adopt(dict, key);
                    adopt(dict, value);
                    dict.value.entries.emplace_back(std::move(key.value), std::move(value.value));
                    break;
                }
                case 0x75: {  // SETITEMS
                    size_t m = topmost_mark();
                    if (m == 0 || !is_dict(stack_[m - 1].value)) {
                        throw Failure{};
                    }
                    Slot& dict = stack_[m - 1];
                    // Takes key and value in pairs from just above the mark. Entries are appended
                    // without a search for the key, so a key set twice is kept twice, in stream
                    // order.
                    for (size_t i = m + 1; i + 1 < stack_.size(); i += 2) {
                        adopt(dict, stack_[i]);
                        adopt(dict, stack_[i + 1]);
                        dict.value.entries.emplace_back(std::move(stack_[i].value), std::move(stack_[i + 1].value));
                    }
                    stack_.resize(m);
                    break;
                }
                case 0x63: {  // GLOBAL
                    std::string module = read_line();
                    std::string name = read_line();
                    // Joined with a dot, "torch" and "FloatStorage" give the form that
                    // storage_classes and reduce() compare against.
                    push_global(module + "." + name);
                    break;
                }
                case 0x93: {  // STACK_GLOBAL
                    need(2);
                    Slot name = pop();
                    Slot module = pop();
                    if (name.value.kind != PickleValue::String || module.value.kind != PickleValue::String) {
                        throw Failure{};
                    }
                    push_global(module.value.text + "." + name.value.text);
                    break;
                }
                case 0x52:  // REDUCE
                    reduce(storage_sizes);
                    break;
                // The state on top is dropped and the object below stays as it is, so attributes
                // attached to a dictionary do not become entries.
                case 0x62:  // BUILD
                    need(2);
                    stack_.pop_back();
                    break;
                case 0x51:  // BINPERSID
                    persistent_id(storage_sizes);
                    break;
                case 0x71:  // BINPUT
                    memo_put((int32_t)read_uint(1));
                    break;
                case 0x72:  // LONG_BINPUT
                    // An index above INT32_MAX turns negative, and LONG_BINGET converts in the
                    // same way, so both still meet at the same key.
                    memo_put((int32_t)(uint32_t)read_uint(4));
                    break;
                case 0x94:  // MEMOIZE
                    // This opcode carries no index: the entry gets the number of entries already
                    // stored, so the first one is 0.
                    memo_put((int32_t)memo_.size());
                    break;
                case 0x68:  // BINGET
                    memo_get((int32_t)read_uint(1));
                    break;
                case 0x6A:  // LONG_BINGET
                    memo_get((int32_t)(uint32_t)read_uint(4));
                    break;
                // The frame length is read past and ignored, because the whole stream is already
                // in memory.
                case 0x95:  // FRAME
                    read_uint(8);
                    break;
                default: {
                    char buf[96];
                    snprintf(buf, sizeof(buf), "unsupported torch pickle opcode 0x%02X at offset %llu", op,
                             (unsigned long long)op_offset);
                    throw Failure{buf};
                }
            }
        }
    }

private:
    const uint8_t* data_;
    uint64_t size_;
    PickleLimits limits_;
    // Never exceeds size_: each advance follows a check of the range, so size_ - pos_ cannot wrap.
    uint64_t pos_ = 0;
    std::vector<Slot> stack_;
    std::unordered_map<int32_t, Slot> memo_;
    // Running totals over the whole parse. Popping a value gives nothing back, so they bound the
    // work done and not just what is alive.
    uint64_t created_nodes_ = 0;
    uint64_t created_text_ = 0;

    // ---- budget

    void charge(uint64_t nodes, uint64_t text) {
        created_nodes_ += nodes;
        created_text_ += text;
        if (created_nodes_ > limits_.max_values || created_text_ > limits_.max_text_bytes) {
            throw Failure{"torch pickle is too large (value limit exceeded)"};
        }
    }

    void check_depth(uint32_t depth) const {
        if (depth > limits_.max_depth) {
            throw Failure{"torch pickle is nested too deeply"};
        }
    }

    // A container slot absorbs a child: depth, values and bytes add up.
    void adopt(Slot& parent, const Slot& child) {
        parent.depth = std::max(parent.depth, child.depth + 1);
        check_depth(parent.depth);
        parent.nodes += child.nodes;
        parent.text += child.text;
    }

    // Charges for everything the slot contains, not just one value: fetching a list of 1000
    // integers from the memo ten times costs 10 * 1001 values. Without this a short stream could
    // multiply its data by repeated DUP or memo opcodes.
    Slot copy_slot(const Slot& s) {
        charge(s.nodes, s.text);
        return s;
    }

    // ---- reading

    uint64_t read_uint(int n) {
        if (!range_inside(pos_, (uint64_t)n, size_)) {
            throw Failure{};
        }
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--) {
            v = (v << 8) | data_[pos_ + (uint64_t)i];
        }
        pos_ += (uint64_t)n;
        return v;
    }

    std::string read_bytes(uint64_t n) {
        if (!range_inside(pos_, n, size_)) {
            throw Failure{};
        }
        // Both the range check and the charge come before the allocation, so a false length field
        // cannot request a huge string.
        charge(0, n);
        std::string s((const char*)data_ + pos_, (size_t)n);
        pos_ += n;
        return s;
    }

    // Returns the text up to the next newline and steps over the newline itself. The run fails
    // when none is left.
    std::string read_line() {
        const void* nl = memchr(data_ + pos_, '\n', (size_t)(size_ - pos_));
        if (nl == nullptr) {
            throw Failure{};
        }
        uint64_t len = (uint64_t)((const uint8_t*)nl - (data_ + pos_));
        charge(0, len);
        std::string s((const char*)data_ + pos_, (size_t)len);
        pos_ += len + 1;
        return s;
    }

    static int64_t parse_decimal(const std::string& line) {
        errno = 0;
        // Text that does not start with a number gives 0, and anything after the digits is
        // ignored.
        return (int64_t)strtoll(line.c_str(), nullptr, 10);  // saturates like strtoll
    }

    // ---- stack

    void need(size_t n) const {
        if (stack_.size() < n) {
            throw Failure{};
        }
    }

    Slot pop() {
        need(1);
        Slot s = std::move(stack_.back());
        stack_.pop_back();
        return s;
    }

    // Charges the value but not its text: the caller must already have charged those bytes, as
    // read_bytes() and read_line() do.
    void push_new(PickleValue v) {
        Slot s;
        s.text = v.text.size();
        charge(1, 0);
        s.value = std::move(v);
        stack_.push_back(std::move(s));
    }

    static PickleValue container(PickleValue::Kind kind) {
        PickleValue v;
        v.kind = kind;
        return v;
    }

    void push_string(std::string bytes) {
        PickleValue v;
        v.kind = PickleValue::String;
        v.text = std::move(bytes);
        push_new(std::move(v));
    }

    void push_global(std::string name) {
        // The joined name is a new string beside the pieces it was made from, so it is charged on
        // its own.
        charge(0, name.size());
        PickleValue v;
        v.kind = PickleValue::Global;
        v.text = std::move(name);
        push_new(std::move(v));
    }

    void push_int(int64_t i) {
        PickleValue v;
        v.kind = PickleValue::Int;
        v.int_value = i;
        push_new(std::move(v));
    }

    bool has_mark() const {
        for (size_t i = stack_.size(); i > 0; i--) {
            if (stack_[i - 1].value.kind == PickleValue::Mark) {
                return true;
            }
        }
        return false;
    }

    // Returns the index of the mark itself, so its values start one above and resize() to that
    // index removes the mark as well. Fails without a message when the stack has none.
    size_t topmost_mark() const {
        for (size_t i = stack_.size(); i > 0; i--) {
            if (stack_[i - 1].value.kind == PickleValue::Mark) {
                return i - 1;
            }
        }
        throw Failure{};
    }

    static bool is_dict(const PickleValue& v) {
        return v.kind == PickleValue::Dict || v.kind == PickleValue::OrderedDict;
    }

    // The values above the topmost Mark become one container.
    void collapse_to(PickleValue::Kind kind) {
        size_t m = topmost_mark();
        Slot s;
        s.value.kind = kind;
        charge(1, 0);
        for (size_t i = m + 1; i < stack_.size(); i++) {
            adopt(s, stack_[i]);
            s.value.items.push_back(std::move(stack_[i].value));
        }
        stack_.resize(m);
        stack_.push_back(std::move(s));
    }

    // Takes the top n values without a mark and keeps their order: with a below b on the stack,
    // TUPLE2 gives (a, b).
    void tuple_n(size_t n) {
        need(n);
        Slot s;
        s.value.kind = PickleValue::Tuple;
        charge(1, 0);
        const size_t first = stack_.size() - n;
        for (size_t i = first; i < stack_.size(); i++) {
            adopt(s, stack_[i]);
            s.value.items.push_back(std::move(stack_[i].value));
        }
        stack_.resize(first);
        stack_.push_back(std::move(s));
    }

    // ---- memo

    void memo_put(int32_t index) {
        need(1);
        Slot copy = copy_slot(stack_.back());
        memo_[index] = std::move(copy);
    }

    void memo_get(int32_t index) {
        auto it = memo_.find(index);
        if (it == memo_.end()) {
            throw Failure{};
        }
        Slot copy = copy_slot(it->second);
        stack_.push_back(std::move(copy));
    }

    // ---- calls and storages

    void reduce(std::unordered_map<std::string, uint64_t>&) {
        need(2);
        Slot args = pop();
        Slot callable = pop();
        const PickleValue& f = callable.value;
        const PickleValue& a = args.value;
        if (f.kind == PickleValue::Global && a.kind == PickleValue::Tuple) {
            if (f.text == "collections.OrderedDict") {
                // Only a call without arguments gives a dictionary, to be filled by later SETITEM
                // or SETITEMS opcodes. With arguments the result is a placeholder that collection
                // skips.
                push_new(container(a.items.empty() ? PickleValue::OrderedDict : PickleValue::None));
                return;
            }
            if (f.text == "torch._utils._rebuild_tensor_v2" || f.text == "torch._utils._rebuild_tensor") {
                // The arguments are storage, offset, size and stride; further ones are accepted
                // and ignored.
                if (a.items.size() >= 4 && a.items[0].kind == PickleValue::Storage &&
                    a.items[1].kind == PickleValue::Int && a.items[2].kind == PickleValue::Tuple &&
                    a.items[3].kind == PickleValue::Tuple) {
                    build_tensor(a.items[0].storage, a.items[1].int_value, a.items[2], a.items[3]);
                    return;
                }
            }
        }
        push_new(PickleValue());
    }

    // dst must have room for five values; the length is checked before the first write. Entries
    // past the tuple's length are left untouched.
    static void read_int_tuple(const PickleValue& tuple, int64_t* dst, int32_t& count) {
        if (tuple.items.size() > 5) {
            throw Failure{};
        }
        for (size_t i = 0; i < tuple.items.size(); i++) {
            if (tuple.items[i].kind != PickleValue::Int) {
                throw Failure{};
            }
            dst[i] = tuple.items[i].int_value;
        }
        count = (int32_t)tuple.items.size();
    }

    // Checks shape and strides against the storage and pushes a tensor value. A contiguous tensor
    // is left without view_strides; any other layout gets them, which is how later steps tell the
    // two apart.
    void build_tensor(const PickleStorageInfo& storage, int64_t offset, const PickleValue& size,
                      const PickleValue& stride) {
        PickleTensorInfo info;
        info.record.type = storage.type;
        info.record.is_f64 = storage.is_f64;
        info.record.is_i64 = storage.is_i64;
        info.record.storage_key = storage.key;
        uint64_t byte_offset = 0;
        // The pickle counts the offset in elements and the record in bytes: offset 10 in a
        // torch.DoubleStorage becomes 80.
        if (offset < 0 || !checked_mul((uint64_t)offset, storage.element_size, byte_offset)) {
            throw Failure{"invalid tensor storage offset in torch pickle"};
        }
        info.record.offset = byte_offset;
        read_int_tuple(size, info.record.ne, info.record.n_dims);
        read_int_tuple(stride, info.strides, info.n_strides);

        const Failure bad_shape{"invalid tensor shape or stride in torch pickle"};
        int64_t count = 1;
        bool has_zero = false;
        for (int i = 0; i < info.record.n_dims; i++) {
            const int64_t e = info.record.ne[i];
            if (e < 0) {
                throw bad_shape;
            }
            if (e == 0) {
                has_zero = true;
                // Skipping the zero avoids dividing by it below, while the other axes are still
                // checked for negative sizes and overflow.
                continue;
            }
            if (count > INT64_MAX / e) {
                throw bad_shape;
            }
            count *= e;
        }
        // A tensor with an empty axis has no elements, so its strides carry no meaning and are not
        // checked.
        if (!has_zero) {
            if (storage.element_size == 0 || (uint64_t)count > (uint64_t)INT64_MAX / storage.element_size ||
                info.n_strides != info.record.n_dims) {
                throw bad_shape;
            }
            // A stride on an axis of one element never moves: only the
            // others say whether the elements follow one another.
            bool dense = true;
            // Goes from the innermost axis outwards, with expected as the product of the sizes
            // passed so far. Shape (2, 3) with strides (3, 1) matches 1 and then 3 and is
            // contiguous; its transpose, shape (3, 2) with strides (1, 3), already differs at the
            // last axis. expected cannot overflow, since the full product was checked above.
            int64_t expected = 1;
            for (int i = info.record.n_dims - 1; i >= 0; i--) {
                if (info.strides[i] < 0) {
                    throw bad_shape;
                }
                if (info.record.ne[i] != 1) {
                    dense = dense && info.strides[i] == expected;
                    expected *= info.record.ne[i];
                }
            }
            if (!dense) {
                // Any other view is read by its strides, as far as its last
                // element lies inside the storage.
                const Failure outside{"tensor view at element " + std::to_string(offset) +
                                      " reaches beyond its storage of " + std::to_string(storage.nbytes) +
                                      " bytes in torch pickle"};
                for (int i = 0; i < info.record.n_dims; i++) {
                    info.record.view_strides.push_back(info.record.ne[i] == 1 ? 0 : info.strides[i]);
                }
                uint64_t span = 0, reach = 0;
                if (!torch_record_span(info.record, span) || !checked_add(byte_offset, span, reach) ||
                    reach > storage.nbytes) {
                    throw outside;
                }
                // The view is read whole and its elements copied out when
                // the file is opened; an expanded view can claim far more
                // than its storage holds.
                const uint64_t gathered = std::max((uint64_t)count * storage.element_size, reach);
                if (gathered > kMaxGatheredViewBytes) {
                    throw Failure{"tensor view of " + std::to_string(gathered) +
                                  " bytes is too large to gather in torch pickle"};
                }
            }
        }
        push_new(make_tensor_value(info));
    }

    // Turns a tuple of "storage", class, key, an unused fourth item and element count into a
    // Storage value. An integer key is converted to decimal text, so both kinds of key end up as
    // strings.
    void persistent_id(std::unordered_map<std::string, uint64_t>& storage_sizes) {
        Slot id = pop();
        const PickleValue& t = id.value;
        if (t.kind != PickleValue::Tuple || t.items.size() < 5 || t.items[0].kind != PickleValue::String ||
            t.items[0].text != "storage" || t.items[1].kind != PickleValue::Global ||
            t.items[4].kind != PickleValue::Int) {
            throw Failure{};
        }
        std::string key;
        if (t.items[2].kind == PickleValue::String) {
            key = t.items[2].text;
        } else if (t.items[2].kind == PickleValue::Int) {
            key = std::to_string(t.items[2].int_value);
        } else {
            throw Failure{};
        }
        if (key.empty()) {
            throw Failure{};
        }
        const StorageClass* cls = nullptr;
        for (const StorageClass& c : storage_classes) {
            if (t.items[1].text == c.name) {
                cls = &c;
            }
        }
        if (cls == nullptr) {
            throw Failure{};
        }
        const int64_t count = t.items[4].int_value;
        uint64_t nbytes = 0;
        if (count < 0 || !checked_mul((uint64_t)count, cls->element_size, nbytes)) {
            throw Failure{"invalid storage size in torch pickle"};
        }
        // Reported as soon as it is seen, 800 bytes for 100 elements of torch.LongStorage. A key
        // that occurs again overwrites the earlier size.
        storage_sizes[key] = nbytes;
        PickleValue v;
        v.kind = PickleValue::Storage;
        v.storage.key = key;
        v.storage.type = cls->type;
        v.storage.is_f64 = cls->f64;
        v.storage.is_i64 = cls->i64;
        v.storage.element_size = cls->element_size;
        v.storage.nbytes = nbytes;
        charge(0, key.size());
        push_new(std::move(v));
    }

    // Only the top value is looked at; anything left below it is ignored. A stream that yields no
    // named tensor counts as a failure, not as an empty result.
    void finish() {
        if (stack_.empty()) {
            throw Failure{"empty torch pickle stack"};
        }
        collect_into(stack_.back().value, records, "");
        if (records.empty()) {
            throw Failure{"torch pickle does not contain a supported state_dict"};
        }
    }
};

}  // namespace

bool parse_torch_state_dict_pickle(const uint8_t* data, uint64_t size, std::vector<TensorStorage>& out,
                                   std::unordered_map<std::string, uint64_t>& storage_sizes, std::string* error) {
    return parse_torch_state_dict_pickle(data, size, out, storage_sizes, error, PickleLimits());
}

// On success the records are appended to out, which keeps what it held before. A failed parse adds
// no records, but storage_sizes may already have gained entries. Some failures carry no message
// and leave *error as it was, so the return value has to decide.
bool parse_torch_state_dict_pickle(const uint8_t* data, uint64_t size, std::vector<TensorStorage>& out,
                                   std::unordered_map<std::string, uint64_t>& storage_sizes, std::string* error,
                                   const PickleLimits& limits) {
    if (data == nullptr) {
        size = 0;
    }
    try {
        Machine machine(data, size, limits);
        machine.run(storage_sizes);
        out.insert(out.end(), machine.records.begin(), machine.records.end());
        return true;
    } catch (const Failure& f) {
        if (!f.message.empty() && error != nullptr) {
            *error = f.message;
        }
        return false;
    } catch (const std::bad_alloc&) {
        if (error != nullptr) {
            *error = "out of memory while parsing torch pickle";
        }
        return false;
    } catch (const std::length_error&) {
        if (error != nullptr) {
            *error = "out of memory while parsing torch pickle";
        }
        return false;
    }
}

// ------------------------------------------------------------------ scanning

bool skip_pickle_object(const uint8_t* data, uint64_t size, uint64_t& length) {
    uint64_t pos = 0;
    // Makes no range check of its own; skip_counted checks before calling it.
    auto le = [&](uint64_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--) {
            v = (v << 8) | data[at + (uint64_t)i];
        }
        return v;
    };
    auto skip_line = [&]() {
        if (pos > size) {
            return false;
        }
        const void* nl = memchr(data + pos, '\n', (size_t)(size - pos));
        if (nl == nullptr) {
            return false;
        }
        pos = (uint64_t)((const uint8_t*)nl - data) + 1;
        return true;
    };
    // Passes over a length field of `n` bytes and the data it counts.
    auto skip_counted = [&](int n) {
        if (!range_inside(pos, (uint64_t)n, size)) {
            return false;
        }
        uint64_t len = le(pos, n);
        pos += (uint64_t)n;
        if (!range_inside(pos, len, size)) {
            return false;
        }
        pos += len;
        return true;
    };
    auto skip_fixed = [&](uint64_t n) {
        if (!range_inside(pos, n, size)) {
            return false;
        }
        pos += n;
        return true;
    };
    while (pos < size) {
        const uint8_t op = data[pos++];
        bool ok = true;
        switch (op) {
            // Opcodes that consist of the opcode byte alone.
            case 0x28: case 0x29: case 0x30: case 0x31: case 0x32: case 0x4E: case 0x51: case 0x52:
            case 0x5D: case 0x61: case 0x62: case 0x65: case 0x6C: case 0x6F: case 0x73: case 0x74:
            case 0x75: case 0x7D: case 0x81: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89:
            case 0x8F: case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x97: case 0x98:
                break;
            // From here on the groups are opcodes with a fixed operand of 1, 2, 4 or 8 bytes,
            // among them the small integers, the memo indexes and the frame length.
            case 0x4B: case 0x68: case 0x71: case 0x80: case 0x82:
                ok = skip_fixed(1);
                break;
            case 0x4D: case 0x83:
                ok = skip_fixed(2);
                break;
            case 0x4A: case 0x6A: case 0x72: case 0x84:
                ok = skip_fixed(4);
                break;
            case 0x47: case 0x95:
                ok = skip_fixed(8);
                break;
            // A length field of 1, 4 or 8 bytes followed by that many bytes of data. Long integers
            // belong here as well as strings.
            case 0x43: case 0x55: case 0x8A: case 0x8C:
                ok = skip_counted(1);
                break;
            case 0x42: case 0x54: case 0x58: case 0x8B:
                ok = skip_counted(4);
                break;
            case 0x8D: case 0x8E: case 0x96:
                ok = skip_counted(8);
                break;
            case 0x46: case 0x49: case 0x4C: case 0x50: case 0x53: case 0x56:
                ok = skip_line();
                break;
            // Module and name stand on two lines, and the second is looked for only if the first
            // was found.
            case 0x63: case 0x69:
                ok = skip_line() && skip_line();
                break;
            case 0x2E:
                length = pos;
                return true;
            default:
                // The operand length of an unknown opcode is unknown too, so there is no way to
                // find the next one.
                return false;
        }
        if (!ok) {
            return false;
        }
    }
    return false;
}

// Compares the raw layout: PROTO, a version byte that is not checked, LONG1 with length 10, the
// ten bytes, and STOP at index 14, hence the minimum of 15 bytes. Data after STOP is ignored.
bool pickle_object_is_torch_magic_number(const uint8_t* data, uint64_t size) {
    return size >= 15 && data[0] == 0x80 && data[2] == 0x8A && data[3] == 0x0A &&
           memcmp(data + 4, torch_magic_bytes, 10) == 0 && data[14] == 0x2E;
}

// Accepts only a pickle made of PROTO, one integer opcode and STOP: 80 02 4D E8 03 2E gives 1000.
// The four-byte form is taken as unsigned here, unlike in the machine, so FF FF FF FF gives
// 4294967295.
bool parse_pickle_uint32_object(const uint8_t* data, uint64_t size, uint32_t& value) {
    if (size < 3 || data[0] != 0x80) {
        return false;
    }
    uint64_t width;
    switch (data[2]) {
        case 0x4B:
            width = 1;
            break;
        case 0x4D:
            width = 2;
            break;
        case 0x4A:
            width = 4;
            break;
        default:
            return false;
    }
    // Two header bytes, the opcode, the operand and STOP must all be present before the operand is
    // read.
    if (size < 3 + width + 1) {
        return false;
    }
    uint32_t v = 0;
    for (int i = (int)width - 1; i >= 0; i--) {
        v = (v << 8) | data[3 + i];
    }
    value = v;
    // value is already written at this point, so it means something only when the result is true.
    return data[3 + width] == 0x2E;
}
