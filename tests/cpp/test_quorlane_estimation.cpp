// Medians and the seeded sample of the parameter estimate.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "common/bounded_draw.hpp"
#include "quorlane/estimation.hpp"

using namespace quorlane;

// median returns 0 for an empty input and averages the two middle values for an even count: {1, 2,
// 3, 4} gives (2 + 3) / 2 = 2.5.
TEST(Median, SelectsMiddleRanks) {
    struct Case {
        std::vector<float> values;
        float expected;
    };
    const std::vector<Case> cases = {
        {{}, 0.0f},
        {{7.0f}, 7.0f},
        {{1.0f, 2.0f, 3.0f, 4.0f}, 2.5f},
        {{3.0f, 1.0f, 2.0f}, 2.0f},
        {{4.0f, 4.0f, 1.0f, 9.0f, 4.0f, 0.5f}, 4.0f},
        {{0.1f, 0.2f}, (0.2f + 0.1f) * 0.5f},
    };
    for (const Case& c : cases) {
        // Each case passes a fresh copy, so a call that reorders its input cannot disturb the
        // cases.
        std::vector<float> values = c.values;
        EXPECT_EQ(median(values), c.expected);
    }
}

TEST(Median, RanksNanAboveNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> values{nan, 3.0f, nan, 1.0f, 2.0f};
    // NaN ranks above every number: the order 1, 2, 3, NaN, NaN puts 3 in the middle.
    EXPECT_EQ(median(values), 3.0f);
    std::vector<float> all_nan(9, nan);
    EXPECT_TRUE(std::isnan(median(all_nan)));
}

TEST(MedianOfCounts, ConvertsToFloat) {
    EXPECT_EQ(median_of_counts({}), 0.0f);
    // {3, 4} averages to 3.5 after conversion to float.
    EXPECT_EQ(median_of_counts({3, 4}), 3.5f);
    EXPECT_EQ(median_of_counts({5, 1, 9}), 5.0f);
    // 2^24 + 1 is not a float: it rounds to 2^24 before the median.
    EXPECT_EQ(median_of_counts({16777217}), 16777216.0f);
}

TEST(ShuffledPrefix, EqualsPrefixOfFullForwardPass) {
    for (std::uint64_t n : std::vector<std::uint64_t>{1, 2, 5, 97, 1000}) {
        for (std::uint32_t seed : {0u, 1u, 4294967295u}) {
            std::mt19937 gen(seed);
            std::vector<std::uint64_t> full(n);
            std::iota(full.begin(), full.end(), 0);
            // Reference pass: for each i from 1 it draws j with bounded_draw(gen, i + 1) and swaps
            // unless j equals i.
            for (std::uint64_t i = 1; i < n; ++i) {
                const std::uint64_t j = planekit::bounded_draw(gen, i + 1);
                if (j != i) std::swap(full[i], full[j]);
            }
            for (std::uint64_t g : std::vector<std::uint64_t>{1, 2, n / 2 + 1, n}) {
                // For n = 1 the candidate g = 2 exceeds n and is skipped.
                if (g > n) continue;
                // The first g indices from shuffled_prefix must match the full pass for the same
                // seed.
                const std::vector<std::uint64_t> prefix = shuffled_prefix(n, g, seed);
                const std::vector<std::uint64_t> expected(full.begin(), full.begin() + g);
                EXPECT_EQ(prefix, expected) << "n=" << n << " g=" << g << " seed=" << seed;
            }
        }
    }
}

TEST(EstimateParameters, EmptyCloudKeepsDefaults) {
    // An empty cloud returns the default estimate, with no sample used and zero time.
    const ParameterEstimate e = estimate_parameters(planekit::PointCloud{}, 50000, 3);
    EXPECT_EQ(e.epsilon, 0.03);
    EXPECT_EQ(e.tau, 80u);
    EXPECT_EQ(e.alpha_deg, 29.0);
    EXPECT_EQ(e.sample_size_used, 0u);
    EXPECT_EQ(e.estimate_seconds, 0.0);
}
