// A runner under a cancel and under an exhausted address space: the graph
// stops between two nodes when asked, a context or buffer that cannot be had
// fails the call (or the construction) with a message, and the runner gives
// the same numbers afterwards as a fresh one.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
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

enum ChildResult { kAsExpected = 0, kNoRefusal = 1, kWrongMessage = 2, kNotUsableAfter = 3, kWrongValues = 4 };

}  // namespace

// Each case runs in a child whose address space is lowered just above what
// it holds: the runner's contexts cannot be had, and the call (or the
// construction) fails with a message instead of ggml stopping the process.
// With the limit lifted the same runner computes the expected values.
TEST(RunnerMemory, ContextsThatCannotBeHadFailCleanly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
    const sd::Tensor<float> x = chain_input();
    std::vector<float> expected;
    {
        // Computed in a child as well: the parent never starts compute
        // threads it would fork.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TestRunner runner;
            auto y = run_chain(runner, x, 1);
            const size_t n = y.has_value() ? y->values().size() : 0;
            (void)!::write(fds[1], &n, sizeof(n));
            if (n > 0) (void)!::write(fds[1], y->data(), n * sizeof(float));
            ::_exit(0);
        }
        ::close(fds[1]);
        size_t n = 0;
        ASSERT_EQ(::read(fds[0], &n, sizeof(n)), static_cast<ssize_t>(sizeof(n)));
        expected.resize(n);
        size_t got = 0;
        while (got < n * sizeof(float)) {
            const ssize_t r = ::read(fds[0], reinterpret_cast<char*>(expected.data()) + got, n * sizeof(float) - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_EQ(got, n * sizeof(float));
        ASSERT_GT(n, 0u);
    }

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
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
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
            ::_exit(y->values() == expected ? kAsExpected : kWrongValues);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
    }
}
