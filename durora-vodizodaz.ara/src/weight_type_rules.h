// Which element type each catalogued tensor is loaded as: one weight type
// for every tensor, per-tensor rules that pick a type by a regular
// expression searched in the tensor name, and the one test of whether a
// tensor may be converted at all (biases, scales, embeddings, input and
// output projections and rows that do not fill whole blocks keep their
// stored type). Also the stored-type statistics the engine reports.
//
// A rules text is "pattern=type" pieces separated by ','. Every pattern is
// compiled before any record changes, so a bad pattern leaves every target
// type as it was. Patterns are matched by a state-set (polynomial) search
// rather than by backtracking: the backtracking matcher recurses once per
// character and state, so a nested pattern or a long tensor name from a
// weight file would overflow the stack. Back-references are therefore not
// available in rule patterns.
#pragma once

#include "model_io/tensor_storage.h"

#include "dade.h"

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

struct dade_backend;

// Longer patterns are refused: the standard library compiles regular
// expressions recursively, so a huge pattern could exhaust the stack.
constexpr size_t kMaxTensorTypeRulePattern = 1024;
// Longer tensor names are refused while rules are set: a search tries every
// start position, so its time grows with the square of the name's length.
constexpr size_t kMaxTensorTypeRuleName = 4096;

using TensorTypeRule = std::pair<std::string, dade_type>;
using WeightTypeStat = std::map<dade_type, uint64_t>;

// A rule pattern that cannot be compiled or matched; a regular-expression
// error whose text names the pattern (weight_type_rule_error.h, which a
// source that catches it includes: the includers of these declarations, every
// source over model_loader.h, need not parse <regex>).
class TensorTypeRuleError;

// The rules in text order. Empty pieces are skipped; a piece without '=' or
// with a type name this build cannot load is skipped with the warning
// "ignoring invalid quant override "<piece>"". Type names are the tensor
// library's, case-sensitive ("q5_K", not "q5_k").
std::vector<TensorTypeRule> parse_tensor_type_rules(const std::string & text);

// Whether the record may be loaded as `type` (DADE_TYPE_COUNT: no).
bool tensor_should_be_converted(const TensorStorage & ts, dade_type type);

// Sets every record's target_type: the type of the first rule whose pattern
// is found in its name, else `wtype`, kept only where the record may be
// converted to it (a matching rule never falls back to `wtype`). Throws
// TensorTypeRuleError, with one error line logged, and changes nothing when
// a pattern is invalid, too long or fails to match, or when rules are given
// and a name is longer than kMaxTensorTypeRuleName.
void apply_tensor_type_rules(TensorStorageMap & tensors, dade_type wtype, const std::string & rules);

// Counts of the loaded types of the records whose names contain one of
// `parts` (every record when `parts` is empty).
WeightTypeStat weight_type_stat(const TensorStorageMap & tensors, const std::vector<std::string> & parts);

// Bytes the tensors would take as parameters with `wtype` wherever they may
// be converted, each padded by the backend's alignment (128 without one).
int64_t params_mem_size(const TensorStorageMap & tensors, dade_backend * backend, dade_type wtype);
