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
// file_index points into; `head_rows` is the order the file keeps its query
// and key rows in (rotate-half for the layouts transformers-based tools
// write), marked on those records. False, with the reason naming the form,
// for a form the engine cannot read (the records are then not to be used).
bool adapt_saved_language_model(std::vector<TensorStorage>& records, const std::vector<std::string>& paths,
                                HeadRowOrder head_rows, std::string* error);

// The order the GGUF converter of language models leaves the query and key
// rows in for the architecture a file names ("general.architecture"): the
// llama-family architectures ("llama", "mistral3") have each head's two
// rotary halves interleaved, the others (Qwen, Gemma, GPT-OSS) keep
// transformers' rotate-half order; unmarked for a file without the key.
HeadRowOrder gguf_head_row_order(const std::string& architecture);

// Brings the records of a language model in a GGUF file (short names, as
// the file holds them) to the runner's form: its query and key rows marked
// with the order the converter left them in, and Gemma 2's block norms,
// which the converter names as Gemma 3's and stores with the 1 of their
// (1 + w) scale added, renamed to Gemma 2's names with the 1 taken out (its
// runner adds it). False, with the reason, when a weight cannot be read.
bool adapt_gguf_language_model(std::vector<TensorStorage>& records, const std::vector<std::string>& paths,
                               const std::string& architecture, std::string* error);
