#pragma once
// Language-model text encoders as transformers saves them, where the runner
// reads a weight under another name or in another form: Gemma 3's four
// block norms (other names, weights for a (1 + w) scale), GPT-OSS's fused
// expert stacks ([experts, in, out] where the runner multiplies by
// [experts, out, in]) and the rotate-half row order of query and key
// projections.
#include <string>
#include <vector>

#include "core/tensor/tensor_storage.h"

// Brings the records of one encoder (named as the runner names them, without
// the role prefix) from the form transformers saved to the runner's:
// renames, folds and marks them in place. `paths` are the files the records'
// file_index points into; `rotate_half_rows` says that the layout the file
// came in is one only transformers writes, so that its query and key rows
// are in rotate-half order. False, with the reason naming the form, for a
// form the engine cannot read (the records are then not to be used).
bool adapt_saved_language_model(std::vector<TensorStorage>& records, const std::vector<std::string>& paths,
                                bool rotate_half_rows, std::string* error);
