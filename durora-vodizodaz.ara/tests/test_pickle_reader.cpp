// The restricted pickle reader: state dictionaries written by Python's
// pickler at protocols 2 to 5 (torch_checkpoint_ref.py, stand-in torch
// globals) against the records its manifest lists; hand-assembled streams
// for the layout, integer and failure cases; value semantics under sharing
// (a memo or DUP copy is a snapshot); and hostile streams, each refused with
// its message inside an address-space limit; plus the whole-pickle scanners.
#include "model_io/pickle_reader.h"

#include "checkpoint_fixtures.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace test_pickle_reader {

using checkpoint_fixtures::manifest;
using checkpoint_fixtures::read_file;

// Text other than the three names tested falls through to F32, so a misspelled type in the
// manifest shows up as an expected F32 rather than as an error of its own.
dade_type type_of(const std::string & t) {
    return t == "f16" ? DADE_TYPE_F16 : t == "bf16" ? DADE_TYPE_BF16 : t == "i32" ? DADE_TYPE_I32 : DADE_TYPE_F32;
}

// Checks records against the manifest's tensors (offsets inside storages).
void expect_records(const std::vector<TensorStorage> & got, const nlohmann::json & want) {
    // A fatal assertion, because the loop below indexes want by got's positions; a count mismatch
    // leaves the helper before an entry that does not exist is read.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const nlohmann::json & w = want[i];
        SCOPED_TRACE(w["name"].get<std::string>());
        EXPECT_EQ(got[i].name, w["name"].get<std::string>());
        EXPECT_EQ(got[i].type, type_of(w["type"].get<std::string>()));
        EXPECT_EQ(got[i].is_f64, w["is_f64"].get<bool>());
        EXPECT_EQ(got[i].is_i64, w["is_i64"].get<bool>());
        // The manifest has no field for the two 8-bit float flags, so both must be false on every
        // record.
        EXPECT_FALSE(got[i].is_f8_e4m3 || got[i].is_f8_e5m2);
        EXPECT_EQ(got[i].n_dims, w["n_dims"].get<int>());
        // All five extents are compared, not just the first n_dims, so the unused ones must hold
        // what the manifest lists as well.
        for (int d = 0; d < 5; ++d) {
            EXPECT_EQ(got[i].ne[d], w["ne"][d].get<int64_t>()) << "dim " << d;
        }
        EXPECT_EQ(got[i].offset, w["offset"].get<uint64_t>());
        // The parser sees pickle bytes alone, so these two fields must come back with no
        // conversion target chosen and no archive entry assigned.
        EXPECT_EQ(got[i].target_type, DADE_TYPE_COUNT);
        EXPECT_EQ(got[i].index_in_zip, -1);
    }
}

TEST(PickleReader, PythonStateDictsAtEveryProtocol) {
    const nlohmann::json & pickles = manifest()["pickles"];
    // The exact count keeps the loop from passing on a manifest that has lost some of its entries.
    ASSERT_EQ(pickles.size(), 8u);
    for (const nlohmann::json & p : pickles) {
        SCOPED_TRACE(p["path"].get<std::string>());
        const std::vector<uint8_t> bytes = read_file(p["path"].get<std::string>());
        std::vector<TensorStorage>                out(1);  // appended to, never cleared
        std::unordered_map<std::string, uint64_t> sizes;
        std::string                               error;
        ASSERT_TRUE(parse_torch_state_dict_pickle(bytes.data(), bytes.size(), out, sizes, &error)) << error;
        EXPECT_EQ(error, "");
        // Drops the default record placed in out beforehand. Had the parser cleared the vector,
        // the first real tensor would be dropped here instead and the comparison with the manifest
        // would fail.
        std::vector<TensorStorage> tensors(out.begin() + 1, out.end());
        expect_records(tensors, p["tensors"]);
        for (size_t i = 0; i < tensors.size(); ++i) {
            EXPECT_EQ(tensors[i].storage_key, p["tensors"][i]["storage_key"].get<std::string>());
        }
        // Comparing the whole map catches a surplus storage key as well as a missing one or a
        // wrong byte count.
        std::unordered_map<std::string, uint64_t> want;
        for (auto it = p["storage_nbytes"].begin(); it != p["storage_nbytes"].end(); ++it) {
            want[it.key()] = it.value().get<uint64_t>();
        }
        EXPECT_EQ(sizes, want);
    }
}

