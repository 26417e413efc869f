#pragma once
// Which backend the graphs built in a ggml context will run on, for graph
// helpers that only see the context and have a faster CPU-only form (ggml
// custom operations). A runner marks its compute context when it creates it
// and unmarks it before freeing it; unmarked contexts get the portable form.
#include "ggml.h"

void ggml_ext_mark_cpu_context(const ggml_context* ctx, bool on_cpu);
bool ggml_ext_context_on_cpu(const ggml_context* ctx);
