// The block tree's naming and walks, and what the layers create from the
// weight files' catalogue: element types and extents as a table of cases,
// the rules the files must keep (each broken one a load error that names the
// tensor and the rule, before anything is created), the feed-forward block's
// parameter names and sizes, and the parameter operations of the embedding.
// Parameters are created in a context without data: nothing is computed.
#include <gtest/gtest.h>

#include "block_test_util.h"

#include "model/common/dade_block.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_blocks_tree {

using block_test::storage;

// A no-allocation context for parameter records.
struct ParamsCtx {
    // The struct owns this context. It is created in the constructor and freed in the destructor,
    // so tensor pointers taken from it are valid no longer than the ParamsCtx itself.
    dade_context * ctx;
    ParamsCtx() {
        // The budget is counted in tensor records: 4096 times the overhead of one. There is no
        // caller buffer, and the final true turns data allocation off, so even a 320 by 2560
        // weight costs one record here.
        dade_init_params p = { 4096 * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~ParamsCtx() { dade_free(ctx); }
    // A copy would hold the same context pointer and free it a second time.
    ParamsCtx(const ParamsCtx &)             = delete;
    ParamsCtx & operator=(const ParamsCtx &) = delete;
    // Walks the context's own list of tensors instead of asking a block for its parameters, so a
    // tensor that was created but not yet registered in a block is counted too.
    size_t tensor_count() const {
        size_t n = 0;
        for (dade_tensor * t = dade_get_first_tensor(ctx); t != nullptr; t = dade_get_next_tensor(ctx, t)) {
            ++n;
        }
        return n;
    }
};

// A block that only holds children (and, optionally, one parameter).
class Node : public DADEBlock {
  public:
    // A name given twice keeps the later child, since each pair is assigned into the blocks map. A
    // null child is stored as it is; AllBlocksInPreOrder relies on that.
    explicit Node(std::vector<std::pair<std::string, std::shared_ptr<DADEBlock>>> children = {},
                  bool own_param = false) :
        own_param(own_param) {
        for (auto & [name, child] : children) {
            blocks[name] = child;
        }
    }
    void init_params(dade_context * ctx, const TensorStorageMap & map, const std::string prefix) override {
        // The prefix arrives with its trailing dot, so "m.a." gives "m.a.weight". The name is
        // recorded before the own_param test, so a node without a parameter still shows which
        // prefix reached it.
        looked_up = prefix + "weight";
        if (own_param) {
            // F32 is the fallback for a name the catalogue does not hold; a stored entry decides
            // the type otherwise.
            params["weight"] = dade_new_tensor_1d(ctx, block_storage_type(map, looked_up, DADE_TYPE_F32), 4);
        }
    }
    bool        own_param;
    std::string looked_up;
};

// A childless Node with one parameter, the smallest block that shows up in the parameter walks.
std::shared_ptr<Node> leaf() {
    return std::make_shared<Node>(std::vector<std::pair<std::string, std::shared_ptr<DADEBlock>>>{}, true);
}

// Returns the keys in ascending order, because std::map iterates that way. It also checks that
// each tensor carries its full name as its own name, so a caller gets both checks from one call.
std::vector<std::string> names_of(const std::map<std::string, dade_tensor *> & tensors) {
    std::vector<std::string> out;
    for (const auto & [name, t] : tensors) {
        out.push_back(name);
        EXPECT_STREQ(dade_get_name(t), name.c_str());
    }
    return out;
}

// The child key "net.0" is a single name that contains a dot, not two levels of blocks. With an
// empty prefix the names must start without a leading dot.
TEST(BlocksTree, FullNamesFollowThePrefixAndChildNames) {
    struct Row {
        const char *             prefix;
        std::vector<std::string> want;
    } rows[] = {
        { "", { "a.weight", "net.0.weight", "net.0.proj.weight" } },
        { "m", { "m.a.weight", "m.net.0.weight", "m.net.0.proj.weight" } },
        { "model.diffusion_model",
          { "model.diffusion_model.a.weight", "model.diffusion_model.net.0.weight",
            "model.diffusion_model.net.0.proj.weight" } },
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.prefix);
        ParamsCtx pc;
        auto      a    = leaf();
        auto      proj = leaf();
        auto      net0 = std::make_shared<Node>(std::vector<std::pair<std::string, std::shared_ptr<DADEBlock>>>{
                                               { "proj", proj } },
                                           true);
        // The root has no parameter of its own, so exactly three tensors are expected: one each
        // from a, net0 and proj.
        Node      root({ { "a", a }, { "net.0", net0 } });
        // the lookup uses the full name: an F16 entry there gives an F16 weight
        TensorStorageMap map;
        // Just the first wanted name gets an entry. If the lookup used a short name such as
        // "weight", proj would find no F16 either, but a would fall back to F32 and the type check
        // below would fail.
        map[row.want[0]] = storage(row.want[0], DADE_TYPE_F16, { 4 });
        root.init(pc.ctx, map, row.prefix);
        // The checks index into want, so its order in the table matters: 0 is a, 1 is net.0 and 2
        // is net.0.proj.
        EXPECT_EQ(a->looked_up, row.want[0]);
        EXPECT_EQ(proj->looked_up, row.want[2]);
        EXPECT_EQ(a->params["weight"]->type, DADE_TYPE_F16);
        EXPECT_EQ(proj->params["weight"]->type, DADE_TYPE_F32);

        std::map<std::string, dade_tensor *> tensors;
        root.get_param_tensors(tensors, row.prefix);
        std::vector<std::string> want = row.want;
        // The table lists a parent before its child, but the map sorts by text:
        // "net.0.proj.weight" comes before "net.0.weight" because 'p' is less than 'w'.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_of(tensors), want);
    }
}

// Own parameters are created before the children's.
TEST(BlocksTree, OwnParametersComeFirst) {
    ParamsCtx pc;
    auto      child = leaf();
    Node      root({ { "child", child } }, true);
    root.init(pc.ctx, TensorStorageMap(), "r");
    // The context lists tensors in the order they were created, so its first two entries reveal
    // the order in which init reached the blocks.
    dade_tensor * first = dade_get_first_tensor(pc.ctx);
    EXPECT_EQ(first, root.params["weight"]);
    EXPECT_EQ(dade_get_next_tensor(pc.ctx, first), child->params["weight"]);
}

// Two subtrees reaching one full name: one entry (the tensor visited last).
TEST(BlocksTree, SameFullNameTwice) {
    ParamsCtx pc;
    auto      b1 = leaf();
    auto      b2 = leaf();
    auto      a  = std::make_shared<Node>(std::vector<std::pair<std::string, std::shared_ptr<DADEBlock>>>{ { "b", b2 } });
    // Both paths spell "a.b.weight": the first through one child named "a.b", the second through
    // child "a" and its child "b". Init creates two tensors, yet the collected map can hold one
    // entry per name.
    Node      root({ { "a.b", b1 }, { "a", a } });
    root.init(pc.ctx, TensorStorageMap(), "");
    std::map<std::string, dade_tensor *> tensors;
    root.get_param_tensors(tensors);
    ASSERT_EQ(tensors.size(), 1u);
    dade_tensor * kept = tensors.at("a.b.weight");
    // Either tensor is accepted, so the test does not depend on the order in which the root visits
    // its children.
    EXPECT_TRUE(kept == b1->params["weight"] || kept == b2->params["weight"]);
}

TEST(BlocksTree, AllBlocksInPreOrder) {
    auto grandchild = leaf();
    auto c1 = std::make_shared<Node>(std::vector<std::pair<std::string, std::shared_ptr<DADEBlock>>>{
        { "g", grandchild } });
    auto c2 = leaf();
    // The null child must be skipped and not dereferenced. That leaves four blocks: the root, c1,
    // its grandchild and c2.
    Node root({ { "c1", c1 }, { "c2", c2 }, { "empty", nullptr } });
    std::vector<DADEBlock *> all;
    root.get_all_blocks(all);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], &root);
    // Gives the position in the walk, or all.size(), here 4, when the block is absent. A result
    // below 4 therefore proves that the block was visited.
    auto at = [&](DADEBlock * b) { return std::find(all.begin(), all.end(), b) - all.begin(); };
    EXPECT_LT(at(c1.get()), at(grandchild.get()));
    // The order of c1 and c2 is left open; it is enough that c2 appears somewhere.
    EXPECT_LT(at(c2.get()), 4);
}

