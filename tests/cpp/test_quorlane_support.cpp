// Region growing's progress record and parameter readers. The readers take
// Python dicts, so this suite runs an embedded interpreter.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <pybind11/embed.h>

#include "common/dict_readers.hpp"
#include "quorlane/params.hpp"
#include "quorlane/progress.hpp"

namespace py = pybind11;
using namespace quorlane;

namespace {

// The function-local static starts the embedded interpreter on the first call and keeps it alive
// until the test program exits, so tests that run one after another share one interpreter and its
// __main__ globals.
py::scoped_interpreter& interpreter() {
    static py::scoped_interpreter guard;
    return guard;
}

py::dict eval_dict(const char* expr) {
    interpreter();
    // Expressions are evaluated in __main__'s globals, so a class defined there by py::exec, such
    // as Exploding further down, can be named in a later expression.
    return py::eval(expr, py::module_::import("__main__").attr("__dict__")).cast<py::dict>();
}

}  // namespace

TEST(ProgressState, SetNumChunksAndReset) {
    ProgressState s;
    // reset stores the total, and set_num_chunks then sizes the rows; each new row starts with
    // fail_threshold 0.9 and phase 0.
    reset(s, 7);
    set_num_chunks(s, 3);
    std::vector<ChunkStatusRow> rows;
    ASSERT_TRUE(try_copy_chunk_statuses(s, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].fail_threshold, 0.9);
    EXPECT_EQ(rows[2].phase, 0);
    // A negative total is stored as given (-5), and reset also empties the chunk rows that
    // set_num_chunks created.
    reset(s, -5);
    EXPECT_EQ(planekit::progress::total(s), -5);
    ASSERT_TRUE(try_copy_chunk_statuses(s, rows));
    EXPECT_TRUE(rows.empty());
}

TEST(ProgressState, RecordsEvery25thAttemptAndTheFinalSnapshot) {
    ProgressState s;
    set_num_chunks(s, 2);
    ProgressState* ptr = &s;
    // The recorder writes into row 1 of the record. Attempts 1 to 24 leave that row at zero, while
    // attempt 25 is published.
    ChunkProgressRecorder recorder(ptr, 1);
    QuorlaneRuntime snap;
    snap.fail_threshold = 0.9f;
    for (std::uint64_t a = 1; a <= 24; ++a) {
        snap.attempts = a;
        snap.regions = a;
        recorder(snap);
    }
    std::vector<ChunkStatusRow> rows;
    ASSERT_TRUE(try_copy_chunk_statuses(s, rows));
    EXPECT_EQ(rows[1].attempts, 0);
    snap.attempts = 25;
    recorder(snap);
    ASSERT_TRUE(try_copy_chunk_statuses(s, rows));
    EXPECT_EQ(rows[1].attempts, 25);
    // The threshold arrives as a float and is widened to double, so it equals
    // static_cast<double>(0.9f), not the literal 0.9.
    EXPECT_EQ(rows[1].fail_threshold, static_cast<double>(0.9f));
    EXPECT_EQ(rows[1].phase, 0);
    snap.attempts = 31;
    snap.phase = 1;
    // Attempt 31 is not a multiple of 25, yet this snapshot is published with its new phase.
    recorder(snap);
    ASSERT_TRUE(try_copy_chunk_statuses(s, rows));
    EXPECT_EQ(rows[1].attempts, 31);
    EXPECT_EQ(rows[1].phase, 1);
    EXPECT_EQ(rows[0].attempts, 0);
    finish_chunk(&s, 1);
    // finish_chunk marks row 1 with phase 2. Index 9 has no row, but it still raises the done
    // count, which ends at 2.
    finish_chunk(&s, 9);  // outside the rows: only counted
    ASSERT_TRUE(try_copy_chunk_statuses(s, rows));
    EXPECT_EQ(rows[1].phase, 2);
    EXPECT_EQ(planekit::progress::done(s), 2);
}

TEST(ProgressState, NullRecordIgnoresSnapshots) {
    ProgressState* none = nullptr;
    // A null record makes both the recorder and finish_chunk do nothing.
    ChunkProgressRecorder recorder(none, 0);
    QuorlaneRuntime snap;
    snap.attempts = 25;
    recorder(snap);  // must not crash
    finish_chunk(nullptr, 0);
}

