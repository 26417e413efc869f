/*
 * Checks the parser that turns a torch state_dict pickle into tensor records and storage sizes,
 * and the scanners that recognise or measure a single pickle object in a buffer. The parser tests
 * build byte streams with PB or from literal opcodes, send most of them through run(), and compare
 * the result flag, the exact message, the records and the byte size kept per storage key. Some
 * malformed inputs fail with a message and others with an empty one, and the tests pin down which
 * is which. The scanner tests also check what happens to the output argument when a scan fails.
 */
#include <gtest/gtest.h>

#include "model_io/pickle_io.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

struct RunResult {
    bool ok;
    std::string error;
    std::vector<TensorStorage> out;
    std::unordered_map<std::string, uint64_t> sizes;
};

// Parses with the default limits into fresh containers. The parser appends to out, so sharing one
// between runs would upset the record counts, and a fresh error string lets a test tell a silent
// failure from one with a message.
RunResult run(const Bytes& bytes) {
    RunResult r;
    r.ok = parse_torch_state_dict_pickle(bytes.data(), bytes.size(), r.out, r.sizes, &r.error);
    return r;
}

// The state dict of the example: one float tensor "w" of shape (2, 3).
Bytes single_tensor(const std::string& cls = "FloatStorage", uint8_t offset = 0, std::vector<uint8_t> size = {2, 3},
                    std::vector<uint8_t> stride = {3, 1}) {
    // The storage has key "0" and 6 elements, just enough for the default 2 x 3 shape. The offset
    // and strides count elements, not bytes. SETITEMS (0x75) then stores the pair above the mark
    // in the dict.
    return PB().ordered_dict().mark().str("w").tensor(cls, "0", 6, offset, size, stride).op(0x75).stop().b;
}

TEST(PickleMachine, StateDictExample) {
    RunResult r = run(single_tensor());
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.out.size(), 1u);
    const TensorStorage& ts = r.out[0];
    EXPECT_EQ(ts.name, "w");
    EXPECT_EQ(ts.type, GGML_TYPE_F32);
    // The torch shape (2, 3) comes out reversed, because ggml puts the fastest-varying axis first;
    // unused axes are 1.
    EXPECT_EQ(ts.ne[0], 3);
    EXPECT_EQ(ts.ne[1], 2);
    EXPECT_EQ(ts.ne[2], 1);
    EXPECT_EQ(ts.n_dims, 2);
    EXPECT_EQ(ts.storage_key, "0");
    EXPECT_EQ(ts.offset, 0u);
    EXPECT_EQ(ts.zip_entry_index, -1);
    // 6 elements of 4 bytes: the size covers the whole storage, not the part a tensor uses.
    EXPECT_EQ(r.sizes.at("0"), 24u);
}

TEST(PickleMachine, StorageClassesAndOffsets) {
    // offset goes in as elements and data_offset comes out as bytes, scaled by the width of the
    // stored type: HalfStorage 2 * 2 = 4, LongStorage 1 * 8 = 8. Doubles and longs are recorded as
    // F32 and I32 with a flag saying that the source is 64 bits wide, and their storage size keeps
    // the source width, 6 * 8 = 48.
    struct Case {
        const char* cls;
        uint8_t offset;
        ggml_type type;
        bool f64, i64;
        uint64_t data_offset, storage_bytes;
    };
    const Case cases[] = {
        {"FloatStorage", 0, GGML_TYPE_F32, false, false, 0, 24},
        {"HalfStorage", 2, GGML_TYPE_F16, false, false, 4, 12},
        {"BFloat16Storage", 1, GGML_TYPE_BF16, false, false, 2, 12},
        {"DoubleStorage", 0, GGML_TYPE_F32, true, false, 0, 48},
        {"IntStorage", 3, GGML_TYPE_I32, false, false, 12, 24},
        {"LongStorage", 1, GGML_TYPE_I32, false, true, 8, 48},
    };
    for (const Case& c : cases) {
        RunResult r = run(single_tensor(c.cls, c.offset));
        ASSERT_TRUE(r.ok) << c.cls << ": " << r.error;
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0].type, c.type) << c.cls;
        EXPECT_EQ(r.out[0].is_f64, c.f64) << c.cls;
        EXPECT_EQ(r.out[0].is_i64, c.i64) << c.cls;
        EXPECT_EQ(r.out[0].offset, c.data_offset) << c.cls;
        EXPECT_EQ(r.sizes.at("0"), c.storage_bytes) << c.cls;
    }
    // Unknown storage classes fail without a message.
    RunResult r = run(single_tensor("ByteStorage"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.empty());
}

