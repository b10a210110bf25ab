// Every schema of the module library against the module tables: name,
// category and description, exact; one object per module with static
// storage (schema() and static_schema() agree); port names unique and
// parameters after the value inputs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/modules/activations.h"
#include "framework/modules/conv1d.h"
#include "framework/modules/conv2d.h"
#include "framework/modules/layout.h"
#include "framework/modules/linear.h"
#include "framework/modules/lookup.h"
#include "framework/modules/normalization.h"
#include "framework/modules/optimizations/fast_conv1d.h"
#include "framework/modules/optimizations/fast_kv_set_rows.h"
#include "framework/modules/primitives.h"
#include "framework/modules/recurrent.h"
#include "framework/modules/transformers/qwen_decoder.h"

namespace test_modules_schemas {

using namespace engine::modules;

// The expected texts are written out by hand in the table, so renaming a module, moving it to
// another category or rewording its description needs the same edit here. One pass over the table
// then compares the three strings, collects the names to find duplicates, and walks the input
// ports to check their order and flags. Output ports are only counted in this test; their names
// are not looked at. A new module needs its header included above, a row in the table and a higher
// total at the end.
TEST(AudioModulesSchemas, EveryTableRow) {
    // A row pairs the live schema with the literals it must match. The rows are an aggregate
    // filled by position, so the three strings must stay in the order name, category, description;
    // they share one type, and the compiler would accept them swapped.
    struct Row {
        // Holds the address of the object that static_schema() refers to, not a copy. The loop
        // reads it after the table has been built, so that object has to outlive the initializer.
        const ModuleSchema * schema;
        // Serves three times: as the expected name, as the label in failure traces and as the key
        // for the duplicate check.
        const char * name;
        // Compared as a whole string, so a dotted category such as nn.conv.fast does not match its
        // prefix nn.conv.
        const char * category;
        const char * description;
    };
    // The order of rows has no effect on the result, since each row is checked by itself and the
    // names go into a set. The names are the schema's own strings and can differ from the class
    // name: ReluModule is listed as ReLU, GeluModule as GELU and SiluModule as SiLU. Descriptions
    // are matched to the character, so even a missing final period fails the row.
    const Row rows[] = {
        {&LinearModule::static_schema(), "Linear", "nn.primitive",
         "Applies an affine projection over the last logical dimension."},
        {&MatMulModule::static_schema(), "MatMul", "tensor.primitive",
         "Performs batched matrix multiplication with logical shapes [..., M, K] x [..., K, N] -> [..., M, N]."},
        {&AddModule::static_schema(), "Add", "tensor.primitive",
         "Elementwise addition for tensors with the same logical shape."},
        {&MulModule::static_schema(), "Mul", "tensor.primitive",
         "Elementwise multiplication for tensors with the same logical shape."},
        {&RopeInterleavedPairsModule::static_schema(), "RopeInterleavedPairs", "tensor.position",
         "Applies rotary position embedding to split even/odd pairs and returns interleaved pairs."},
        {&TimeMask4dModule::static_schema(), "TimeMask4d", "tensor.mask",
         "Applies a [batch, time] keep mask to a [batch, channels, time, features] tensor."},
        {&ResidualAddModule::static_schema(), "ResidualAdd", "nn.primitive",
         "Adds a residual tensor to the main input."},
        {&ScaledBypassModule::static_schema(), "ScaledBypass", "nn.primitive",
         "Applies scaled residual bypass: original + (transformed - original) * channel_scale."},
        {&ReduceMeanModule::static_schema(), "ReduceMean", "tensor.primitive",
         "Reduces one logical axis by averaging values."},
        {&ReduceSumModule::static_schema(), "ReduceSum", "tensor.primitive",
         "Reduces one logical axis by summing values."},
        {&ReluModule::static_schema(), "ReLU", "nn.activation",
         "Applies rectified linear activation elementwise."},
        {&LeakyReluModule::static_schema(), "LeakyReLU", "nn.activation",
         "Applies leaky rectified linear activation elementwise."},
        {&SigmoidModule::static_schema(), "Sigmoid", "nn.activation",
         "Applies sigmoid activation elementwise."},
        {&TanhModule::static_schema(), "Tanh", "nn.activation",
         "Applies tanh activation elementwise."},
        {&SqrtModule::static_schema(), "Sqrt", "nn.activation",
         "Applies square root elementwise."},
        {&GeluModule::static_schema(), "GELU", "nn.activation",
         "Applies GELU activation elementwise."},
        {&SiluModule::static_schema(), "SiLU", "nn.activation",
         "Applies SiLU activation elementwise."},
        {&SeluModule::static_schema(), "SELU", "nn.activation",
         "Applies SELU activation elementwise."},
        {&SwooshLModule::static_schema(), "SwooshL", "nn.activation",
         "Applies Zipformer SwooshL activation elementwise."},
        {&SwooshRModule::static_schema(), "SwooshR", "nn.activation",
         "Applies Zipformer SwooshR activation elementwise."},
        {&EluModule::static_schema(), "ELU", "nn.activation",
         "Applies ELU activation elementwise."},
        {&SoftmaxModule::static_schema(), "Softmax", "nn.activation",
         "Applies softmax over the last physical dimension."},
        {&GLUModule::static_schema(), "GLU", "nn.activation",
         "Splits the last dimension in half and applies sigmoid gating."},
        {&Snake1dModule::static_schema(), "Snake1d", "nn.activation",
         "Applies Snake activation over channel-time tensors using per-channel alpha."},
        {&SnakeBeta1dModule::static_schema(), "SnakeBeta1d", "nn.activation",
         "Applies SnakeBeta activation over channel-time tensors using per-channel alpha and beta."},
        {&AliasFreeActivationModule::static_schema(), "AliasFreeActivation", "nn.activation",
         "Applies filtered upsample, nonlinear activation, and filtered downsample to channel-time tensors."},
        {&LayerNormModule::static_schema(), "LayerNorm", "nn.normalization",
         "Applies layer normalization over the last logical dimension."},
        {&RMSNormModule::static_schema(), "RMSNorm", "nn.normalization",
         "Applies RMS normalization over the last logical dimension."},
        {&GemmaRMSNormModule::static_schema(), "GemmaRMSNorm", "nn.normalization",
         "Applies Gemma RMS normalization over the last logical dimension using x * (1 + weight)."},
        {&GroupNormModule::static_schema(), "GroupNorm", "nn.normalization",
         "Applies group normalization over channel-first rank-3 or rank-4 tensors."},
        {&PixelNormModule::static_schema(), "PixelNorm", "nn.normalization",
         "Normalizes an input by RMS energy along one logical axis."},
        {&BiasNormModule::static_schema(), "BiasNorm", "nn.normalization",
         "Applies Zipformer BiasNorm using bias-centered variance and the original input numerator."},
        {&AdaptiveInstanceNorm1dModule::static_schema(), "AdaptiveInstanceNorm1d", "nn.normalization",
         "Applies instance normalization over the last logical dimension and then per-channel affine modulation."},
        {&BatchNorm1dEvalModule::static_schema(), "BatchNorm1dEval", "nn.normalization",
         "Applies precomputed 1D batch-normalization eval scale and bias to channel-first tensors."},
        {&BatchNorm2dEvalModule::static_schema(), "BatchNorm2dEval", "nn.normalization",
         "Applies precomputed 2D batch-normalization eval scale and bias to [batch, channels, height, width] tensors."},
        {&EmbeddingModule::static_schema(), "Embedding", "nn.lookup",
         "Looks up token or frame ids in an embedding table."},
        {&PitchEmbedModule::static_schema(), "PitchEmbed", "nn.lookup",
         "Looks up per-frame pitch bins in an embedding table."},
        {&EnergyEmbedModule::static_schema(), "EnergyEmbed", "nn.lookup",
         "Looks up per-frame energy bins in an embedding table."},
        {&CodebookLookupModule::static_schema(), "CodebookLookup", "nn.lookup",
         "Looks up vector-quantizer codebook entries from discrete indices."},
        {&ReshapeModule::static_schema(), "Reshape", "tensor.layout",
         "Reinterprets a tensor with a different logical shape but the same number of elements."},
        {&TransposeModule::static_schema(), "Transpose", "tensor.layout",
         "Permutes logical tensor axes without changing values."},
        {&SliceModule::static_schema(), "Slice", "tensor.layout",
         "Extracts a contiguous range along a logical axis."},
        {&ConcatModule::static_schema(), "Concat", "tensor.layout",
         "Concatenates two tensors along a logical axis."},
        {&RepeatModule::static_schema(), "Repeat", "tensor.layout",
         "Repeats a tensor into a larger target shape."},
        {&PaddingModule::static_schema(), "Padding", "tensor.layout",
         "Pads the frame axis with zeros up to a fixed target length."},
        {&ReflectPad1dModule::static_schema(), "ReflectPad1d", "tensor.layout",
         "Pads the last logical axis using reflected boundary values."},
        {&Pad2dModule::static_schema(), "Pad2d", "tensor.layout",
         "Applies asymmetric zero padding to the last two logical axes of a 4-D tensor."},
        {&Interpolate1dModule::static_schema(), "Interpolate1d", "tensor.layout",
         "Interpolates the last logical axis of channel-first tensors to a fixed frame count."},
        {&NearestUpsample2dModule::static_schema(), "NearestUpsample2d", "tensor.layout",
         "Upsamples the last two logical axes of a 4-D tensor with nearest-neighbor interpolation."},
        {&MaskingModule::static_schema(), "Masking", "tensor.layout",
         "Applies a frame mask to zero out inactive time steps."},
        {&Conv1dModule::static_schema(), "Conv1d", "nn.conv",
         "Applies a 1D convolution to channel-first inputs [batch, channels, frames]."},
        {&ConvTranspose1dModule::static_schema(), "ConvTranspose1d", "nn.conv",
         "Applies a 1D transposed convolution to channel-first inputs [batch, channels, frames]."},
        {&FastConv1dModule::static_schema(), "FastConv1d", "nn.conv.fast",
         "Applies an explicit opt-in optimized 1D convolution to channel-first inputs [batch, channels, frames]."},
        {&LSTMCellModule::static_schema(), "LSTMCell", "nn.recurrent",
         "Applies a single LSTM cell update over [batch, features] inputs."},
        {&LSTMSequenceModule::static_schema(), "LSTMSequence", "nn.recurrent",
         "Applies an LSTM over a full [time, features] sequence."},
        {&BidirectionalLSTMModule::static_schema(), "BidirectionalLSTM", "nn.recurrent",
         "Applies forward and reverse LSTM passes over a full [time, features] sequence and concatenates outputs."},
        {&Conv2dModule::static_schema(), "Conv2d", "nn.conv",
         "Applies a 2D convolution to channel-first inputs [batch, channels, height, width]."},
        {&Conv3dModule::static_schema(), "Conv3d", "nn.conv",
         "Applies a 3D convolution to dade-flattened channel-first inputs [batch * channels, depth, height, width]."},
        {&CausalConv2dModule::static_schema(), "CausalConv2d", "nn.conv",
         "Applies explicit asymmetric 2D padding followed by Conv2d."},
        {&SameWidthCausalConv2dModule::static_schema(), "SameWidthCausalConv2d", "nn.conv",
         "Applies causal-height and same-width 2D padding followed by Conv2d."},
        {&PixelNormCausalConv2dResBlockModule::static_schema(), "PixelNormCausalConv2dResBlock", "nn.conv",
         "Applies a PixelNorm/Silu causal Conv2d residual block."},
        {&CausalConv2dUpsampleModule::static_schema(), "CausalConv2dUpsample", "nn.conv",
         "Applies nearest 2D upsampling followed by causal Conv2d and temporal crop."},
        {&DepthwiseConv2dModule::static_schema(), "DepthwiseConv2d", "nn.conv",
         "Applies a depthwise 2D convolution to channel-first inputs [batch, channels, height, width]."},
        {&QwenDecoderLayerModule::static_schema(), "QwenDecoderLayer", "nn.block",
         "Qwen-style decoder block with grouped-query attention, RoPE, q/k RMSNorm, and SwiGLU MLP."},
        {&FastKVSetRowsModule::static_schema(), "FastKVSetRows", "tensor.optimization",
         "Appends one or more flattened KV rows into a cache tensor using dade_set_rows."},
    };
    // Holds std::string and not const char *, so duplicates are found by their text; a set of
    // pointers would compare addresses. It lives outside the loop because uniqueness spans the
    // whole table.
    std::set<std::string> names;
    for (const auto & r : rows) {
        // The checks below are shared by every row, so without this trace a failure would give the
        // line but not the module.
        SCOPED_TRACE(r.name);
        // EXPECT_STREQ compares the characters. EXPECT_EQ on two const char * values would compare
        // the pointers, and equal texts stored in different places would fail.
        EXPECT_STREQ(r.schema->name, r.name);
        EXPECT_STREQ(r.schema->category, r.category);
        EXPECT_STREQ(r.schema->description, r.description);
        // insert returns false in second when the name is already present, so the later of two
        // equal names is the one reported. The table's name is inserted; the comparison above ties
        // it to the schema's.
        EXPECT_TRUE(names.insert(r.name).second);
        // A schema needs at least one input and one output. Unlike the EXPECT checks, a failed
        // ASSERT returns from the test, so the rows after it and the final checks do not run.
        ASSERT_GE(r.schema->input_count, 1u);
        ASSERT_GE(r.schema->output_count, 1u);
        // Made anew for each row: a port name may recur in different modules but not twice among
        // the inputs of one.
        std::set<std::string> ports;
        // Turns true at the first parameter and stays so for the rest of the row. It must start at
        // false for each row, or the parameters of one module would make the value inputs of the
        // next one fail.
        bool seen_parameter = false;
        for (size_t i = 0; i < r.schema->input_count; i++) {
            // The insert has to run for every port, and its result is the check itself. The name
            // is added to the message because the trace gives only the module.
            EXPECT_TRUE(ports.insert(r.schema->inputs[i].name).second) << r.schema->inputs[i].name;
            if (r.schema->inputs[i].parameter) {
                seen_parameter = true;
            } else {
                // The allowed order is a run of value inputs followed by a run of parameters.
                // Flags of false, false, true, true pass; false, true, false fails at the third
                // port, because a value input comes after a parameter.
                EXPECT_FALSE(seen_parameter) << "a value input after a parameter";
            }
            // Reads as "optional implies parameter". A required port passes with either flag, and
            // an optional parameter passes; the one combination that fails is an optional value
            // input. This lets a module go without a weight or bias, but not without a tensor it
            // works on.
            EXPECT_TRUE(!r.schema->inputs[i].optional || r.schema->inputs[i].parameter);
        }
    }
    // Counts the distinct names, so dropping a row or repeating a name gives 64 and fails. The
    // number has to be raised with each new row. It measures this table alone: a module that was
    // never listed here does not change it.
    EXPECT_EQ(names.size(), 65u);
    // Compares addresses, not contents: schema() on an instance must refer to the very object that
    // static_schema() returns, and an equal copy held in the instance would fail. The temporary
    // module lives until the end of the full expression, so calling schema() on it is valid here.
    // Conv1d is the one module checked this way; the rows above use static_schema() alone.
    EXPECT_EQ(&Conv1dModule({1, 1, 1, 1, 0, 1, false}).schema(), &Conv1dModule::static_schema());
}

}  // namespace test_modules_schemas