TEST(BlocksTree, ParameterOperations) {
    ParamsCtx pc;
    // plain layers record nothing
    {
        auto lin = std::make_shared<Linear>(8, 4);
        auto ln  = std::make_shared<LayerNorm>(8);
        Node root({ { "lin", lin }, { "ln", ln } });
        root.init(pc.ctx, TensorStorageMap(), "");
        // The operations are keyed by tensor pointer and not by name, so init has to run first to
        // create the tensors.
        std::map<dade_tensor *, dade_op> ops;
        root.get_param_tensor_ops(ops);
        EXPECT_TRUE(ops.empty());
    }
    // a row lookup for a plain table, the custom operation for every
    // parameter of an int8 one
    {
        TensorStorageMap map;
        // The embedding has 8 rows of width 16, and the width is the first extent. The int8 flag
        // is set separately from the I8 type, and the scale has one element per row. The "plain"
        // child has no entry and becomes an ordinary F32 table.
        map["i8.weight"]                     = storage("i8.weight", DADE_TYPE_I8, { 16, 8 });
        map["i8.weight"].is_int8_tensorwise  = true;
        map["i8.weight_scale"]               = storage("i8.weight_scale", DADE_TYPE_F32, { 8 });
        auto plain                           = std::make_shared<Embedding>(8, 16);
        auto int8                            = std::make_shared<Embedding>(8, 16);
        Node root({ { "plain", plain }, { "i8", int8 } });
        root.init(pc.ctx, map, "");
        std::map<dade_tensor *, dade_op> ops;
        root.get_param_tensor_ops(ops);
        // The whole map is compared, so an extra entry fails as surely as a missing one. The scale
        // tensor must be listed beside its weight.
        EXPECT_EQ(ops, (std::map<dade_tensor *, dade_op>{ { plain->params["weight"], DADE_OP_GET_ROWS },
                                                          { int8->params["weight"], DADE_OP_CUSTOM },
                                                          { int8->params["weight_scale"], DADE_OP_CUSTOM } }));
    }
}