// A dense tensor, or one whose only odd strides sit on axes of one element,
// is a plain record; any other view over the 6 floats of its storage keeps
// its strides (ggml order, 0 on an axis of one element) as long as its last
// element lies inside the storage.
TEST(PickleMachine, ShapeAndStrideRules) {
    // size and stride are in torch order, while view is the expected result in ggml order, so
    // strides {1, 2} are expected back as {2, 1}. An empty view means a plain record.
    struct Case {
        std::vector<uint8_t> size, stride;
        uint8_t offset;
        bool ok;
        std::string error;
        std::vector<int64_t> view;
    };
    const std::string bad = "invalid tensor shape or stride in torch pickle";
    // The message names the element where the view starts, which is its offset, and not the one
    // that falls outside.
    const auto beyond = [](int at) {
        return "tensor view at element " + std::to_string(at) + " reaches beyond its storage of 24 bytes in torch pickle";
    };
    // The last element is offset + the sum of (size - 1) * stride, and must be at most 5 here.
    // Size {2, 3} with strides {1, 2} gives 1 + 4 = 5 and fits; strides {1, 3} give 1 + 6 = 7 and
    // do not. The 200^4 case stays on element 0 because its strides are 0, so it is refused for
    // its gathered size of 200^4 * 4 bytes instead. With an axis of size 0 there is nothing to
    // read, and even missing strides are accepted.
    const Case cases[] = {
        {{2, 3}, {3, 1}, 0, true, "", {}},
        {{2, 3}, {1, 2}, 0, true, "", {2, 1}},      // last element 5
        {{3, 2}, {1, 3}, 0, true, "", {3, 1}},      // the transpose of a [2, 3] table
        {{2, 2}, {3, 1}, 1, true, "", {1, 3}},      // a column slice from element 1
        {{2, 3}, {1, 3}, 0, false, beyond(0), {}},  // last element 7
        {{2, 3}, {1, 2}, 1, false, beyond(1), {}},  // last element 6
        {{2, 2}, {3, 1}, 2, false, beyond(2), {}},  // last element 6
        {{1, 4}, {1, 1}, 0, true, "", {}},
        {{1, 4}, {4, 1}, 0, true, "", {}},
        {{1, 4}, {200, 1}, 2, true, "", {}},  // a stride on the axis of one element carries no data
        {{1, 3}, {200, 2}, 0, true, "", {2, 0}},
        {{3, 2}, {0, 1}, 4, true, "", {1, 0}},  // a row expanded: its stride 0 reads it again
        {{200, 200, 200, 200}, {0, 0, 0, 0}, 0, false, "tensor view of 6400000000 bytes is too large to gather in torch pickle", {}},
        {{0, 4}, {7, 7}, 0, true, "", {}},
        {{0, 4}, {}, 0, true, "", {}},
        {{2, 3}, {3}, 0, false, bad, {}},
        {{}, {}, 0, true, "", {}},
        {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, 0, false, "", {}},  // six items: no message
    };
    for (const Case& c : cases) {
        RunResult r = run(single_tensor("FloatStorage", c.offset, c.size, c.stride));
        EXPECT_EQ(r.ok, c.ok) << r.error;
        EXPECT_EQ(r.error, c.error);
        // A failed parse leaves no record to look at, so out[0] is read only after success.
        if (r.ok) {
            // The rank is the torch one, axes of one element included, and it is 0 for the scalar
            // case with an empty shape.
            EXPECT_EQ(r.out[0].n_dims, (int)c.size.size());
            EXPECT_EQ(r.out[0].offset, 4u * c.offset);
            EXPECT_EQ(r.out[0].view_strides, c.view);
        }
    }
}

