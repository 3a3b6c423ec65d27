// Reading and clamping of the merge parameters. The reader takes a Python dict,
// so this suite runs an embedded interpreter.

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <string>

#include "ostravin/params_reader.hpp"

namespace py = pybind11;
using ostravin::OstravinParams;
using ostravin::read_params;

namespace {

OstravinParams read(const char* expr) {
    // Static, so the embedded interpreter starts on the first call and stays up for every later
    // test; py::eval and the import need it running.
    static py::scoped_interpreter interpreter;
    // Evaluates the expression in __main__'s globals, so builtins such as __import__ and float
    // resolve.
    return read_params(py::eval(expr, py::module_::import("__main__").attr("__dict__")));
}

// Returns the message of a py::cast_error, or "accepted" when reading succeeds; any other
// exception propagates.
std::string cast_error_of(const char* expr) {
    try {
        read(expr);
    } catch (const py::cast_error& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(OstravinParams, Defaults) {
    // An empty dict and a null handle must both yield the defaults.
    for (const OstravinParams& p : {read("{}"), read_params(py::handle())}) {
        EXPECT_EQ(p.neighbor_radius, 0.05f);
        EXPECT_EQ(p.min_contact_points, 5);
        EXPECT_EQ(p.planarity_threshold, 0.6f);
        EXPECT_EQ(p.normal_angle_deg, 10.0f);
        EXPECT_EQ(p.plane_distance_threshold, 0.03f);
        EXPECT_EQ(p.min_region_size, 20);
    }
}

TEST(OstravinParams, Clamps) {
    const OstravinParams low = read(
        "{'neighbor_radius': 0, 'min_contact_points': 0, 'planarity_threshold': -1,"
        " 'normal_angle_deg': 120, 'plane_distance_threshold': -0.5, 'min_region_size': -4}");
    // Lower clamps: radius 1e-6, the contact and size minimums 1, the thresholds 0. The angle is
    // capped at 90 from above.
    EXPECT_EQ(low.neighbor_radius, 1e-6f);
    EXPECT_EQ(low.min_contact_points, 1);
    EXPECT_EQ(low.planarity_threshold, 0.0f);
    EXPECT_EQ(low.normal_angle_deg, 90.0f);
    EXPECT_EQ(low.plane_distance_threshold, 0.0f);
    EXPECT_EQ(low.min_region_size, 1);

    const OstravinParams nan = read(
        "{'neighbor_radius': float('nan'), 'planarity_threshold': float('nan'),"
        " 'normal_angle_deg': float('nan'), 'plane_distance_threshold': float('nan')}");
    // A NaN radius and a NaN plane distance fall to their lower bounds, while a NaN planarity
    // threshold and a NaN angle pass through unchanged.
    EXPECT_EQ(nan.neighbor_radius, 1e-6f);
    EXPECT_TRUE(std::isnan(nan.planarity_threshold));
    EXPECT_TRUE(std::isnan(nan.normal_angle_deg));
    EXPECT_EQ(nan.plane_distance_threshold, 0.0f);

    const OstravinParams kept = read(
        "{'neighbor_radius': -3, 'planarity_threshold': 2, 'normal_angle_deg': -1,"
        " 'min_region_size': 2**31 - 1, 'neighbour_radius': 9}");
    EXPECT_EQ(kept.neighbor_radius, 1e-6f);
    EXPECT_EQ(kept.planarity_threshold, 1.0f);
    EXPECT_EQ(kept.normal_angle_deg, 0.0f);
    // The int32 maximum is kept unchanged.
    EXPECT_EQ(kept.min_region_size, 2147483647);
}

TEST(OstravinParams, IntegerConversions) {
    const OstravinParams p = read(
        "{'min_contact_points': True, 'min_region_size': __import__('fractions').Fraction(-7, 2),"
        " 'neighbor_radius': 1}");
    // True converts to 1, and an integer 1 is accepted for the float radius.
    EXPECT_EQ(p.min_contact_points, 1);
    EXPECT_EQ(p.min_region_size, 1);  // int() gives -3, then the clamp
    EXPECT_EQ(p.neighbor_radius, 1.0f);
    // Decimal 33.9 converts by truncation to 33.
    EXPECT_EQ(read("{'min_region_size': __import__('decimal').Decimal('33.9')}").min_region_size,
              33);
}

TEST(OstravinParams, WrongTypesFailWithTheFirstKeyInOrder) {
    const std::string prefix = "Unable to cast Python instance of type ";
    // Each entry fails conversion: a float for an integer field, integers outside int32, None,
    // strings and a complex number.
    const char* bad[] = {
        "{'min_contact_points': 2.0}",     "{'min_region_size': 2**31}",
        "{'min_region_size': -2**31 - 1}", "{'min_contact_points': None}",
        "{'min_contact_points': '5'}",     "{'neighbor_radius': '0.1'}",
        "{'planarity_threshold': None}",   "{'min_region_size': 1j}",
    };
    for (const char* expr : bad) {
        EXPECT_EQ(cast_error_of(expr).rfind(prefix, 0), 0u) << expr;
    }
    // Keys are read in field order: neighbor_radius before min_region_size.
    EXPECT_EQ(cast_error_of("{'min_region_size': 2.0, 'neighbor_radius': 'x'}")
                  .rfind(prefix + "<class 'str'>", 0),
              0u);
    // -2^31 is inside int32, so it converts and is then clamped to 1.
    EXPECT_EQ(read("{'min_region_size': -2**31}").min_region_size, 1);
}
