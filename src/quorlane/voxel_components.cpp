/*
 * Splits a subset of points into groups of touching voxels. The subset's padded bounding box is
 * cut into cubic cells whose edge is derived from the radius, and each point is numbered by its
 * cell. Occupied cells that touch are joined by a union-find over cell numbers. The points are
 * then laid out as one flat list per component, with an offsets array. The grid helpers clamp
 * counts and indices to kMaxAxisCells and send NaN or negative values to 0.
 */
#include "quorlane/voxel_components.hpp"

#include <cmath>
#include <numeric>

namespace quorlane {

using planekit::PointCloud;
using planekit::Vec3f;

// With null indices the first count points are read directly; with count 0 the box comes out
// inverted, with each minimum above its maximum.
BoundingBox points_bounding_box(const std::vector<Vec3f>& points, const std::uint32_t* indices,
                                std::size_t count) {
    constexpr float kBig = 3.4028235e38f;
    float lo[3] = {kBig, kBig, kBig};
    float hi[3] = {-kBig, -kBig, -kBig};
    for (std::size_t i = 0; i < count; ++i) {
        const Vec3f& p = points[indices != nullptr ? indices[i] : i];
        for (int a = 0; a < 3; ++a) {
            // Comparisons with NaN are false, so a NaN coordinate changes nothing.
            if (lo[a] > p[a]) lo[a] = p[a];
            if (p[a] > hi[a]) hi[a] = p[a];
        }
    }
    return {lo[0] - 0.001f, lo[1] - 0.001f, lo[2] - 0.001f,
            hi[0] + 0.001f, hi[1] + 0.001f, hi[2] + 0.001f};
}

std::uint64_t grid_axis_count(float ratio) {
    // The negated comparison makes a NaN ratio, like zero or a negative one, yield no cells.
    if (!(ratio > 0.0f)) return 0;
    // For example, a ratio of 3.2 gives 4 cells.
    const float cells = std::ceil(ratio);
    if (cells >= static_cast<float>(kMaxAxisCells)) return kMaxAxisCells;
    return static_cast<std::uint64_t>(cells);
}

std::int64_t grid_axis_index(float quotient, std::uint64_t count) {
    // For example, with count 4 the last cell is 3: a quotient of 3.9 gives 3, 2.5 gives 2, and -1
    // or NaN gives 0.
    if (!(quotient >= 0.0f) || count == 0) return 0;
    const std::uint64_t last = (count < kMaxAxisCells ? count : kMaxAxisCells) - 1;
    if (quotient >= static_cast<float>(last)) return static_cast<std::int64_t>(last);
    return static_cast<std::int64_t>(quotient);
}

namespace {

// Walks to the root, then points every node on the path straight at it, so later finds are
// shorter.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t v) {
    std::uint32_t root = v;
    while (parent[root] != root) root = parent[root];
    while (parent[v] != root) {
        const std::uint32_t next = parent[v];
        parent[v] = root;
        v = next;
    }
    return root;
}

void unite(std::vector<std::uint32_t>& parent, std::vector<std::uint8_t>& rank, std::uint32_t a,
           std::uint32_t b) {
    std::uint32_t ra = find_root(parent, a);
    std::uint32_t rb = find_root(parent, b);
    if (ra == rb) return;
    // Union by rank: the shallower tree hangs under the deeper one, and a tie raises the winner's
    // rank.
    if (rank[ra] < rank[rb]) std::swap(ra, rb);
    parent[rb] = ra;
    if (rank[ra] == rank[rb]) ++rank[ra];
}

/// Half of the 26-neighbourhood: every edge between touching voxels is met
/// once from its lower end, which is enough for the components.
constexpr int kForward[13][3] = {{1, -1, -1}, {1, -1, 0}, {1, -1, 1}, {1, 0, -1}, {1, 0, 0},
                                 {1, 0, 1},   {1, 1, -1}, {1, 1, 0},  {1, 1, 1},  {0, 1, -1},
                                 {0, 1, 0},   {0, 1, 1},  {0, 0, 1}};

}  // namespace

void voxel_connected_components(const PointCloud& cloud, const std::uint32_t* subset,
                                std::size_t count, float radius, VoxelScratch& scratch,
                                Components& out) {
    out.members.clear();
    out.offsets.assign(1, 0);
    if (count == 0) return;

    const BoundingBox box = points_bounding_box(cloud.points, subset, count);
    const float edge = static_cast<float>(static_cast<double>(radius) * 1.1547);
    const std::uint64_t nx = grid_axis_count((box.max_x - box.min_x) / edge);
    const std::uint64_t ny = grid_axis_count((box.max_y - box.min_y) / edge);
    const std::uint64_t nz = grid_axis_count((box.max_z - box.min_z) / edge);

    CellNumbering& cells = scratch.cells;
    cells.reset(count);
    scratch.cell_of.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Vec3f& p = cloud.points[subset[i]];
        const CellKey key{grid_axis_index((p[0] - box.min_x) / edge, nx),
                          grid_axis_index((p[1] - box.min_y) / edge, ny),
                          grid_axis_index((p[2] - box.min_z) / edge, nz)};
        // cell_of maps each subset position, not each cloud index, to its cell number.
        scratch.cell_of[i] = cells.find_or_add(key);
    }

    const std::size_t num_cells = cells.size();
    std::vector<std::uint32_t>& parent = scratch.parent;
    parent.resize(num_cells);
    std::iota(parent.begin(), parent.end(), 0u);
    scratch.rank.assign(num_cells, 0);
    for (std::uint32_t v = 0; v < num_cells; ++v) {
        const CellKey k = cells.keys()[v];
        for (const auto& d : kForward) {
            // A neighbour key may fall outside the grid (index -1 or nx); no point was ever added
            // there, so find reports kAbsent as for any empty cell.
            const std::uint32_t u = cells.find({k.x + d[0], k.y + d[1], k.z + d[2]});
            if (u != kAbsent) unite(parent, scratch.rank, v, u);
        }
    }

    // Number the components by their first position, then lay them out flat.
    std::vector<std::uint32_t>& group_of_root = scratch.group_of_root;
    group_of_root.assign(num_cells, kAbsent);
    // cell_of[i] is read once, just before it is overwritten with i's group.
    std::vector<std::uint32_t>& group_of = scratch.cell_of;
    std::vector<std::size_t>& offsets = out.offsets;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t root = find_root(parent, scratch.cell_of[i]);
        if (group_of_root[root] == kAbsent) {
            // The new group's number is the count of groups made so far, so groups are numbered in
            // order of their first position.
            group_of_root[root] = static_cast<std::uint32_t>(offsets.size() - 1);
            offsets.push_back(0);
        }
        group_of[i] = group_of_root[root];
        // offsets[g + 1] counts group g's points: groups [0, 1, 0, 1] give [0, 2, 2], and the
        // running sum turns this into [0, 2, 4].
        ++offsets[group_of[i] + 1];
    }
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    out.members.resize(count);
    std::vector<std::size_t>& fill = scratch.fill;
    // fill starts at each group's offset and advances as positions are written, so each group
    // lists subset positions in ascending order, e.g. members [0, 2, 1, 3].
    fill.assign(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        out.members[fill[group_of[i]]++] = static_cast<std::uint32_t>(i);
    }
}

}  // namespace quorlane