TEST(PickleMachine, HeaderAndTerminationMessages) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::string error;
    };
    // The two header bytes and 19 pairs of NONE and POP make 2 + 38 = 40 bytes, and the pairs
    // leave the stack empty. The refused opcode thus lands at offset 40, which shows that the
    // message counts from the start of the pickle.
    Bytes filler = {0x80, 0x02};
    for (int i = 0; i < 19; i++) {
        filler.push_back(0x4E);
        filler.push_back(0x30);
    }
    filler.push_back(0x81);  // NEWOBJ at offset 40
    // A refused opcode is reported with its value and offset, so one right after the header is at
    // offset 2. Operands cut short, a memo entry that was never stored and a POP on an empty stack
    // expect an empty message. PROTO is accepted as the header but refused when it comes again.
    const std::vector<Case> cases = {
        {"protocol 1", {0x80, 0x01, 0x2E}, "unsupported torch pickle protocol"},
        {"protocol 6", {0x80, 0x06, 0x2E}, "unsupported torch pickle protocol"},
        {"no proto", {0x7D, 0x2E}, "unsupported torch pickle protocol"},
        {"one byte", {0x80}, "unsupported torch pickle protocol"},
        {"protocol 5 accepted", {0x80, 0x05, 0x2E}, "empty torch pickle stack"},
        {"no stop", {0x80, 0x02}, "unterminated torch state_dict pickle"},
        {"empty stack", {0x80, 0x02, 0x2E}, "empty torch pickle stack"},
        {"empty list", {0x80, 0x02, 0x5D, 0x2E}, "torch pickle does not contain a supported state_dict"},
        {"DICT opcode", {0x80, 0x02, 0x64}, "unsupported torch pickle opcode 0x64 at offset 2"},
        {"NEWOBJ at 40", filler, "unsupported torch pickle opcode 0x81 at offset 40"},
        {"PROTO again", {0x80, 0x02, 0x80, 0x02}, "unsupported torch pickle opcode 0x80 at offset 2"},
        {"INST", {0x80, 0x02, 0x69}, "unsupported torch pickle opcode 0x69 at offset 2"},
        {"LIST without mark", {0x80, 0x02, 0x6C}, "torch pickle list without mark"},
        {"TUPLE without mark", {0x80, 0x02, 0x74}, ""},
        {"POP on empty", {0x80, 0x02, 0x30}, ""},
        {"string past end", {0x80, 0x02, 0x58, 0x10, 0, 0, 0, 'a'}, ""},
        {"negative string length", {0x80, 0x02, 0x58, 0, 0, 0, 0x80}, ""},
        {"BINGET never stored", {0x80, 0x02, 0x68, 0x05}, ""},
        {"GLOBAL without second line", PB().op(0x63).raw({'a', '\n', 'b'}).b, ""},
        {"FRAME header cut", {0x80, 0x04, 0x95, 1, 0}, ""},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.bytes);
        EXPECT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.error, c.error) << c.label;
        // A failed parse must not leave records behind in out.
        EXPECT_TRUE(r.out.empty()) << c.label;
    }
}