// A small pickle assembler for the cases Python's pickler does not write.
struct P {
    std::vector<uint8_t> b;
    // The two header bytes take offsets 0 and 1, so the first opcode appended sits at offset 2.
    // The offsets in the expected error messages count from there.
    explicit P(int protocol = 2) : b{ 0x80, (uint8_t) protocol } {}
    // Appends one byte of either sort, opcode or operand, and nothing checks the result, which is
    // what lets the failure cases build truncated and malformed streams.
    P & op(uint8_t o) {
        b.push_back(o);
        return *this;
    }
    P & raw(const std::string & s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // SHORT_BINUNICODE has a single length byte, so s must stay within 255 bytes. The opcode
    // belongs to protocol 4 but is written under the default protocol 2 header too; the tests
    // depend on the reader not tying opcodes to the declared protocol.
    P & str(const std::string & s) {
        op(0x8c).op((uint8_t) s.size());
        return raw(s);
    }
    // GLOBAL carries module and name as two lines, each ended by a newline; the reader needs both
    // newlines to find where the operand stops.
    P & global(const std::string & module, const std::string & name) { return op('c').raw(module + "\n" + name + "\n"); }
    P & i32(int32_t v) {
        op('J');
        // BININT is little-endian two's complement. The cast to unsigned comes before the shift so
        // that negative values split into their bit pattern: -1 gives ff ff ff ff, 300 gives 2c 01
        // 00 00.
        for (int k = 0; k < 4; ++k) {
            op((uint8_t) ((uint32_t) v >> (8 * k)));
        }
        return *this;
    }
    // LONG1 is a length byte followed by little-endian two's complement bytes. The caller supplies
    // the raw bytes, so it can write lengths and sign bytes that a pickler would not choose for
    // the same number.
    P & long1(const std::vector<uint8_t> & bytes) {
        op(0x8a).op((uint8_t) bytes.size());
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // MARK, the items, then TUPLE, which collects everything above the mark. An empty v gives the
    // empty tuple used for the sizes and strides of a scalar.
    P & ints(const std::vector<int32_t> & v) {
        op('(');
        for (int32_t x : v) {
            i32(x);
        }
        return op('t');
    }
    // persistent id of a storage; `key` empty means the Int key 7
    P & storage(const std::string & cls, const std::string & key, int32_t count) {
        // The tuple order is fixed by torch's persistent ids: the word "storage", class, key,
        // location, element count. BINPERSID then pops the tuple and pushes the storage. The count
        // is in elements, not bytes.
        op('(').str("storage").global("torch", cls);
        if (key.empty()) {
            i32(7);
        } else {
            str(key);
        }
        return str("cpu").i32(count).op('t').op('Q');
    }
    // a rebuild call; `sizes` written by the caller's lambda when custom
    P & tensor(const std::string & cls, const std::string & key, int32_t count, int32_t offset,
               const std::vector<int32_t> & sizes, const std::vector<int32_t> & strides) {
        // REDUCE takes the callable from below its argument tuple, so the global has to be pushed
        // before the mark.
        global("torch._utils", "_rebuild_tensor_v2").op('(');
        // The offset counts elements, as the strides do; the reader turns it into bytes by the
        // width of the storage class.
        storage(cls, key, count).i32(offset).ints(sizes).ints(strides);
        // NEWFALSE fills the requires_grad argument. The hooks argument that Python writes after
        // it is left out, so the reader must accept a tuple of five.
        return op(0x89).op('t').op('R');
    }
    P & stop() { return op('.'); }
};

struct Parsed {
    bool                                      ok;
    std::string                               error;
    std::vector<TensorStorage>                out;
    std::unordered_map<std::string, uint64_t> sizes;
};

// error_before seeds the message. A refusal that writes no text leaves the seed in place, so
// passing "kept" tells a silent refusal from one that set or cleared the message.
Parsed parse(const std::vector<uint8_t> & bytes, const std::string & error_before = "") {
    Parsed r;
    r.error = error_before;
    r.ok    = parse_torch_state_dict_pickle(bytes.data(), bytes.size(), r.out, r.sizes, &r.error);
    return r;
}

// {"w": tensor}
std::vector<uint8_t> one_tensor(const std::string & cls, int32_t count, int32_t offset, const std::vector<int32_t> & sizes,
                                const std::vector<int32_t> & strides) {
    // The dictionary and the key are on the stack before the tensor is built, so the closing
    // SETITEM finds dictionary, key and value in that order.
    return P().op('}').str("w").tensor(cls, "k", count, offset, sizes, strides).op('s').stop().b;
}

TEST(PickleReader, TensorLayouts) {
    {
        Parsed r = parse(one_tensor("HalfStorage", 12, 0, { 3, 4 }, { 4, 1 }));
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.out.size(), 1u);
        const TensorStorage & t = r.out[0];
        EXPECT_EQ(t.name, "w");
        EXPECT_EQ(t.type, DADE_TYPE_F16);
        EXPECT_EQ(t.n_dims, 2);
        // ne is torch's shape reversed and padded with ones to five entries, so 3 rows of 4 become
        // { 4, 3, 1, 1, 1 }.
        EXPECT_EQ(std::vector<int64_t>(t.ne, t.ne + 5), (std::vector<int64_t>{ 4, 3, 1, 1, 1 }));
        EXPECT_EQ(t.offset, 0u);
        EXPECT_EQ(t.storage_key, "k");
        // 12 elements of 2 bytes: the size recorded is that of the whole storage, not of the
        // tensor's part in it.
        EXPECT_EQ(r.sizes.at("k"), 24u);
    }
    {
        Parsed r = parse(one_tensor("DoubleStorage", 10, 5, { 5 }, { 1 }));
        ASSERT_TRUE(r.ok) << r.error;
        // Element offset 5 times 8 bytes is 40. The record's type is F32, but offsets and sizes
        // follow the stored 8-byte width, which is_f64 announces; the storage is likewise 10 * 8 =
        // 80 bytes.
        EXPECT_EQ(r.out[0].offset, 40u);
        EXPECT_EQ(r.out[0].type, DADE_TYPE_F32);
        EXPECT_TRUE(r.out[0].is_f64);
        EXPECT_EQ(r.sizes.at("k"), 80u);
    }
    struct Case {
        const char *         name;
        std::vector<int32_t> sizes, strides;
        bool                 ok;
    };
    // Strides must be those of a packed row-major tensor, each the product of the sizes to its
    // right: { 3, 4 } needs { 4, 1 }, and { 1, 2, 1, 3, 2 } needs { 12, 6, 6, 2, 1 }. A tensor
    // without elements skips the check, even when the number of strides differs from the number of
    // sizes.
    const std::vector<Case> cases = {
        { "transposed", { 3, 4 }, { 1, 3 }, false },
        { "sliced rows", { 3, 4 }, { 8, 1 }, false },
        { "strides missing", { 3, 4 }, { 4 }, false },
        { "negative size", { -1, 4 }, { 4, 1 }, false },
        { "zero-sized, any strides", { 3, 0, 4 }, { 7, 9 }, true },
        { "scalar", {}, {}, true },
        { "five dims", { 1, 2, 1, 3, 2 }, { 12, 6, 6, 2, 1 }, true },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The storage has 12 elements, exactly what { 3, 4 } and the five-dimensional case use, so
        // the rejected layouts fail on shape or stride and not on a bad storage size.
        Parsed r = parse(one_tensor("FloatStorage", 12, 0, c.sizes, c.strides));
        EXPECT_EQ(r.ok, c.ok) << r.error;
        EXPECT_EQ(r.error, c.ok ? "" : "invalid tensor shape or stride in torch pickle");
    }
    // more than five sizes is refused without a message
    Parsed six = parse(one_tensor("FloatStorage", 1, 0, { 1, 1, 1, 1, 1, 1 }, { 1, 1, 1, 1, 1, 1 }), "kept");
    EXPECT_FALSE(six.ok);
    EXPECT_EQ(six.error, "kept");
}

TEST(PickleReader, KeysDictionariesAndIntegers) {
    // OrderedDict through REDUCE, with BUILD state, gives what a dict gives
    const std::vector<uint8_t> od = P()
                                        .global("collections", "OrderedDict")
                                        .op(')')
                                        .op('R')
                                        .op('(')
                                        .str("a")
                                        .tensor("FloatStorage", "0", 4, 0, { 2, 2 }, { 2, 1 })
                                        .str("b")
                                        .tensor("IntStorage", "1", 3, 1, { 2 }, { 1 })
                                        .op('u')
                                        .op('}')
                                        .op('b')
                                        .stop()
                                        .b;
    // BUILD must take the empty state dictionary off the stack and leave the OrderedDict on top,
    // since STOP returns the top value.
    Parsed r = parse(od);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0].name, "a");
    EXPECT_EQ(r.out[1].name, "b");
    EXPECT_EQ(r.out[1].type, DADE_TYPE_I32);
    // One 4-byte element into the storage.
    EXPECT_EQ(r.out[1].offset, 4u);

    // an Int storage key becomes its decimal text
    Parsed ik = parse(P().op('}').str("w").tensor("LongStorage", "", 2, 0, { 2 }, { 1 }).op('s').stop().b);
    ASSERT_TRUE(ik.ok) << ik.error;
    EXPECT_EQ(ik.out[0].storage_key, "7");
    EXPECT_TRUE(ik.out[0].is_i64);
    // Two elements of 8 bytes, although the record's type is I32; the width comes from the storage
    // class.
    EXPECT_EQ(ik.sizes.at("7"), 16u);

    // nested dictionaries give their inner keys, in walk order; a tensor
    // behind an unknown callable is opaque
    const std::vector<uint8_t> nested = P()
                                            .op('}')
                                            .op('(')
                                            .str("state_dict")
                                            .op('}')
                                            .str("inner")
                                            .tensor("FloatStorage", "0", 1, 0, {}, {})
                                            .op('s')
                                            .str("wrapped")
                                            .global("torch._utils", "_opaque")
                                            .tensor("FloatStorage", "1", 1, 0, {}, {})
                                            .op(0x85)
                                            .op('R')
                                            .str("after")
                                            .tensor("FloatStorage", "2", 1, 0, {}, {})
                                            .op('u')
                                            .stop()
                                            .b;
    // The outer key "state_dict" is not prefixed to "inner". The "wrapped" entry yields no record,
    // yet it does not fail the parse or stop the walk, as "after" shows.
    Parsed n = parse(nested);
    ASSERT_TRUE(n.ok) << n.error;
    ASSERT_EQ(n.out.size(), 2u);
    EXPECT_EQ(n.out[0].name, "inner");
    EXPECT_EQ(n.out[1].name, "after");

    // integers as sizes show how each opcode reads: LONG1 ff is -1, ff 00
    // is 255, INT "01" is a Bool (not a size), "+12" is 12
    auto sized = [](const std::function<void(P &)> & size_op) {
        P p;
        // A storage of 300 elements is large enough for every accepted size below, so a refusal
        // comes from the size value itself.
        p.op('}').str("w").global("torch._utils", "_rebuild_tensor_v2").op('(').storage("FloatStorage", "k", 300).i32(0);
        p.op('(');
        // Runs between MARK and TUPLE, so whatever the lambda pushes becomes the single entry of
        // the sizes tuple. The matching strides tuple is always { 1 }.
        size_op(p);
        p.op('t').op('(').i32(1).op('t').op('t').op('R').op('s').stop();
        return p.b;
    };
    // The top bit of the last byte is the sign, so ff alone reads as -1. It is still an integer,
    // hence the shape message rather than a silent refusal.
    Parsed m1 = parse(sized([](P & p) { p.long1({ 0xff }); }));
    EXPECT_FALSE(m1.ok);
    EXPECT_EQ(m1.error, "invalid tensor shape or stride in torch pickle");
    // The extra zero byte clears the sign, which is how a pickler writes 255.
    Parsed p255 = parse(sized([](P & p) { p.long1({ 0xff, 0x00 }); }));
    ASSERT_TRUE(p255.ok) << p255.error;
    EXPECT_EQ(p255.out[0].ne[0], 255);
    // LONG1 of length zero is the number 0, and a size of 0 makes a valid empty tensor.
    Parsed zero = parse(sized([](P & p) { p.long1({}); }));
    ASSERT_TRUE(zero.ok) << zero.error;
    EXPECT_EQ(zero.out[0].ne[0], 0);
    // The type is wrong here, not the range, and that is refused without a message.
    Parsed boolean = parse(sized([](P & p) { p.op('I').raw("01\n"); }), "kept");
    EXPECT_FALSE(boolean.ok);
    EXPECT_EQ(boolean.error, "kept");
    Parsed text = parse(sized([](P & p) { p.op('I').raw(" +12\n"); }));
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.out[0].ne[0], 12);
    // The trailing L is part of the text form of LONG and must not spoil the number.
    Parsed lng = parse(sized([](P & p) { p.op('L').raw("40L\n"); }));
    ASSERT_TRUE(lng.ok) << lng.error;
    EXPECT_EQ(lng.out[0].ne[0], 40);
    // BININT2 is little-endian and unsigned: 0x2c + 0x01 * 256 = 300, which uses the storage in
    // full.
    Parsed b2 = parse(sized([](P & p) { p.op('M').op(0x2c).op(0x01); }));
    ASSERT_TRUE(b2.ok) << b2.error;
    EXPECT_EQ(b2.out[0].ne[0], 300);
}

