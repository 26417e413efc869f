#pragma once
// One key block of the tiled attention kernel (attention_tiled_kernel.inc,
// built once per instruction set). Plain data only: this header is read by
// translation units built with different instruction sets.
#include <stddef.h>

// Queries run along the vector lanes: the block holds `nq` query columns
// (a multiple of the kernel's query tile), `bq` floats apart per row.
struct QdAttnBlock {
    const float* qt;        // [d][bq]: queries, scaled by scale * log2(e)
    ptrdiff_t bq;           // row length of qt, s, o (at most kQdAttnMaxBq)
    ptrdiff_t nq;           // query columns to compute (multiple of the tile)
    ptrdiff_t d;            // key width
    const float* k;         // key j at k + j * ks, d floats
    ptrdiff_t ks;
    ptrdiff_t nk;           // keys in the block (at least 1)
    const float* v;         // value j at v + j * vs, dv floats
    ptrdiff_t vs;
    ptrdiff_t dv;           // value width
    const float* bias_t;    // [nk][bq] added to the scores (log2 units), or null
    const float* bias_key;  // [nk] added to every query's scores, or null
    float* s;               // [nk][bq] scratch for scores / probabilities
    float* o;               // [dv][bq] running output, rescaled as the maximum moves
    float* m;               // [bq] running maximum (log2 units), -inf at the start
    float* l;               // [bq] running sum of probabilities
};

constexpr ptrdiff_t kQdAttnMaxBq = 256;