TEST(ProgressState, StatusesDoNotWaitForABusyMutex) {
    ProgressState s;
    set_num_chunks(s, 2);
    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        locked = true;
        while (!release) std::this_thread::yield();
    });
    while (!locked) std::this_thread::yield();
    // The output starts with a dummy row, so the test can show that a failed try clears the vector
    // and does not leave stale rows in it.
    std::vector<ChunkStatusRow> rows{{1, 1, 1, 1, 1, 1}};
    // The holder thread has set locked while it owns the mutex, so this call must see the lock as
    // busy and return false rather than block.
    EXPECT_FALSE(try_copy_chunk_statuses(s, rows));
    EXPECT_TRUE(rows.empty());
    release = true;
    holder.join();
    EXPECT_TRUE(try_copy_chunk_statuses(s, rows));
    EXPECT_EQ(rows.size(), 2u);
}

TEST(Params, EmptyDictsGiveDefaults) {
    const QuorlaneParams p = parse_params(eval_dict("{}"));
    EXPECT_EQ(p.epsilon, 0.03f);
    EXPECT_EQ(p.tau, 80u);
    EXPECT_EQ(p.alpha_deg, 0.4712389f);
    // alpha_deg holds radians: the default 0.4712389 converts to 27 degrees.
    EXPECT_EQ(radians_to_degrees(0.4712389f), 27.0f);
    EXPECT_TRUE(p.perform_cca);
    EXPECT_FALSE(p.verbose);
    EXPECT_EQ(p.failrate_window, 64u);
    // A null handle gives the same defaults as an empty dict.
    const QuorlaneParams none = parse_params(py::handle());
    EXPECT_EQ(none.epsilon_multiplier, 3.0f);
    const ChunkingConfig c = parse_chunking(eval_dict("{}"));
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.mode, "auto");
    EXPECT_EQ(c.target_points_per_chunk, 250000u);
    EXPECT_EQ(c.overlap_factor, 3.0f);
    const MergeConfig m = parse_merge(eval_dict("{}"));
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.angle_deg, 5.0f);
    EXPECT_EQ(m.distance_factor, 3.0f);
}

TEST(Params, Clamps) {
    const QuorlaneParams p = parse_params(eval_dict(
        "{'epsilon': float('nan'), 'tau': 2, 'failrate_window': 1, 'seed_min_neighbors': 0,"
        " 'failrate_threshold': 1.0, 'seed_planarity_min': -0.5, 'seed_scattering_max': 1.5,"
        " 'epsilon_multiplier': 0, 'max_dist_from_cent': -3, 'alpha_deg': 90,"
        " 'verbose': 1, 'extra_key_ignored': 'x'}"));
    // A NaN epsilon is replaced by the 1e-6 floor. tau and seed_min_neighbors are raised to 3, and
    // failrate_window is raised to 8.
    EXPECT_EQ(p.epsilon, 1e-6f);
    EXPECT_EQ(p.tau, 3u);
    EXPECT_EQ(p.failrate_window, 8u);
    EXPECT_EQ(p.seed_min_neighbors, 3u);
    EXPECT_EQ(p.failrate_threshold, 0.999f);
    EXPECT_EQ(p.seed_planarity_min, 0.0f);
    EXPECT_EQ(p.seed_scattering_max, 1.0f);
    EXPECT_EQ(p.epsilon_multiplier, 0.001f);
    EXPECT_EQ(p.max_dist_from_cent, 0.001f);
    // The input 90 is read in degrees and stored as pi/2 radians, which is also the cap.
    EXPECT_EQ(p.alpha_deg, 1.5707964f);
    EXPECT_TRUE(p.verbose);
    const QuorlaneParams q = parse_params(eval_dict(
        "{'epsilon': 2e-6, 'failrate_threshold': float('nan'), 'alpha_deg': -10, 'tau': True}"));
    EXPECT_EQ(q.epsilon, 2e-6f);
    // The threshold clamp lets NaN through unchanged, and a negative angle is not raised to zero.
    EXPECT_TRUE(std::isnan(q.failrate_threshold));
    EXPECT_LT(q.alpha_deg, 0.0f);
    EXPECT_EQ(q.tau, 3u);  // True reads 1, then the clamp
    const ChunkingConfig c = parse_chunking(eval_dict(
        "{'overlap_factor': float('nan'), 'target_points_per_chunk': 0, 'chunk_x': 0,"
        " 'mode': b'explicit'}"));
    // A NaN overlap_factor becomes 2.5, not the 3.0 used when the key is absent.
    EXPECT_EQ(c.overlap_factor, 2.5f);
    EXPECT_EQ(c.target_points_per_chunk, 1u);
    EXPECT_EQ(c.chunk_x, 1u);
    EXPECT_EQ(c.mode, "explicit");
    const MergeConfig m = parse_merge(eval_dict(
        "{'angle_deg': 120, 'distance_factor': float('nan')}"));
    EXPECT_EQ(m.angle_deg, 90.0f);
    // A NaN distance_factor becomes 0, while a NaN angle_deg is kept as NaN.
    EXPECT_EQ(m.distance_factor, 0.0f);
    EXPECT_TRUE(std::isnan(parse_merge(eval_dict("{'angle_deg': float('nan')}")).angle_deg));
}