TEST(PickleMachine, UnknownCallsNestingAndKeys) {
    // A value made by an unrecognised callable is None and yields no record.
    Bytes only_params = PB().ordered_dict().mark().str("p").global("torch._utils", "_rebuild_parameter")
                            .mark().i1(1).tuple().reduce().op(0x75).stop().b;
    RunResult r = run(only_params);
    // The stream itself is well formed; the parse fails at the end because the dictionary holds no
    // tensor.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "torch pickle does not contain a supported state_dict");

    // {"state_dict": {"w": tensor}} gives the bare inner name.
    Bytes nested = PB().op(0x7D).str("state_dict").op(0x7D).str("w")
                       .tensor("FloatStorage", "0", 6, 0, {2, 3}, {3, 1}).op(0x73).op(0x73).stop().b;
    r = run(nested);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0].name, "w");

    // A storage key written as an Int.
    Bytes int_key = PB().op(0x7D).str("w").global("torch._utils", "_rebuild_tensor_v2").mark()
                        .mark().str("storage").global("torch", "FloatStorage").i1(7).str("cpu").i1(2).tuple().op(0x51)
                        .i1(0).mark().i1(2).tuple().mark().i1(1).tuple().tuple().reduce().op(0x73).stop().b;
    r = run(int_key);
    ASSERT_TRUE(r.ok) << r.error;
    // The integer key 7 becomes the text "7" in both the record and the size map, so the two can
    // still be matched. The storage has 2 floats, hence 8 bytes.
    EXPECT_EQ(r.out[0].storage_key, "7");
    EXPECT_EQ(r.sizes.at("7"), 8u);

    // Records are appended after what out already holds.
    std::vector<TensorStorage> out(2);
    std::unordered_map<std::string, uint64_t> sizes;
    const Bytes one = single_tensor();
    ASSERT_TRUE(parse_torch_state_dict_pickle(one.data(), one.size(), out, sizes));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].name, "w");
}

