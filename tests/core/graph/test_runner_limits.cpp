// A runner under a cancel and under an exhausted address space: the graph
// stops between two nodes when asked, a context or buffer that cannot be had
// fails the call (or the construction) with a message, and the runner gives
// the same numbers afterwards as a fresh one.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sanitizers.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/conv_chunks.h"
#include "core/kernels/conv_winograd.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

const int kChain = 48;

// y = x * 1.5 - 0.25, kChain times over: one graph node per step.
std::optional<sd::Tensor<float>> run_chain(TestRunner& runner, const sd::Tensor<float>& x, int n_threads) {
    return runner.run(
        [&](GGMLRunnerContext* ctx) {
            ggml_tensor* y = runner.make_input(x);
            for (int i = 0; i < kChain; i++) {
                y = ggml_scale_bias(ctx->ggml_ctx, y, 1.5f, -0.25f);
            }
            return y;
        },
        n_threads);
}

sd::Tensor<float> chain_input() {
    sd::Tensor<float> x({64, 16});
    for (int64_t i = 0; i < x.numel(); i++) x.data()[i] = 0.5f + 0.001f * static_cast<float>(i % 97);
    return x;
}

struct CountingAbort {
    int calls    = 0;
    int stop_at  = 0;  // answers true from this call on; 0 never
    static bool ask(void* data) {
        auto* self = static_cast<CountingAbort*>(data);
        self->calls++;
        return self->stop_at > 0 && self->calls >= self->stop_at;
    }
};

}  // namespace

TEST(RunnerAbort, StopsAtTheNodeAfterTheRequestAndStaysUsable) {
    const sd::Tensor<float> x = chain_input();
    TestRunner fresh;
    const auto expected = run_chain(fresh, x, 2);
    ASSERT_TRUE(expected.has_value());

    struct Case {
        const char* label;
        int stop_at;     // the abort check that first answers true (0: none)
        int n_threads;
    };
    // The engine asks once before the graph, then ggml once after each node.
    const Case cases[] = {
        {"before the first node", 1, 2},
        {"after the first node", 2, 2},
        {"mid-graph", 20, 2},
        {"mid-graph, one thread", 20, 1},
        {"after the last node", kChain + 1, 2},
        {"never", 0, 2},
    };
    TestRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CountingAbort abort;
        abort.stop_at = c.stop_at;
        std::optional<sd::Tensor<float>> got;
        {
            SDGraphAbortScope scope(&CountingAbort::ask, &abort);
            got = run_chain(runner, x, c.n_threads);
        }
        if (c.stop_at == 0) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(abort.calls, kChain + 1) << "asked once before the graph and after every node";
            EXPECT_EQ(got->values(), expected->values());
        } else {
            EXPECT_FALSE(got.has_value());
            EXPECT_EQ(abort.calls, c.stop_at) << "no node runs after the check that asked to stop";
        }
        // Outside the scope the same runner computes as a fresh one.
        const auto again = run_chain(runner, x, c.n_threads);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->values(), expected->values());
    }
}

namespace {

// One long operation of ours over many work items (over a large image each
// runs for seconds), built on a runner whose parameters it creates.
struct LongOp {
    const char* label;
    std::function<void(TestRunner&)> params;  // creates and fills the weights (after: alloc_params)
    std::function<ggml_tensor*(TestRunner&, GGMLRunnerContext*)> build;
};

std::vector<float> pattern(int64_t n, int a, int m, float scale, float shift) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) v[static_cast<size_t>(i)] = scale * static_cast<float>((i * a) % m) + shift;
    return v;
}