// The convolutions in one and two dimensions report their own names, while the other layers here
// report "DADEBlock". Giving one of those its own description means changing this test.
TEST(BlocksTree, Descriptions) {
    EXPECT_EQ(Conv2d(1, 1, { 1, 1 }).get_desc(), "Conv2d");
    EXPECT_EQ(Conv1d(1, 1, 1).get_desc(), "Conv1d");
    EXPECT_EQ(Linear(1, 1).get_desc(), "DADEBlock");
    EXPECT_EQ(Conv3d(1, 1, { 1, 1, 1 }).get_desc(), "DADEBlock");
    EXPECT_EQ(GroupNorm32(32).get_desc(), "DADEBlock");
    EXPECT_EQ(FeedForward(8, 8).get_desc(), "DADEBlock");
}

// -- what the layers create --

struct Param {
    // Relative to the block under test, with the path through its children included, as in
    // "net.0.proj.bias".
    std::string          name;  // local
    dade_type            type;
    // Extents with the fastest-varying one first, so a linear weight reads { inputs, outputs }.
    std::vector<int64_t> ne;
};

// The empty prefix makes the names local. They come out sorted, which is why the expected lists
// put "bias" before "weight".
std::vector<Param> params_of(DADEBlock & b) {
    std::map<std::string, dade_tensor *> tensors;
    b.get_param_tensors(tensors, "");
    std::vector<Param> out;
    for (const auto & [name, t] : tensors) {
        // Copies the first dade_n_dims(t) extents and leaves out the padding, so a bias of 3
        // elements compares equal to { 3 } and not to { 3, 1, 1, 1 }.
        out.push_back({ name, t->type, std::vector<int64_t>(t->ne, t->ne + dade_n_dims(t)) });
    }
    return out;
}

// EXPECT_EQ on vectors of Param needs this operator. It has to stay in the namespace of Param so
// that argument-dependent lookup finds it from the standard library's code.
bool operator==(const Param & a, const Param & b) {
    return a.name == b.name && a.type == b.type && a.ne == b.ne;
}

// GoogleTest picks this up by its name and argument type. Without it a failed comparison would
// print the raw bytes of the structs.
void PrintTo(const Param & p, std::ostream * os) {
    *os << p.name << " " << dade_type_name(p.type) << " [";
    for (int64_t e : p.ne) {
        *os << e << ",";
    }
    *os << "]";
}