TEST(PickleMachine, Long1Values) {
    // LONG1 as the element count of a storage: its value shows in the sizes.
    auto with_count = [](const Bytes& long1) {
        return PB().op(0x7D).str("w").global("torch._utils", "_rebuild_tensor_v2").mark()
            .mark().str("storage").global("torch", "FloatStorage").str("0").str("cpu").op(0x8A).raw(long1)
            .tuple().op(0x51).i1(0).mark().i1(1).tuple().mark().i1(1).tuple().tuple().reduce().op(0x73).stop().b;
    };
    // Five bytes for 2^31: the fourth is 0x80, and the zero after it keeps the sign bit clear, so
    // the value stays positive. Times 4 bytes this is 2^33, which also shows that the size is not
    // cut to 32 bits.
    RunResult r = run(with_count({5, 0, 0, 0, 0x80, 0}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sizes.at("0"), (1ull << 31) * 4);
    // A single 0xFF is -1 in two's complement, and a negative element count is refused.
    r = run(with_count({1, 0xFF}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid storage size in torch pickle");
    // A length of zero bytes encodes the value 0.
    r = run(with_count({0}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sizes.at("0"), 0u);
    // Nine bytes are refused for their width, even though the value they spell is just 1.
    r = run(with_count({9, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.empty());
}

TEST(PickleMachine, SetitemsMemoAndCopies) {
    // SETITEMS with three values above the mark: one entry, the third dropped.
    Bytes odd = PB().op(0x7D).mark().str("w").tensor("FloatStorage", "0", 6, 0, {6}, {1}).str("x").op(0x75).stop().b;
    RunResult r = run(odd);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out.size(), 1u);
    // An empty dict memoised, then filled, is fetched back empty.
    Bytes memo = PB().op(0x7D).op(0x71).op(0x00).mark().str("w").tensor("FloatStorage", "0", 6, 0, {6}, {1})
                     .op(0x75).op(0x68).op(0x00).stop().b;
    // BINPUT keeps a copy of the dict as it was at that moment, so the items set later are missing
    // from it. BINGET puts that empty copy on top, and STOP takes it as the result.
    r = run(memo);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "torch pickle does not contain a supported state_dict");
    // LONG_BINPUT and LONG_BINGET address the same entry as the 4-byte index.
    Bytes long_memo = PB().op(0x7D).mark().str("w").tensor("FloatStorage", "0", 6, 0, {6}, {1}).op(0x75)
                          .op(0x72).raw({1, 2, 3, 4}).op(0x30).op(0x6A).raw({1, 2, 3, 4}).stop().b;
    // The dict is memoised after it was filled and then popped, so the tensor can only come back
    // through the memo. The index bytes 1, 2, 3, 4 do not fit the one-byte form, so the long
    // opcodes are needed.
    r = run(long_memo);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out.size(), 1u);
}

TEST(PickleMachine, BombsFailWithAMessage) {
    // DUP + TUPLE2 doubles the value each step: 2^60 values from 120 bytes.
    PB dup_bomb;
    dup_bomb.op(0x4E);
    // DUP then TUPLE2 makes a pair of the value with itself, so n values become about 2n per
    // round. The limit has to stop this while values are being copied, long before the 60 rounds
    // are done.
    for (int i = 0; i < 60; i++) {
        dup_bomb.op(0x32).op(0x86);
    }
    RunResult r = run(dup_bomb.stop().b);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "torch pickle is too large (value limit exceeded)");

    // Memo fetches of a growing value.
    PB memo_bomb;
    memo_bomb.op(0x4E);
    // The same doubling through the memo: store the top value, fetch a copy, pair the two.
    for (int i = 0; i < 60; i++) {
        memo_bomb.op(0x71).op(0x00).op(0x68).op(0x00).op(0x86);
    }
    memo_bomb.stop();
    {
        PickleLimits small;
        // A lower limit keeps the test quick: 17 rounds already give 2^17 = 131072 leaves, more
        // than 100000.
        small.max_values = 100000;
        std::vector<TensorStorage> out;
        std::unordered_map<std::string, uint64_t> sizes;
        std::string error;
        EXPECT_FALSE(parse_torch_state_dict_pickle(memo_bomb.b.data(), memo_bomb.b.size(), out, sizes, &error, small));
        EXPECT_EQ(error, "torch pickle is too large (value limit exceeded)");
    }

    // Deep nesting: TUPLE1 a thousand times.
    PB deep;
    deep.op(0x4E);
    // About a thousand values in all, few enough that the depth limit is what stops it and not the
    // value limit.
    for (int i = 0; i < 1000; i++) {
        deep.op(0x85);
    }
    r = run(deep.stop().b);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "torch pickle is nested too deeply");

    // A big string copied many times exceeds the byte budget.
    PB text_bomb;
    // 0x8E takes an eight-byte little-endian length, written below with its low byte first,
    // followed by that many bytes.
    text_bomb.op(0x8E);
    const uint64_t n = 1 << 20;
    for (int i = 0; i < 8; i++) text_bomb.b.push_back((uint8_t)(n >> (8 * i)));
    text_bomb.b.resize(text_bomb.b.size() + n, 'x');
    // The original and 20 copies of 1 MiB come to 21 MiB, above the 8 MiB set below. There are
    // only 21 values, so the byte budget is what fails, though with the same message as the value
    // limit.
    for (int i = 0; i < 20; i++) {
        text_bomb.op(0x32);
    }
    text_bomb.stop();
    PickleLimits text_limit;
    text_limit.max_text_bytes = 8 << 20;
    {
        std::vector<TensorStorage> out;
        std::unordered_map<std::string, uint64_t> sizes;
        std::string error;
        EXPECT_FALSE(parse_torch_state_dict_pickle(text_bomb.b.data(), text_bomb.b.size(), out, sizes, &error,
                                                   text_limit));
        EXPECT_EQ(error, "torch pickle is too large (value limit exceeded)");
    }

    // Limits are parameters: a state dict fits in small limits, and fails
    // with a message when they are made smaller still.
    const Bytes one = single_tensor();
    std::vector<TensorStorage> out;
    std::unordered_map<std::string, uint64_t> sizes;
    std::string error;
    PickleLimits tight;
    // The same bytes parse under the default limits, so the failure comes from the limit alone;
    // one tensor with its key, shape and storage takes more than 10 values.
    tight.max_values = 10;
    EXPECT_FALSE(parse_torch_state_dict_pickle(one.data(), one.size(), out, sizes, &error, tight));
    EXPECT_EQ(error, "torch pickle is too large (value limit exceeded)");
    PickleLimits shallow;
    // One level is not enough, as the dict holds a tensor that is itself built from nested tuples.
    shallow.max_depth = 1;
    EXPECT_FALSE(parse_torch_state_dict_pickle(one.data(), one.size(), out, sizes, &error, shallow));
    EXPECT_EQ(error, "torch pickle is nested too deeply");
}

TEST(PickleMachine, CollectAndMakeTensorValue) {
    PickleTensorInfo info;
    // Filled in torch order, (2, 5); the collected record below has the axes reversed.
    info.record.ne[0] = 2;
    info.record.ne[1] = 5;
    info.record.n_dims = 2;
    info.record.storage_key = "k";
    PickleValue t = make_tensor_value(info);
    EXPECT_EQ(t.kind, PickleValue::Tensor);
    EXPECT_TRUE(t.items.empty());
    PickleValue key;
    key.kind = PickleValue::String;
    key.text = "name";
    PickleValue dict;
    dict.kind = PickleValue::OrderedDict;
    dict.entries.emplace_back(key, t);
    PickleValue other = key;
    // An entry whose value is not a tensor. It must be passed over without a record or an error,
    // so one record is expected from two entries.
    dict.entries.emplace_back(other, PickleValue());
    std::vector<TensorStorage> out;
    collect_tensors_from_pickle_value(dict, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "name");
    EXPECT_EQ(out[0].ne[0], 5);  // reversed into ggml order
    EXPECT_EQ(out[0].ne[1], 2);
    // A bare tensor has no key to take a name from, so nothing is added and the count stays at 1.
    collect_tensors_from_pickle_value(t, out);  // not a dictionary
    EXPECT_EQ(out.size(), 1u);
}

// ------------------------------------------------------------------ scanning

TEST(PickleScan, MagicNumber) {
    // A two-byte header, a LONG1 with its length byte and ten bytes of value, and STOP: 2 + 2 + 10
    // + 1 = 15 bytes, the length that skip_pickle_object() must report below.
    Bytes magic = {0x80, 0x02, 0x8A, 0x0A, 0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19, 0x2E};
    EXPECT_TRUE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));
    Bytes other_proto = magic;
    // The protocol byte may differ; the number is still recognised.
    other_proto[1] = 0x04;
    EXPECT_TRUE(pickle_object_is_torch_magic_number(other_proto.data(), other_proto.size()));
    Bytes with_binput = magic;
    // A BINPUT before the STOP leaves the value as it is, but the check wants the STOP right after
    // the number.
    with_binput.insert(with_binput.begin() + 14, {0x71, 0x00});
    EXPECT_FALSE(pickle_object_is_torch_magic_number(with_binput.data(), with_binput.size()));
    // One byte short, so the closing STOP is outside the buffer.
    EXPECT_FALSE(pickle_object_is_torch_magic_number(magic.data(), 14));
    uint64_t len = 0;
    ASSERT_TRUE(skip_pickle_object(magic.data(), magic.size(), len));
    EXPECT_EQ(len, 15u);
}