TEST(Params, WrongTypesFailWithCastError) {
    const char* bad[] = {
        "{'tau': 2.0}",           "{'tau': -1}",        "{'epsilon': '0.1'}",
        "{'epsilon': None}",      "{'verbose': 'true'}", "{'tau': 2**64}",
        "{'epsilon': 10**400}",   "{'tau': None}",      "{'verbose': [1]}",
    };
    for (const char* expr : bad) {
        try {
            parse_params(eval_dict(expr));
            ADD_FAILURE() << expr << " was accepted";
        } catch (const py::cast_error& e) {
            // rfind with position 0 only matches at the start, so this checks pybind11's message
            // prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Unable to cast Python instance of type ", 0),
                      0u)
                << e.what();
        }
    }
    // Besides str, the mode reader also accepts bytes, as the Clamps test shows; an int raises a
    // cast error.
    EXPECT_THROW(parse_chunking(eval_dict("{'mode': 5}")), py::cast_error);
}

TEST(Params, NumericConversions) {
    const QuorlaneParams p = parse_params(eval_dict(
        "{'epsilon': 1, 'tau': __import__('decimal').Decimal('7.9'), 'verbose': None,"
        " 'seed_min_neighbors': 2**63}"));
    EXPECT_EQ(p.epsilon, 1.0f);
    // Decimal('7.9') is truncated to 7. A None verbose reads as false, although None for epsilon
    // or tau raises.
    EXPECT_EQ(p.tau, 7u);
    EXPECT_FALSE(p.verbose);
    EXPECT_EQ(p.seed_min_neighbors, std::uint64_t{1} << 63);
    const QuorlaneParams big = parse_params(eval_dict("{'epsilon': 1e300}"));
    // An out-of-range Python float overflows to infinity, while the int 10**400 raises a cast
    // error.
    EXPECT_TRUE(std::isinf(big.epsilon));
}

TEST(DictReaders, HasAndContainmentErrors) {
    py::dict d = eval_dict("{'global_reassign_enabled': None}");
    // A key whose value is None still counts as present.
    EXPECT_TRUE(planekit::dict_has(d, "global_reassign_enabled"));
    EXPECT_FALSE(planekit::dict_has(d, "refine_unassigned"));
    EXPECT_EQ(planekit::dict_get_int(d, "missing", -4), -4);
    // dict_get_int rejects 2**31. dict_get_u32 accepts 2^32 - 1 and rejects 2^32.
    EXPECT_THROW(planekit::dict_get_int(eval_dict("{'k': 2**31}"), "k", 0), py::cast_error);
    EXPECT_EQ(planekit::dict_get_u32(eval_dict("{'k': 4294967295}"), "k", 0), 4294967295u);
    EXPECT_THROW(planekit::dict_get_u32(eval_dict("{'k': 4294967296}"), "k", 0),
                 py::cast_error);
    // A dict subclass whose containment test raises: the error propagates.
    py::exec(R"(
class Exploding(dict):
    def __contains__(self, key):
        raise KeyError('boom')
)", py::module_::import("__main__").attr("__dict__"));
    py::dict exploding = eval_dict("Exploding()");
    // The KeyError from __contains__ is passed on as error_already_set instead of being treated as
    // a missing key.
    EXPECT_THROW(planekit::dict_get_float(exploding, "epsilon", 1.0f), py::error_already_set);
}