TEST(BlocksTree, TypeAndShapeChoices) {
    using Map = TensorStorageMap;
    // Builds a catalogue with the single entry "weight", matching the empty prefix used by the
    // loop below. DADE_TYPE_COUNT stands for no conversion target; another value overrides the
    // stored type.
    auto one  = [](dade_type type, std::vector<int64_t> ne, dade_type target = DADE_TYPE_COUNT) {
        Map m;
        m["weight"]             = storage("weight", type, ne);
        m["weight"].target_type = target;
        return m;
    };
    // Block-quantised rows must hold whole blocks. Q4_0 packs 32 values, so 128 inputs make 4
    // blocks while 100 leave a remainder of 4 and fall back to F32. Q4_K packs 256, so 128 inputs
    // are too few. An embedding accepts fewer types than it may find stored and uses F32 for the
    // rest.
    struct Row {
        const char *                                name;
        // A factory and not a finished block, so that each case builds its layer after its own
        // context exists.
        std::function<std::shared_ptr<DADEBlock>()> make;
        Map                                         map;
        // Convolution extents run from the innermost kernel side outwards. Conv1d with 64 inputs
        // in 4 groups and 8 outputs gives { 3, 16, 8 }. Conv3d multiplies its channels into the
        // last extent: 3 inputs and 5 outputs give 15, behind the kernel (1, 2, 3) in reverse
        // order.
        std::vector<Param>                          want;
    } rows[] = {
        { "linear absent: f32", [] { return std::make_shared<Linear>(100, 3); }, Map(),
          { { "bias", DADE_TYPE_F32, { 3 } }, { "weight", DADE_TYPE_F32, { 100, 3 } } } },
        { "linear q4_0 with 100 inputs: f32", [] { return std::make_shared<Linear>(100, 3, false); },
          one(DADE_TYPE_Q4_0, { 100, 3 }), { { "weight", DADE_TYPE_F32, { 100, 3 } } } },
        { "linear q4_0 with 128 inputs keeps it", [] { return std::make_shared<Linear>(128, 3, false); },
          one(DADE_TYPE_Q4_0, { 128, 3 }), { { "weight", DADE_TYPE_Q4_0, { 128, 3 } } } },
        { "linear force_f32 over f16", [] { return std::make_shared<Linear>(128, 3, false, true); },
          one(DADE_TYPE_F16, { 128, 3 }), { { "weight", DADE_TYPE_F32, { 128, 3 } } } },
        { "linear conversion target wins", [] { return std::make_shared<Linear>(64, 3, false); },
          one(DADE_TYPE_F32, { 64, 3 }, DADE_TYPE_Q8_0), { { "weight", DADE_TYPE_Q8_0, { 64, 3 } } } },
        { "linear q4_k with 128 inputs: f32", [] { return std::make_shared<Linear>(128, 3, false); },
          one(DADE_TYPE_Q4_K, { 128, 3 }), { { "weight", DADE_TYPE_F32, { 128, 3 } } } },
        { "embedding absent: f32", [] { return std::make_shared<Embedding>(5, 32); }, Map(),
          { { "weight", DADE_TYPE_F32, { 32, 5 } } } },
        { "embedding bf16 stays", [] { return std::make_shared<Embedding>(5, 32); }, one(DADE_TYPE_BF16, { 32, 5 }),
          { { "weight", DADE_TYPE_BF16, { 32, 5 } } } },
        { "embedding q6_k stays", [] { return std::make_shared<Embedding>(5, 256); }, one(DADE_TYPE_Q6_K, { 256, 5 }),
          { { "weight", DADE_TYPE_Q6_K, { 256, 5 } } } },
        { "embedding iq4_nl: f32", [] { return std::make_shared<Embedding>(5, 32); }, one(DADE_TYPE_IQ4_NL, { 32, 5 }),
          { { "weight", DADE_TYPE_F32, { 32, 5 } } } },
        { "embedding q8_1: f32", [] { return std::make_shared<Embedding>(5, 32); }, one(DADE_TYPE_Q8_1, { 32, 5 }),
          { { "weight", DADE_TYPE_F32, { 32, 5 } } } },
        { "embedding f64: f32", [] { return std::make_shared<Embedding>(5, 32); }, one(DADE_TYPE_F64, { 32, 5 }),
          { { "weight", DADE_TYPE_F32, { 32, 5 } } } },
        { "conv1d absent: f16, groups divide the channels",
          [] { return std::make_shared<Conv1d>(64, 8, 3, 1, 1, 1, true, 4); }, Map(),
          { { "bias", DADE_TYPE_F32, { 8 } }, { "weight", DADE_TYPE_F16, { 3, 16, 8 } } } },
        { "conv1d keeps f32", [] { return std::make_shared<Conv1d>(4, 8, 3, 1, 1, 1, false); },
          one(DADE_TYPE_F32, { 3, 4, 8 }), { { "weight", DADE_TYPE_F32, { 3, 4, 8 } } } },
        { "conv2d kernel (3, 1) is f16 whatever is stored",
          [] { return std::make_shared<Conv2d>(4, 8, std::pair<int, int>{ 3, 1 }); }, one(DADE_TYPE_F32, { 1, 3, 4, 8 }),
          { { "bias", DADE_TYPE_F32, { 8 } }, { "weight", DADE_TYPE_F16, { 1, 3, 4, 8 } } } },
        { "conv3d is f16, channels folded",
          [] { return std::make_shared<Conv3d>(3, 5, Conv3d::Triple{ 1, 2, 3 }, Conv3d::Triple{ 1, 1, 1 },
                                               Conv3d::Triple{ 0, 0, 0 }, Conv3d::Triple{ 1, 1, 1 }, false); },
          one(DADE_TYPE_F32, { 3, 2, 1, 15 }), { { "weight", DADE_TYPE_F16, { 3, 2, 1, 15 } } } },
        { "layer norm without affine has nothing, bias or not",
          [] { return std::make_shared<LayerNorm>(8, 1e-5f, false, true); }, Map(), {} },
        { "layer norm affine without bias", [] { return std::make_shared<LayerNorm>(8, 1e-5f, true, false); }, Map(),
          { { "weight", DADE_TYPE_F32, { 8 } } } },
        { "rms norm without affine has nothing", [] { return std::make_shared<RMSNorm>(8, 1e-6f, false); }, Map(),
          {} },
        { "group norm 32 of 128", [] { return std::make_shared<GroupNorm32>(128); }, Map(),
          { { "bias", DADE_TYPE_F32, { 128 } }, { "weight", DADE_TYPE_F32, { 128 } } } },
    };
    for (Row & row : rows) {
        SCOPED_TRACE(row.name);
        ParamsCtx pc;
        // Declared after the context, so the block is destroyed first, while the tensors it points
        // to still exist.
        auto      block = row.make();
        block->init(pc.ctx, row.map, "");
        EXPECT_EQ(params_of(*block), row.want);
    }
    // The group count stays 32 for 128 channels, which makes 4 channels per group. The epsilon is
    // compared exactly, so it must be the same float constant.
    GroupNorm32 gn(128);
    EXPECT_EQ(gn.num_groups, 32);
    EXPECT_EQ(gn.eps, 1e-6f);
}

