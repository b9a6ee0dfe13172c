// The border writer: how each mode extends a signal past its ends.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wavelet/filter_padding.h"

namespace kestrine::wavelet {
namespace {

std::vector<float> pad(std::vector<float> signal, std::size_t left, std::size_t right,
                       BorderMode mode) {
    std::vector<float> arena(signal.size() + left + right, -99.0f);
    const ArenaWriter1d write = MakeArenaFactoryProvider::make_arena_writer_1d_executor();
    EXPECT_TRUE(write(signal, arena, left, right, mode).has_value());
    return arena;
}

struct PadCase {
    const char* name;
    std::vector<float> signal;
    std::size_t left;
    std::size_t right;
    BorderMode mode;
    std::vector<float> expected;
};

TEST(BorderWriter, ExtendsByMode) {
    const std::vector<PadCase> cases = {
        {"wrap", {1, 2, 3}, 2, 2, BorderMode::Wrap, {2, 3, 1, 2, 3, 1, 2}},
        {"symmetric", {1, 2, 3}, 2, 2, BorderMode::Symmetric, {2, 1, 1, 2, 3, 3, 2}},
        {"reflect", {1, 2, 3}, 2, 2, BorderMode::Reflect, {3, 2, 1, 2, 3, 2, 1}},
        {"clamp", {1, 2, 3}, 2, 2, BorderMode::Clamp, {1, 1, 1, 2, 3, 3, 3}},
        {"zeros", {1, 2, 3}, 2, 2, BorderMode::Zeros, {0, 0, 1, 2, 3, 0, 0}},
        // Uneven pads, as the generic executor uses them for odd lengths.
        {"wrap uneven", {1, 2, 3, 4, 5}, 1, 3, BorderMode::Wrap, {5, 1, 2, 3, 4, 5, 1, 2, 3}},
        {"no pads", {1, 2}, 0, 0, BorderMode::Reflect, {1, 2}},
        // A single sample has no neighbour to reflect about.
        {"reflect one", {7}, 3, 2, BorderMode::Reflect, {7, 7, 7, 7, 7, 7}},
        {"symmetric one", {7}, 2, 2, BorderMode::Symmetric, {7, 7, 7, 7, 7}},
        {"reflect two", {1, 2}, 3, 3, BorderMode::Reflect, {2, 1, 2, 1, 2, 1, 2, 1}},
        // Pads longer than the signal keep the periodic rule at any distance.
        {"wrap far",
         {1, 2, 3},
         7,
         7,
         BorderMode::Wrap,
         {3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1}},
        {"symmetric far",
         {1, 2, 3},
         7,
         7,
         BorderMode::Symmetric,
         {1, 1, 2, 3, 3, 2, 1, 1, 2, 3, 3, 2, 1, 1, 2, 3, 3}},
        {"reflect far",
         {1, 2, 3},
         6,
         6,
         BorderMode::Reflect,
         {3, 2, 1, 2, 3, 2, 1, 2, 3, 2, 1, 2, 3, 2, 1}},
        // Nothing to extend: the border is silence, not a division by zero.
        {"empty wrap", {}, 2, 1, BorderMode::Wrap, {0, 0, 0}},
        {"empty clamp", {}, 1, 1, BorderMode::Clamp, {0, 0}},
    };
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pad(c.signal, c.left, c.right, c.mode), c.expected);
    }
}

TEST(BorderWriter, DispatchIsResolvedOnceForAllThreads) {
    std::vector<ArenaWriter1d> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back(
            [&seen, i] { seen[i] = MakeArenaFactoryProvider::make_arena_writer_1d_executor(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (ArenaWriter1d writer : seen) {
        EXPECT_EQ(writer, &write_arena_1d_impl);
    }
}

TEST(BorderWriterDeathTest, ArenaOfWrongLengthStopsTheProgram) {
    const std::vector<float> signal = {1, 2, 3};
    std::vector<float> arena(6);
    EXPECT_DEATH((void)write_arena_1d_impl(signal, arena, 2, 2, BorderMode::Wrap),
                 "internal error: entered unreachable code");
    // Pad counts whose sum wraps around must not pass for a match.
    EXPECT_DEATH((void)write_arena_1d_impl(signal, arena, SIZE_MAX, 4, BorderMode::Wrap),
                 "internal configuration error");
}

}  // namespace
}  // namespace kestrine::wavelet