// The memo and DUP hand out snapshots: changing the value on the stack does
// not change the copy, and the copy is what a later GET returns.
TEST(PickleReader, CopiesAreSnapshots) {
    // {} PUT 0, set "w", POP, GET 0 -> the empty dictionary
    Parsed memo = parse(P().op('}').op('q').op(0).str("w").tensor("FloatStorage", "0", 1, 0, {}, {}).op('s').op('0')
                            .op('h').op(0).stop().b);
    // SETITEM changed the value on the stack, not the one BINPUT stored. Python's own unpickler
    // shares a single object here and would return the dictionary with "w" in it.
    EXPECT_FALSE(memo.ok);
    EXPECT_EQ(memo.error, "torch pickle does not contain a supported state_dict");
    // without the POP/GET the same stream has its tensor
    Parsed kept = parse(P().op('}').op('q').op(0).str("w").tensor("FloatStorage", "0", 1, 0, {}, {}).op('s').stop().b);
    // This is the control: the tensor is acceptable, so the failure above comes from the memo copy
    // alone.
    EXPECT_TRUE(kept.ok) << kept.error;
    // {} DUP, set "w" on the copy, POP -> the original is still empty
    Parsed dup = parse(P().op('}').op('2').str("w").tensor("FloatStorage", "0", 1, 0, {}, {}).op('s').op('0').stop().b);
    EXPECT_FALSE(dup.ok);
    EXPECT_EQ(dup.error, "torch pickle does not contain a supported state_dict");
    // a dictionary held twice keeps both pairs apart after each changes
    Parsed two = parse(P().op('}').op('2').str("a").tensor("FloatStorage", "0", 1, 0, {}, {}).op('s').op(0x94).op('0')
                           .str("b").tensor("FloatStorage", "1", 1, 0, {}, {}).op('s').stop().b);
    // "a" goes into the DUP copy, which MEMOIZE stores and POP removes; "b" then goes into the
    // original left below. One shared dictionary would have given two records.
    ASSERT_TRUE(two.ok) << two.error;
    ASSERT_EQ(two.out.size(), 1u);
    EXPECT_EQ(two.out[0].name, "b");
}