// An int8 weight: I8 with its scale, and the rotation group kept.
TEST(BlocksTree, Int8Weights) {
    // These sizes are powers of 4 and divide the width of 64. LoadErrors covers the sizes that
    // break one of those two conditions.
    for (int32_t group : { 1, 4, 16, 64 }) {
        SCOPED_TRACE(group);
        TensorStorageMap map;
        map["e.weight"]                         = storage("e.weight", DADE_TYPE_I8, { 64, 6 });
        map["e.weight"].is_int8_tensorwise      = true;
        map["e.weight"].int8_convrot            = true;
        map["e.weight"].int8_convrot_group_size = group;
        map["e.weight_scale"]                   = storage("e.weight_scale", DADE_TYPE_F32, { 6 });
        ParamsCtx pc;
        Embedding e(6, 64);
        // The prefix is passed without a dot; init adds it to reach "e.weight" and
        // "e.weight_scale".
        e.init(pc.ctx, map, "e");
        EXPECT_TRUE(e.int8);
        EXPECT_EQ(e.int8_convrot_group_size, group);
        EXPECT_EQ(e.params["weight"]->type, DADE_TYPE_I8);
        EXPECT_EQ(e.params["weight_scale"]->ne[0], 6);
    }
    TensorStorageMap map;
    map["l.weight"]                         = storage("l.weight", DADE_TYPE_I8, { 64, 6 });
    map["l.weight"].is_int8_tensorwise      = true;
    map["l.weight"].int8_convrot            = true;
    map["l.weight"].int8_convrot_group_size = 16;
    // One scale element for the whole tensor, the other permitted form beside one per output. The
    // embeddings above use one per row.
    map["l.weight_scale"]                   = storage("l.weight_scale", DADE_TYPE_F32, { 1 });
    ParamsCtx pc;
    Linear    l(64, 6, false);
    l.init(pc.ctx, map, "l");
    // These flags are filled in by init from the catalogue entry, not by the constructor, so
    // checking them before init would say nothing about the files.
    EXPECT_TRUE(l.has_weight_scale);
    EXPECT_TRUE(l.convrot);
    EXPECT_EQ(l.convrot_group_size, 16);
    EXPECT_EQ(l.params["weight"]->type, DADE_TYPE_I8);
}