TEST(PickleScan, SmallIntegers) {
    // ok and written are separate because a failed parse may still have stored a value: with a
    // BINPUT in place of the STOP, the 5 is already written when the call returns false. Operands
    // are little-endian, so E9 03 is 0x03E9 = 1001, and a four-byte -1 comes back as its bit
    // pattern 0xFFFFFFFF.
    struct Case {
        Bytes bytes;
        bool ok;
        bool written;
        uint32_t value;
    };
    const Case cases[] = {
        {{0x80, 0x02, 0x4B, 0x05, 0x2E}, true, true, 5},
        {{0x80, 0x02, 0x4D, 0xE9, 0x03, 0x2E}, true, true, 1001},
        {{0x80, 0x02, 0x4A, 0xE9, 0x03, 0x00, 0x00, 0x2E}, true, true, 1001},
        {{0x80, 0x02, 0x4A, 0xFF, 0xFF, 0xFF, 0xFF, 0x2E}, true, true, 0xFFFFFFFFu},
        {{0x80, 0x02, 0x4B, 0x05, 0x71, 0x00, 0x2E}, false, true, 5},
        {{0x80, 0x02, 0x4D, 0xE9, 0x03}, false, false, 0},
        {{0x80, 0x02, 0x4E, 0x2E}, false, false, 0},
        {{0x81, 0x02, 0x4B, 0x05, 0x2E}, false, false, 0},
    };
    for (const Case& c : cases) {
        // A marker that none of the cases encodes, so an untouched output can be told from a
        // written one.
        uint32_t v = 777;
        EXPECT_EQ(parse_pickle_uint32_object(c.bytes.data(), c.bytes.size(), v), c.ok);
        EXPECT_EQ(v, c.written ? c.value : 777u);
    }
    uint64_t len = 0;
    Bytes five = {0x80, 0x02, 0x4B, 0x05, 0x2E};
    ASSERT_TRUE(skip_pickle_object(five.data(), five.size(), len));
    EXPECT_EQ(len, 5u);
}