TEST(PickleReader, Messages) {
    struct Case {
        const char *         name;
        std::vector<uint8_t> bytes;
        std::string          error;  // "kept": a silent refusal
    };
    // PROTO fills offsets 0 and 1, so a MARK before the bad opcode moves it to offset 3, as in the
    // DICT row. The rows expecting "kept" are the refusals without text: truncated operands,
    // operands of the wrong kind, missing memo keys and unknown storage classes.
    const std::vector<Case> cases = {
        { "no dictionary", P().op('}').stop().b, "torch pickle does not contain a supported state_dict" },
        { "protocol 6", P(6).op('}').stop().b, "unsupported torch pickle protocol" },
        { "protocol 1", P(1).op('}').stop().b, "unsupported torch pickle protocol" },
        { "no PROTO", { '}', '.' }, "unsupported torch pickle protocol" },
        { "one byte", { 0x80 }, "unsupported torch pickle protocol" },
        { "header only", { 0x80, 0x02 }, "unterminated torch state_dict pickle" },
        { "no STOP", P().op('}').b, "unterminated torch state_dict pickle" },
        { "second PROTO", P().op(0x80).op(2).stop().b, "unsupported torch pickle opcode 0x80 at offset 2" },
        { "protocol-0 DICT", P().op('(').op('d').stop().b, "unsupported torch pickle opcode 0x64 at offset 3" },
        { "LONG4", P().op(0x8b).b, "unsupported torch pickle opcode 0x8B at offset 2" },
        { "LIST without mark", P().op('N').op('l').stop().b, "torch pickle list without mark" },
        { "STOP on empty stack", P().stop().b, "empty torch pickle stack" },
        { "only opaque tensors",
          P().op('}').str("w").global("torch._utils", "_wrap").op(')').op('R').op('s').stop().b,
          "torch pickle does not contain a supported state_dict" },
        { "negative storage size", P().storage("FloatStorage", "k", -1).stop().b, "invalid storage size in torch pickle" },
        { "negative offset", one_tensor("FloatStorage", 4, -1, { 1 }, { 1 }), "invalid tensor storage offset in torch pickle" },
        { "TUPLE without mark", P().op('N').op('t').stop().b, "kept" },
        { "cut BININT", P().op('J').op(1).b, "kept" },
        { "cut SHORT_BINUNICODE", P().op(0x8c).op(5).raw("ab").b, "kept" },
        { "GLOBAL without newline", P().op('c').raw("torch").b, "kept" },
        { "GET of a missing key", P().op('h').op(3).stop().b, "kept" },
        { "APPEND to a dict", P().op('}').op('N').op('a').stop().b, "kept" },
        { "SETITEM on a list", P().op(']').op('N').op('N').op('s').stop().b, "kept" },
        { "LONG1 of nine bytes", P().long1({ 1, 2, 3, 4, 5, 6, 7, 8, 9 }).stop().b, "kept" },
        { "unknown storage class", P().storage("ComplexStorage", "k", 1).stop().b, "kept" },
        { "persistent id not a storage", P().str("x").op('Q').stop().b, "kept" },
        { "STACK_GLOBAL of an Int", P().str("torch").i32(1).op(0x93).stop().b, "kept" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The seed goes in on every row, so rows with a message also prove that the parser
        // replaces older text.
        Parsed r = parse(c.bytes, "kept");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        // These failures must not leave partial records behind.
        EXPECT_TRUE(r.out.empty());
    }
    // without an error text the parse still fails cleanly
    std::vector<TensorStorage>                out;
    std::unordered_map<std::string, uint64_t> sizes;
    // Protocol 9 takes a path that has a message to report, so this covers a null error pointer at
    // a point where text would be written.
    const std::vector<uint8_t>                bad = P(9).b;
    EXPECT_FALSE(parse_torch_state_dict_pickle(bad.data(), bad.size(), out, sizes, nullptr));
}

// Each hostile stream of the fixture set fails with its message; all of
// them together run in a child limited to 1 GiB of address space more than
// it starts with, so exponential copies or unbounded stacks would end it.
TEST(PickleReader, HostileStreamsFailFastInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers reserve far more address space for shadow memory than the limit leaves, so the
    // run would fail whatever the parser did.
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
    const nlohmann::json & hostile = manifest()["hostile"];
    // A floor rather than an exact count: streams can be added to the fixture set without touching
    // this test, while a nearly empty list still fails.
    ASSERT_GE(hostile.size(), 10u);
    std::vector<std::vector<uint8_t>> streams;
    for (const nlohmann::json & h : hostile) {
        // Files are read before the fork, so a missing fixture is reported by the parent and the
        // buffers count toward the child's starting size, not its allowance.
        streams.push_back(read_file(h["path"].get<std::string>()));
        ASSERT_EQ(streams.back().size(), h["size"].get<size_t>());
    }
    // Empties the stdio buffers first; otherwise the child would inherit pending output and print
    // it a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Applied after the fork, so the limit binds the child and the other tests in this process
        // keep theirs.
        test_util::cap_address_space(size_t(1) << 30);
        int bad = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            std::vector<TensorStorage>                out;
            std::unordered_map<std::string, uint64_t> sizes;
            std::string                               error;
            const bool ok = parse_torch_state_dict_pickle(streams[i].data(), streams[i].size(), out, sizes, &error);
            const std::string want = hostile[i]["message"].get<std::string>();
            // A gtest failure recorded here would stay in the child's copy of memory. Mismatches
            // are printed and counted instead, and reach the parent through the exit status.
            if (ok || error != want) {
                fprintf(stderr, "%s: got '%s', want '%s'\n", hostile[i]["name"].get<std::string>().c_str(),
                        error.c_str(), want.c_str());
                ++bad;
            }
        }
        fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the test program. It
        // does not flush stdio either, which is why stderr is flushed just before.
        _exit(bad == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Separates a child that was killed, for instance by an abort after a failed allocation, from
    // one that ran to the end and found wrong messages, which exits with 1.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(PickleReader, Scanners) {
    // the legacy magic number as Python pickles it
    const std::vector<uint8_t> magic = { 0x80, 0x02, 0x8a, 0x0a, 0x6c, 0xfc, 0x9c, 0x46, 0xf9,
                                         0x20, 0x6a, 0xa8, 0x50, 0x19, 0x2e };
    size_t len = 0;
    // Two bytes of PROTO, the LONG1 opcode and its length, ten payload bytes and STOP make 15. The
    // scanner steps over a LONG1 of any length, whereas the state dictionary parser refuses one of
    // nine bytes.
    ASSERT_TRUE(skip_pickle_object(magic.data(), magic.size(), len));
    EXPECT_EQ(len, 15u);
    EXPECT_TRUE(pickle_object_is_torch_magic_number(magic.data(), len));
    std::vector<uint8_t> other = magic;
    // Index 13 is the last payload byte, just before STOP, so a comparison that ended early would
    // miss the change.
    other[13] = 0x18;
    EXPECT_FALSE(pickle_object_is_torch_magic_number(other.data(), other.size()));
    // Without its STOP byte the same pickle must not match.
    EXPECT_FALSE(pickle_object_is_torch_magic_number(magic.data(), 14));

    struct Skip {
        const char *         name;
        std::vector<uint8_t> bytes;
        bool                 ok;
        size_t               length;
    };
    // Payloads hold '.' bytes, which equal STOP, so a plain search for the first one would end too
    // early. The first row counts 2 + 2 + 3 + 1 = 8 and leaves the trailing ff out. The GLOBAL row
    // has no PROTO, which the scanner accepts. The huge length is 2^63 - 1 and must fail the
    // bounds check without wrapping the position.
    const std::vector<Skip> skips = {
        { "SHORT_BINBYTES payload", { 0x80, 0x03, 0x43, 0x03, '.', '.', '.', 0x2e, 0xff }, true, 8 },
        { "BINUNICODE payload", { 0x80, 0x02, 0x58, 2, 0, 0, 0, '.', '.', 0x2e }, true, 10 },
        { "GLOBAL lines", { 'c', 'a', '.', '\n', 'b', '\n', 0x2e }, true, 7 },
        { "protocol-0 DICT", { 0x80, 0x02, 0x64, 0x2e }, false, 0 },
        { "line without newline", { 0x80, 0x02, 0x49, '1', 0x2e }, false, 0 },
        { "operand past the end", { 0x80, 0x02, 0x4a, 1, 2 }, false, 0 },
        { "BINUNICODE8 huge", { 0x8d, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x2e }, false, 0 },
        { "no STOP", { 0x80, 0x02, 0x7d }, false, 0 },
    };
    for (const Skip & s : skips) {
        SCOPED_TRACE(s.name);
        // Starts at a value no row expects, so a success that forgot to set the length is caught.
        // After a failure n is not examined.
        size_t n = 99;
        EXPECT_EQ(skip_pickle_object(s.bytes.data(), s.bytes.size(), n), s.ok);
        if (s.ok) {
            EXPECT_EQ(n, s.length);
        }
    }

    struct U32 {
        std::vector<uint8_t> bytes;
        bool                 ok;
        // In a row with ok false, 0 means the output is not checked.
        uint32_t             value;
    };
    // BININT2 e9 03 is 233 + 3 * 256 = 1001, and BININT is taken as unsigned, giving 0x80000001.
    // In the fourth row the last byte is not STOP: the call fails, but 7 has already been stored,
    // so callers must go by the return value. LONG1 is refused even for a small number.
    const std::vector<U32> u32s = {
        { { 0x80, 0x02, 0x4d, 0xe9, 0x03, 0x2e }, true, 1001 },
        { { 0x80, 0x02, 0x4a, 0x01, 0x00, 0x00, 0x80, 0x2e }, true, 0x80000001u },
        { { 0x80, 0x02, 0x4b, 0x07, 0x2e }, true, 7 },
        { { 0x80, 0x02, 0x4b, 0x07, 0x4e }, false, 7 },
        { { 0x80, 0x02, 0x4d, 0xe9 }, false, 0 },
        { { 0x80, 0x02, 0x8a, 0x01, 0x05, 0x2e }, false, 0 },
    };
    for (const U32 & u : u32s) {
        uint32_t v = 0;
        EXPECT_EQ(parse_pickle_uint32_object(u.bytes.data(), u.bytes.size(), v), u.ok);
        if (u.ok || u.value != 0) {
            EXPECT_EQ(v, u.value);
        }
    }
}

TEST(PickleReader, StorageClassesAndValues) {
    struct Row {
        const char * name;
        dade_type    type;
        bool         f64, i64;
        uint64_t     size;
    };
    // size is the width in the file. Double and Long storages map to the 32-bit types with a flag
    // set, yet keep 8 bytes per element, which the offset and size arithmetic relies on.
    const std::vector<Row> rows = {
        { "torch.FloatStorage", DADE_TYPE_F32, false, false, 4 },
        { "torch.DoubleStorage", DADE_TYPE_F32, true, false, 8 },
        { "torch.HalfStorage", DADE_TYPE_F16, false, false, 2 },
        { "torch.BFloat16Storage", DADE_TYPE_BF16, false, false, 2 },
        { "torch.IntStorage", DADE_TYPE_I32, false, false, 4 },
        { "torch.LongStorage", DADE_TYPE_I32, false, true, 8 },
    };
    for (const Row & r : rows) {
        PickleStorageInfo info;
        ASSERT_TRUE(parse_storage_type(r.name, info)) << r.name;
        EXPECT_EQ(info.type, r.type);
        EXPECT_EQ(info.is_f64, r.f64);
        EXPECT_EQ(info.is_i64, r.i64);
        EXPECT_EQ(info.element_size, r.size);
    }
    PickleStorageInfo info;
    // Names are matched with case, and a class outside the table is refused.
    EXPECT_FALSE(parse_storage_type("torch.floatstorage", info));
    EXPECT_FALSE(parse_storage_type("torch.ByteStorage", info));
    // Both refusals left info at its initial type, so a failed lookup does not hand back a
    // half-filled result.
    EXPECT_EQ(info.type, DADE_TYPE_COUNT);

    EXPECT_EQ(pickle_value_to_string(make_string_value("abc")), "abc");
    PickleValue i;
    i.kind      = PickleKind::Int;
    i.int_value = -42;
    EXPECT_EQ(pickle_value_to_string(i), "-42");
    // A global gives no text here although text() returns its name, so a class or function cannot
    // pass for a string key.
    EXPECT_EQ(pickle_value_to_string(make_global_value("torch.x")), "");
    EXPECT_EQ(make_global_value("torch.x").text(), "torch.x");
}

} // namespace test_pickle_reader