// Rules the weight files must keep: each broken one a load error naming
// the tensor and the rule, thrown before any parameter is created.
TEST(BlocksTree, LoadErrors) {
    // Sets the int8 flag whatever the type is, which lets a case pair it with F16 or F32. The flag
    // comes second because the assignment replaces the whole entry.
    auto int8_entry = [](TensorStorageMap & m, const std::string & name, dade_type type, std::vector<int64_t> ne) {
        m[name]                    = storage(name, type, ne);
        m[name].is_int8_tensorwise = true;
    };
    struct Row {
        const char *                                name;
        std::function<std::shared_ptr<DADEBlock>()> make;
        // Receives an empty catalogue and adds the entries of one case. The keys start with "x."
        // because the loop initialises each block under the prefix "x".
        std::function<void(TensorStorageMap &)>     fill;
        // Compared in full: the tensor's name, the condition as written in the layer, then the
        // offending values in brackets. Rewording a condition or renaming a variable in it changes
        // the message and needs a change here.
        std::string                                 message;
    } rows[] = {
        { "linear scale of 3 for 4 outputs", [] { return std::make_shared<Linear>(8, 4); },
          [](TensorStorageMap & m) { m["x.weight_scale"] = storage("x.weight_scale", DADE_TYPE_F32, { 3 }); },
          "x.weight_scale: scale_nelements == 1 || scale_nelements == out_features does not hold (3 scale elements, 4 "
          "output features)" },
        { "linear int8 stored as f16", [] { return std::make_shared<Linear>(8, 4); },
          [&](TensorStorageMap & m) {
              int8_entry(m, "x.weight", DADE_TYPE_F16, { 8, 4 });
              // One scale element is valid for a linear layer, so the F16 type is the sole rule
              // broken in this case.
              m["x.weight_scale"] = storage("x.weight_scale", DADE_TYPE_F32, { 1 });
          },
          "x.weight: wtype == DADE_TYPE_I8 does not hold (an int8 tensorwise weight created as f16)" },
        { "linear int8 forced to f32", [] { return std::make_shared<Linear>(8, 4, true, true); },
          [&](TensorStorageMap & m) {
              // The entry itself is consistent. The constructor's last argument forces F32, so the
              // type the layer would create is at fault, hence "created as f32" in the message.
              int8_entry(m, "x.weight", DADE_TYPE_I8, { 8, 4 });
              m["x.weight_scale"] = storage("x.weight_scale", DADE_TYPE_F32, { 4 });
          },
          "x.weight: wtype == DADE_TYPE_I8 does not hold (an int8 tensorwise weight created as f32)" },
        { "linear int8 without scale", [] { return std::make_shared<Linear>(8, 4); },
          [&](TensorStorageMap & m) { int8_entry(m, "x.weight", DADE_TYPE_I8, { 8, 4 }); },
          "x.weight: has_weight_scale does not hold (an int8 tensorwise weight without x.weight_scale)" },
        { "embedding int8 stored as f32", [] { return std::make_shared<Embedding>(4, 16); },
          [&](TensorStorageMap & m) {
              // For the embedding the message says "stored as", since it reports the type in the
              // catalogue.
              int8_entry(m, "x.weight", DADE_TYPE_F32, { 16, 4 });
              m["x.weight_scale"] = storage("x.weight_scale", DADE_TYPE_F32, { 1 });
          },
          "x.weight: wtype == DADE_TYPE_I8 does not hold (an int8 tensorwise weight stored as f32)" },
        { "embedding int8 without scale", [] { return std::make_shared<Embedding>(4, 16); },
          [&](TensorStorageMap & m) { int8_entry(m, "x.weight", DADE_TYPE_I8, { 16, 4 }); },
          "x.weight: scale_storage != tensor_storage_map.end() does not hold (an int8 tensorwise weight without "
          "x.weight_scale)" },
        { "embedding scale of 3 for 4 rows", [] { return std::make_shared<Embedding>(4, 16); },
          [&](TensorStorageMap & m) {
              int8_entry(m, "x.weight", DADE_TYPE_I8, { 16, 4 });
              // Three is neither 1 nor the 4 rows, and the type is right, so the scale count alone
              // fails.
              m["x.weight_scale"] = storage("x.weight_scale", DADE_TYPE_F32, { 3 });
          },
          "x.weight_scale: scale_nelements == 1 || scale_nelements == num_embeddings does not hold (3 scale elements, "
          "4 rows)" },
        { "embedding rotation group 8", [] { return std::make_shared<Embedding>(4, 64); },
          [&](TensorStorageMap & m) {
              int8_entry(m, "x.weight", DADE_TYPE_I8, { 64, 4 });
              m["x.weight"].int8_convrot            = true;
              // 64 % 8 is 0, so the width is not the problem: 8 is not a power of 4, and the first
              // half of the condition rejects it.
              m["x.weight"].int8_convrot_group_size = 8;
              m["x.weight_scale"]                   = storage("x.weight_scale", DADE_TYPE_F32, { 4 });
          },
          "x.weight: remainder == 1 && embedding_dim % int8_convrot_group_size == 0 does not hold (group size 8, "
          "embedding width 64)" },
        { "embedding width 40 for group 16", [] { return std::make_shared<Embedding>(4, 40); },
          [&](TensorStorageMap & m) {
              int8_entry(m, "x.weight", DADE_TYPE_I8, { 40, 4 });
              m["x.weight"].int8_convrot            = true;
              // The opposite case: 16 is a power of 4, but 40 % 16 leaves 8, so the second half of
              // the condition fails.
              m["x.weight"].int8_convrot_group_size = 16;
              m["x.weight_scale"]                   = storage("x.weight_scale", DADE_TYPE_F32, { 4 });
          },
          "x.weight: remainder == 1 && embedding_dim % int8_convrot_group_size == 0 does not hold (group size 16, "
          "embedding width 40)" },
        { "embedding rotation group 0", [] { return std::make_shared<Embedding>(4, 64); },
          [&](TensorStorageMap & m) {
              int8_entry(m, "x.weight", DADE_TYPE_I8, { 64, 4 });
              // The group size is left unset and is reported as 0. The remainder test has to come
              // first in the condition, because it stops the && before a modulo by zero.
              m["x.weight"].int8_convrot = true;
              m["x.weight_scale"]        = storage("x.weight_scale", DADE_TYPE_F32, { 4 });
          },
          "x.weight: remainder == 1 && embedding_dim % int8_convrot_group_size == 0 does not hold (group size 0, "
          "embedding width 64)" },
        { "conv1d groups that do not divide the channels",
          [] { return std::make_shared<Conv1d>(64, 8, 3, 1, 1, 1, true, 3); }, [](TensorStorageMap &) {},
          "x.weight: groups >= 1 && in_channels % groups == 0 does not hold (64 input channels, 3 groups)" },
    };
    for (Row & row : rows) {
        SCOPED_TRACE(row.name);
        TensorStorageMap map;
        row.fill(map);
        ParamsCtx   pc;
        auto        block = row.make();
        // Stays empty if init does not throw, and the message comparison then fails. An exception
        // of another type is not caught here and fails the test as well.
        std::string what;
        try {
            block->init(pc.ctx, map, "x");
        } catch (const BlockLoadError & e) {
            what = e.what();
        }
        EXPECT_EQ(what, row.message);
        // Counts in the context, so a bias created ahead of a failing weight check would be
        // noticed, even though the block never finished its init.
        EXPECT_EQ(pc.tensor_count(), 0u);
    }
}