std::vector<LongOp> long_ops() {
    // The runner reads its inputs when the graph runs: they live with the
    // operations.
    using T = std::shared_ptr<sd::Tensor<float>>;
    auto input = [](std::vector<int64_t> shape, int a, int m, float scale, float shift) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return std::make_shared<sd::Tensor<float>>(shape, pattern(n, a, m, scale, shift));
    };
    std::vector<LongOp> ops;
    const int64_t D = 16, H = 4, Lq = 4096, Lk = 256;
    const T q = input({D, H, Lq, 1}, 7, 23, 0.01f, -0.1f);
    const T k = input({D, H, Lk, 1}, 5, 19, 0.02f, -0.2f);
    const T v = input({D, H, Lk, 1}, 3, 17, 0.03f, -0.25f);
    ops.push_back({"tiled attention", nullptr, [=](TestRunner& r, GGMLRunnerContext* ctx) {
                       return ggml_attention_tiled(ctx->ggml_ctx, r.make_input(*q), r.make_input(*k),
                                                   r.make_input(*v), nullptr, 0.25f);
                   }});
    // F16 weights on the panel and Winograd convolutions and the product.
    auto conv_weights = [](TestRunner& r) {
        ggml_tensor* w = ggml_new_tensor_4d(r.params_ctx, GGML_TYPE_F16, 3, 3, 32, 64);
        r.alloc_params();
        set_tensor_f32(w, pattern(3 * 3 * 32 * 64, 11, 29, 0.004f, -0.05f));
    };
    auto weight   = [](TestRunner& r) { return ggml_get_first_tensor(r.params_ctx); };
    const T image = input({96, 96, 32, 1}, 13, 31, 0.03f, -0.4f);
    ops.push_back({"panel convolution", conv_weights, [=](TestRunner& r, GGMLRunnerContext* ctx) {
                       ggml_tensor* x = r.make_input(*image);
                       EXPECT_TRUE(ggml_conv_2d_panels_supported(weight(r), x, 2, 2, 1, 1, 1, 1));
                       return ggml_conv_2d_panels(ctx->ggml_ctx, weight(r), x, 2, 2, 1, 1, 1, 1);
                   }});
    ops.push_back({"Winograd convolution", conv_weights, [=](TestRunner& r, GGMLRunnerContext* ctx) {
                       ggml_tensor* x = r.make_input(*image);
                       ggml_tensor* b = nullptr;
                       EXPECT_TRUE(ggml_conv_2d_winograd_fits(weight(r), x, 1, 1, 1, 1, 1, 1, 2));
                       return ggml_conv_2d_winograd(ctx->ggml_ctx, weight(r), x, 1, 1, 2, &b);
                   }});
    const T rows = input({256, 2048}, 17, 41, 0.02f, -0.4f);
    ops.push_back({"F16-weight product",
                   [](TestRunner& r) {
                       ggml_tensor* w = ggml_new_tensor_2d(r.params_ctx, GGML_TYPE_F16, 256, 512);
                       r.alloc_params();
                       set_tensor_f32(w, pattern(256 * 512, 7, 37, 0.003f, -0.05f));
                   },
                   [=](TestRunner& r, GGMLRunnerContext* ctx) {
                       return ggml_mul_mat_f16w(ctx->ggml_ctx, weight(r), r.make_input(*rows));
                   }});
    return ops;
}

}  // namespace

// A stop asked while one of these runs ends it after the work item in hand
// and the graph after it; the same runner then computes as before.
TEST(RunnerAbort, StopsInsideALongOperation) {
    for (const LongOp& op : long_ops()) {
        SCOPED_TRACE(op.label);
        auto weights = std::make_shared<RecordingWeightManager>();  // the runner holds it weakly
        TestRunner runner(weights);
        if (op.params) op.params(runner);
        // ggml asks after every node it computes (it skips views, reshapes
        // and permutations): the asks before the operation, its last node.
        int asks_before = 0;
        auto run_op     = [&](int n_threads) {
            return runner.run(
                [&](GGMLRunnerContext* ctx) {
                    ggml_tensor* y     = op.build(runner, ctx);
                    ggml_cgraph* probe = ggml_new_graph(ctx->ggml_ctx);
                    ggml_build_forward_expand(probe, y);
                    asks_before = 1;  // the engine's, before the graph
                    for (int i = 0; i + 1 < ggml_graph_n_nodes(probe); i++) {
                        const ggml_op o = ggml_graph_node(probe, i)->op;
                        if (o != GGML_OP_NONE && o != GGML_OP_RESHAPE && o != GGML_OP_VIEW && o != GGML_OP_PERMUTE &&
                            o != GGML_OP_TRANSPOSE) {
                            asks_before++;
                        }
                    }
                    return y;
                },
                n_threads);
        };
        const auto expected = run_op(1);
        ASSERT_TRUE(expected.has_value());

        // Unstopped, thread 0 also asks before each of its work items.
        CountingAbort never;
        {
            SDGraphAbortScope scope(&CountingAbort::ask, &never);
            const auto whole = run_op(1);
            ASSERT_TRUE(whole.has_value());
            EXPECT_EQ(whole->values(), expected->values());
        }
        ASSERT_GT(never.calls, asks_before + 1 + 8) << "the operation does not ask between its work items";

        struct Case {
            int stop_at;  // the ask that first answers true
            int n_threads;
        };
        // Thread 0's first item (every thread starts with one of its own),
        // and one halfway through the items of a lone thread.
        const int first    = asks_before + 1;
        const Case cases[] = {{first, 1}, {(first + never.calls) / 2, 1}, {first, 2}, {first, 3}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "stop at ask " << c.stop_at << " of " << never.calls << ", "
                                            << c.n_threads << " threads");
            CountingAbort abort;
            abort.stop_at = c.stop_at;
            std::optional<sd::Tensor<float>> got;
            {
                SDGraphAbortScope scope(&CountingAbort::ask, &abort);
                got = run_op(c.n_threads);
            }
            EXPECT_FALSE(got.has_value());
            // Thread 0 asks no more; ggml asks once after the node and stops.
            EXPECT_EQ(abort.calls, c.stop_at + 1);
            const auto again = run_op(c.n_threads);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->values(), expected->values());
        }
    }
}

