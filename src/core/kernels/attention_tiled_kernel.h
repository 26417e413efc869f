#pragma once
// One key block of the tiled attention kernel (attention_tiled_kernel.inc,
// built once per instruction set). Plain data only: this header is read by
// translation units built with different instruction sets.
#include <stddef.h>

// Queries run along the vector lanes, in tiles of QW queries (the kernel's
// query tile). Per-query arrays are tile-major: element (row r, query i)
// of an array with R rows sits at (i / QW) * R * QW + r * QW + i % QW.
struct QdAttnBlock {
    const float* qt;        // [d rows]: queries, scaled by scale * log2(e)
    ptrdiff_t nq;           // queries to compute (a multiple of QW)
    ptrdiff_t d;            // key width
    const float* k;         // key j at k + j * ks, d floats
    ptrdiff_t ks;
    ptrdiff_t nk;           // keys in the block (at least 1)
    const float* v;         // value j at v + j * vs, dv floats
    ptrdiff_t vs;
    ptrdiff_t dv;           // value width
    const float* bias_t;    // [nk rows] added to the scores (log2 units), or null
    const float* bias_key;  // [nk] added to every query's scores, or null
    float* s;               // [nk rows] scratch for scores / probabilities
    float* o;               // [dv rows] running output, rescaled as the maximum moves
    float* m;               // [nq] running maximum (log2 units), -inf at the start
    float* l;               // [nq] running sum of probabilities
};

constexpr ptrdiff_t kQdAttnMaxBq = 256;

// One key block of the BF16 form (isa/attention_tiled_avx512bf16.cpp):
// queries, keys, values and probabilities as BF16 pairs, each 32-bit pair
// holding two neighbours along the sum the dot instruction forms (the even
// one in the low half, zero past the end). Scores, softmax and output stay
// F32. Per-query arrays are tile-major as above.
struct QdAttnBlockBf16 {
    const unsigned* qt;     // [d2 rows]: pairs of query elements 2c, 2c+1 (scaled as above)
    ptrdiff_t nq;           // queries to compute (a multiple of QW)
    ptrdiff_t d2;           // key width in pairs
    const unsigned* k;      // key j's pairs at k + j * d2
    ptrdiff_t nk;           // keys in the block (at least 1)
    const unsigned* v;      // pair row j2 (keys 2 j2 and 2 j2 + 1, element c at [c]) at v + j2 * dv
    ptrdiff_t dv;           // value width
    const float* bias_t;    // as in QdAttnBlock
    const float* bias_key;
    float* s;               // [nk rows] scores; the probabilities' pairs overwrite its first rows
    float* o;               // [dv rows] running output
    float* m;               // [nq] running maximum rounded up to an integer (log2 units), -inf at the start
    float* l;               // [nq] running sum of the BF16-rounded probabilities
};