// -- the feed-forward block --

TEST(BlocksTree, FeedForwardParameters) {
    using P = std::vector<Param>;
    struct Row {
        const char *            name;
        FeedForward::Activation act;
        // With fix set, the output layer gets a scale of 1/128, which is 0.0078125 and exact as a
        // float. Without bias, GELU loses both of its biases, whereas GEGLU loses the one of
        // "net.2" and keeps the one in its projection.
        bool                    fix, bias;
        P                       want;
        // The output width of the first projection. The inner width is 320 * 4 = 1280; GEGLU
        // projects to twice that, 2560, and "net.2" still takes 1280 inputs.
        int64_t                 width;
        float                   out_scale;
    } rows[] = {
        { "GEGLU", FeedForward::Activation::GEGLU, false, true,
          P{ { "net.0.proj.bias", DADE_TYPE_F32, { 2560 } },
             { "net.0.proj.weight", DADE_TYPE_F32, { 320, 2560 } },
             { "net.2.bias", DADE_TYPE_F32, { 320 } },
             { "net.2.weight", DADE_TYPE_F32, { 1280, 320 } } },
          2560, 1.0f },
        { "GEGLU without bias keeps its projection's", FeedForward::Activation::GEGLU, true, false,
          P{ { "net.0.proj.bias", DADE_TYPE_F32, { 2560 } },
             { "net.0.proj.weight", DADE_TYPE_F32, { 320, 2560 } },
             { "net.2.weight", DADE_TYPE_F32, { 1280, 320 } } },
          2560, 0.0078125f },
        { "GELU", FeedForward::Activation::GELU, false, true,
          P{ { "net.0.proj.bias", DADE_TYPE_F32, { 1280 } },
             { "net.0.proj.weight", DADE_TYPE_F32, { 320, 1280 } },
             { "net.2.bias", DADE_TYPE_F32, { 320 } },
             { "net.2.weight", DADE_TYPE_F32, { 1280, 320 } } },
          1280, 1.0f },
        { "GELU without bias", FeedForward::Activation::GELU, false, false,
          P{ { "net.0.proj.weight", DADE_TYPE_F32, { 320, 1280 } }, { "net.2.weight", DADE_TYPE_F32, { 1280, 320 } } },
          1280, 1.0f },
    };
    for (const Row & row : rows) {
        SCOPED_TRACE(row.name);
        ParamsCtx   pc;
        FeedForward ff(320, 320, 4, row.act, row.fix, row.bias);
        ff.init(pc.ctx, TensorStorageMap(), "");
        EXPECT_EQ(params_of(ff), row.want);
        EXPECT_EQ(ff.activation_width, row.width);
        // The cast is unchecked, so this relies on "net.2" being a Linear. A missing child makes
        // at() throw instead.
        EXPECT_EQ(std::static_pointer_cast<Linear>(ff.blocks.at("net.2"))->scale, row.out_scale);
        size_t bytes = 0;
        for (const Param & p : row.want) {
            // Four bytes per element, since the rows expect F32 throughout, and a one-dimensional
            // bias counts as its single extent. For the first row that is (2560 + 819200 + 320 +
            // 409600) * 4 = 4926720 bytes.
            bytes += size_t(p.ne[0] * (p.ne.size() > 1 ? p.ne[1] : 1)) * 4;
        }
        EXPECT_EQ(ff.get_params_mem_size(), bytes);
    }
    // the byte count follows the created types: an F16 output weight halves it
    ParamsCtx        pc;
    TensorStorageMap map;
    // The key carries the "ff" prefix passed to init below. The projection has no entry and stays
    // F32.
    map["ff.net.2.weight"] = storage("ff.net.2.weight", DADE_TYPE_F16, { 1280, 320 });
    FeedForward ff(320, 320, 4, FeedForward::Activation::GELU, false, false);
    ff.init(pc.ctx, map, "ff");
    // The projection takes 1638400 bytes at 4 per element and the output weight 819200 at 2,
    // together 2457600. A count that assumed F32 would give 3276800.
    EXPECT_EQ(ff.get_params_mem_size(), size_t(320 * 1280 * 4 + 1280 * 320 * 2));
}

} // namespace test_blocks_tree