TEST(PickleScan, SkipShapesAndBounds) {
    struct Case {
        const char* label;
        Bytes bytes;
        bool ok;
        uint64_t length;
    };
    // The length counts from the first byte through the STOP. A 0x2E inside a payload must not end
    // the scan: in the first case the opcode, its length byte and three payload bytes come before
    // the real STOP, giving 6. GLOBAL takes two lines and INT one, so "lines" is 5 + 3 + 1 = 9.
    // For FRAME only the nine header bytes are stepped over and its content is scanned as usual, 9
    // + 1 + 1 = 11.
    const std::vector<Case> cases = {
        {"short bytes hide a STOP", {0x43, 0x03, 0x2E, 0x2E, 0x2E, 0x2E}, true, 6},
        {"DICT refused", {0x80, 0x02, 0x64, 0x2E}, false, 0},
        {"GET refused", {0x67, '1', '\n', 0x2E}, false, 0},
        {"PUT refused", {0x70, '1', '\n', 0x2E}, false, 0},
        {"no STOP", {0x80, 0x02, 0x4E}, false, 0},
        {"lines", {0x63, 'a', '\n', 'b', '\n', 0x49, '1', '\n', 0x2E}, true, 9},
        {"line without newline", {0x49, '1', '2'}, false, 0},
        {"uint32 length past end", {0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0x2E}, false, 0},
        {"uint64 length past end", {0x8E, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x2E}, false, 0},
        {"length field cut", {0x8D, 0x01, 0x00}, false, 0},
        {"LONG4", {0x8B, 0x02, 0, 0, 0, 0x2E, 0x2E, 0x2E}, true, 8},
        {"FRAME then content", {0x95, 1, 0, 0, 0, 0, 0, 0, 0, 0x4E, 0x2E}, true, 11},
        {"empty", {}, false, 0},
    };
    for (const Case& c : cases) {
        // Stays 99 on failure, since the length is stored only when a STOP was reached.
        uint64_t len = 99;
        EXPECT_EQ(skip_pickle_object(c.bytes.data(), c.bytes.size(), len), c.ok) << c.label;
        EXPECT_EQ(len, c.ok ? c.length : 99u) << c.label;
    }
    // Two pickles back to back.
    Bytes two = {0x80, 0x02, 0x4B, 0x01, 0x2E, 0x80, 0x02, 0x4D, 0x02, 0x00, 0x2E};
    uint64_t first = 0, second = 0;
    // The first scan must stop at its own STOP and ignore the bytes after it, because its length
    // is where the next pickle starts: 5 bytes, then 6, together the 11 in the buffer.
    ASSERT_TRUE(skip_pickle_object(two.data(), two.size(), first));
    EXPECT_EQ(first, 5u);
    ASSERT_TRUE(skip_pickle_object(two.data() + first, two.size() - first, second));
    EXPECT_EQ(second, 6u);
}

}  // namespace