TEST(RunnerAbort, InnermostScopeDecides) {
    const sd::Tensor<float> x = chain_input();
    TestRunner runner;
    CountingAbort outer, inner;
    outer.stop_at = 1;
    SDGraphAbortScope outer_scope(&CountingAbort::ask, &outer);
    {
        SDGraphAbortScope inner_scope(&CountingAbort::ask, &inner);
        EXPECT_TRUE(run_chain(runner, x, 2).has_value());
    }
    EXPECT_EQ(outer.calls, 0);
    EXPECT_FALSE(run_chain(runner, x, 2).has_value());
}

namespace {

// Address space the process holds now, from /proc/self/statm (pages).
long long address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    return pages * static_cast<long long>(::sysconf(_SC_PAGESIZE));
}

void limit_address_space(long long headroom) {
    struct rlimit lim;
    ::getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = static_cast<rlim_t>(address_space_bytes() + headroom);
    ::setrlimit(RLIMIT_AS, &lim);
}

// Takes up the allocator's free blocks of `size` bytes (earlier runners of
// this process left some), so that the next such allocation has to map new
// address space. The blocks are kept until the child ends.
void use_up_free_blocks(size_t size) {
    for (int i = 0; i < 64; i++) {
        const long long before = address_space_bytes();
        if (std::malloc(size) == nullptr || address_space_bytes() > before) {
            return;
        }
    }
}

void lift_address_space_limit() {
    struct rlimit lim;
    ::getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_AS, &lim);
}

// Exit codes of a process under a limit (not 1, which a failed assertion of
// the test run gives).
enum ChildResult { kAsExpected = 0, kNoRefusal = 20, kWrongMessage = 21, kNotUsableAfter = 22, kWrongValues = 23 };

}  // namespace

// Each case runs in a child whose address space is lowered just above what
// it holds: the runner's contexts cannot be had, and the call (or the
// construction) fails with a message instead of ggml stopping the process.
// With the limit lifted the same runner computes the expected values.
TEST(RunnerMemory, ContextsThatCannotBeHadFailCleanly) {
#if QD_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
    // Each case and the reference run in a new process: the free blocks and
    // compute threads of earlier tests in this one would hold what the
    // limit is meant to refuse.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const sd::Tensor<float> x = chain_input();
    // The processes start this test anew: they take the file name from the
    // environment the first run set.
    const std::string own = ::testing::TempDir() + "runner_limits_" + std::to_string(::getpid()) + ".f32";
    ::setenv("QD_RUNNER_LIMITS_VALUES", own.c_str(), 0);
    const std::string values_file = std::getenv("QD_RUNNER_LIMITS_VALUES");
    EXPECT_EXIT(
        {
            TestRunner runner;
            auto y = run_chain(runner, x, 1);
            if (!y.has_value()) ::_exit(kNotUsableAfter);
            std::ofstream(values_file, std::ios::binary)
                .write(reinterpret_cast<const char*>(y->data()), static_cast<std::streamsize>(y->numel() * sizeof(float)));
            ::_exit(kAsExpected);
        },
        ::testing::ExitedWithCode(kAsExpected), "");
    auto read_expected = [&]() {
        std::ifstream in(values_file, std::ios::binary);
        std::vector<float> v(static_cast<size_t>(x.numel()));
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
        return in ? v : std::vector<float>();
    };

    struct Case {
        const char* label;
        bool construct_under_limit;  // the runner itself is made under the limit
        long long headroom;          // bytes of address space left
        const char* message;         // in the error the refusal gives
    };
    // The parameter context takes 32768 tensor headers (about 12 MB), the
    // compute context ten times as many.
    const Case cases[] = {
        {"parameter context", true, 2ll << 20, "insufficient memory for a runner's parameter context"},
        {"compute context", false, 40ll << 20, "insufficient memory for the compute context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto under_limit = [&]() {
            const std::vector<float> expected = read_expected();
            std::string log;
            sd_set_log_callback(
                [](sd_log_level_t, const char* text, void* data) { *static_cast<std::string*>(data) += text; },
                &log);
            std::unique_ptr<TestRunner> runner;
            if (c.construct_under_limit) {
                use_up_free_blocks(ggml_tensor_overhead() * 32768);
                limit_address_space(c.headroom);
                try {
                    runner = std::make_unique<TestRunner>();
                    ::_exit(kNoRefusal);
                } catch (const std::bad_alloc& e) {
                    log += e.what();
                }
                lift_address_space_limit();
                runner = std::make_unique<TestRunner>();
            } else {
                runner = std::make_unique<TestRunner>();
                limit_address_space(c.headroom);
                if (run_chain(*runner, x, 1).has_value()) ::_exit(kNoRefusal);
                lift_address_space_limit();
            }
            if (log.find(c.message) == std::string::npos) {
                std::fprintf(stderr, "log: %s\n", log.c_str());
                ::_exit(kWrongMessage);
            }
            auto y = run_chain(*runner, x, 1);
            if (!y.has_value()) ::_exit(kNotUsableAfter);
            ::_exit(!expected.empty() && y->values() == expected ? kAsExpected : kWrongValues);
        };
        EXPECT_EXIT(under_limit(), ::testing::ExitedWithCode(kAsExpected), "");
    }
    std::remove(values_file.c_str());
}
