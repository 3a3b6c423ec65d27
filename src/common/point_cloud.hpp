#pragma once
/// Point record, KD-tree and the plane kernels shared by region growing,
/// plane RANSAC and region merging.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

namespace planekit {

using Vec3f = std::array<float, 3>;

/// The point record and the dataset adaptor of the KD-tree. A point's index is
/// its row in the caller's array; `normals` is empty until loaded or computed.
struct PointCloud {
    std::vector<Vec3f> points;
    std::vector<Vec3f> normals;

    std::size_t kdtree_get_point_count() const { return points.size(); }
    float kdtree_get_pt(std::uint32_t idx, std::size_t dim) const { return points[idx][dim]; }
    /// No precomputed box: the tree computes its own.
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
};

using PointCloudKDTreeBase = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, PointCloud, float, std::uint32_t>, PointCloud, 3,
    std::uint32_t>;

/// KD-tree over the points of a PointCloud: squared Euclidean distances in
/// float, 32-bit indices (fewer than 2^32 points), leaf size 10, built on one
/// thread. Read-only after construction, so any number of threads may search it.
///
/// Points with a NaN or infinite coordinate are left out. Their squared
/// distance to any query is NaN or infinite, so no search could return them
/// anyway; but the library seeds a node's bounds from the node's first point,
/// and one NaN there gives NaN split values that prune whole subtrees of
/// ordinary points from every later search. Without such points the tree is
/// the library's own, node for node. `vAcc` lists the indexed points in leaf
/// order.
class PointCloudKDTree : public PointCloudKDTreeBase {
  public:
    /// `cloud` must outlive the tree and stay unchanged while it exists.
    explicit PointCloudKDTree(const PointCloud& cloud);
};

/// Builds the tree over every point of `cloud` with finite coordinates.
inline PointCloudKDTree make_kdtree(const PointCloud& cloud) { return PointCloudKDTree(cloud); }

/// One radius-search result: (point index, squared distance).
using Neighbor = std::pair<std::uint32_t, float>;
using NeighborList = std::vector<Neighbor>;

/// Radius search around `query`: every point whose squared distance is strictly
/// below `radius_sq` (the radius value bounds the squared distance), the query
/// point itself included when it is indexed. `out` is cleared first, so callers
/// reuse one buffer across queries. `eps` > 0 lets the search skip subtrees.
inline void radius_search(const PointCloudKDTree& tree, const float* query, float radius_sq,
                          float eps, bool sorted, NeighborList& out) {
    nanoflann::SearchParams params(32, eps, sorted);
    tree.radiusSearch(query, radius_sq, out, params);
}

/// Region record of region growing.
struct PlaneRegion {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
    std::unordered_set<std::uint64_t> points;
};

using NormalMap = std::unordered_map<std::uint64_t, Vec3f>;

/// The six distinct entries xx, xy, xz, yy, yz, zz of a 3 x 3 scatter matrix.
using ScatterEntries = std::array<float, 6>;

/// Scatter of the points of `neighbors` about `center` (not about their
/// mean, not divided by their count), summed in list order.
ScatterEntries neighbour_scatter(const PointCloud& cloud, const NeighborList& neighbors,
                                 const Vec3f& center);

/// Eigenvalues in ascending order from the iterative path of Eigen's
/// self-adjoint solver; its status is not looked at.
std::array<float, 3> scatter_eigenvalues(const ScatterEntries& scatter);

/// Normal of point `i` from its radius neighbourhood (radius value `radius_sq`):
/// the eigenvector of the smallest eigenvalue of the scatter about the point
/// itself, exactly as the solver returns it (no status test, no normalisation,
/// no orientation); (0, 0, 1) with fewer than three neighbours. `scratch` is a
/// caller-owned buffer reused between points.
Vec3f point_normal(const PointCloud& cloud, const PointCloudKDTree& tree, std::uint64_t i,
                   float radius_sq, NeighborList& scratch);

/// Writes the normal of every point of `indices` into `normals[i]`; `normals`
/// is sized by the caller to the number of points. Throws std::out_of_range for
/// an index outside the cloud.
void estimate_normals(const PointCloud& cloud, std::vector<Vec3f>& normals,
                      const std::unordered_set<std::uint64_t>& indices,
                      const PointCloudKDTree& tree, float radius_sq);

/// The same kernel for the members of one chunk, into a fresh map (one entry
/// per member). Runs on the chunk's own thread.
void estimate_chunk_normals(const PointCloud& cloud, NormalMap& normal_map,
                            const std::unordered_set<std::uint64_t>& members,
                            const PointCloudKDTree& tree, float radius_sq);

/// The chunk map's entry for point i when a map is given and holds it,
/// otherwise row i of `cloud.normals`.
Vec3f lookup_point_normal(const PointCloud& cloud, const NormalMap* normal_map,
                          std::uint64_t i);

/// Refits `region.centroid` (float mean in set order) and `region.normal`
/// (smallest-eigenvalue eigenvector of the centred scatter, unnormalised,
/// unoriented). Empty region: centroid (0, 0, 0), normal (0, 0, 1).
void refit_region_plane(PlaneRegion& region, const PointCloud& cloud);

/// The same fit over `count` point indices listed in `indices` (summed in list
/// order), for callers that hold their regions as flat index lists. Writes the
/// centroid and the unnormalised, unoriented normal; (0, 0, 0) and (0, 0, 1)
/// for an empty list.
void fit_plane_to_points(const PointCloud& cloud, const std::uint32_t* indices,
                         std::size_t count, Vec3f& centroid, Vec3f& normal);

}  // namespace planekit
