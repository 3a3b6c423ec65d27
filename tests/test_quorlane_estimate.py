"""estimate_parameters against a brute-force reference of the whole estimate.

The reference below is written from the algorithm's definition in plain Python
and NumPy: its own MT19937, Lemire draw and a full forward Fisher-Yates pass,
all-pairs float32 distances, and numpy's eigvalsh for the planarity test.
"""

import math

import numpy as np
import pytest

import quorlane

F32 = np.float32
LADDER_FACTORS = [1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0]
INFO_KEYS = ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]


class MT19937:
    """The 32-bit Mersenne Twister with its standard seeding and tempering."""

    def __init__(self, seed):
        mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = mt[-1]
            mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.mt = mt
        self.index = 624

    def _twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0

    def __call__(self):
        if self.index == 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def lemire_draw(gen, s):
    m = gen() * s
    low = m & 0xFFFFFFFF
    if low < s:
        t = (1 << 32) % s
        while low < t:
            m = gen() * s
            low = m & 0xFFFFFFFF
    return m >> 32


def shuffled(n, seed):
    gen = MT19937(seed)
    perm = list(range(n))
    for i in range(1, n):
        j = lemire_draw(gen, i + 1)
        perm[i], perm[j] = perm[j], perm[i]
    return perm


def median32(values):
    v = sorted(F32(x) for x in values)
    if not v:
        return F32(0.0)
    h = len(v) // 2
    if len(v) % 2:
        return v[h]
    return (v[h] + v[h - 1]) * F32(0.5)


def pairwise_d2(pts):
    """Squared distances in float32, summed as the KD-tree sums them."""
    diff = pts[:, None, :] - pts[None, :, :]
    return (diff[..., 0] * diff[..., 0] + diff[..., 1] * diff[..., 1]) + diff[..., 2] * diff[..., 2]


def floor_to(value, floor):
    return value if value > floor else F32(floor)


def reference_estimate(pts, sample_size, seed):
    """Returns (epsilon, tau, alpha_deg, tau0, base_spacing, g, closest planarity
    ratio to 3 seen, whether any neighbourhood passed the planarity test)."""
    pts = np.asarray(pts, dtype=F32)
    n = len(pts)
    g = max(1, min(n, sample_size))
    sample = shuffled(n, seed)[:g]
    d2 = pairwise_d2(pts)

    spacings = [np.sqrt(np.sort(d2[i])[7]) for i in sample] if n >= 8 else []
    m = median32(spacings)
    if m <= 0:
        m = F32(0.05)
    ladder = [floor_to(m * F32(f), 1e-4) for f in LADDER_FACTORS]

    closest, any_planar, chosen = math.inf, False, []
    for i in sample:
        pick = ladder[-1]
        for r in ladder:
            near = d2[i] < r
            if near.sum() < 6:
                continue
            d = (pts[near] - pts[i]).astype(np.float64)
            lam = np.linalg.eigvalsh(d.T @ d)
            ratio = lam[1] / max(lam[0], 1e-12)
            closest = min(closest, abs(ratio - 3.0) / 3.0)
            if ratio >= 3.0:
                pick, any_planar = r, True
                break
        chosen.append(pick)
    epsilon = floor_to(median32(chosen), 1e-4)

    counts = [int((d2[i] < epsilon).sum()) for i in sample]
    tau0 = floor_to(median32(counts), 3.0)
    tau = math.floor(float(tau0) + 0.5)  # tau0 >= 3: halves round away from zero
    c = np.clip(F32(1.0) - (F32(tau) / max(tau0, F32(1.0))) * F32(0.125), F32(-1), F32(1))
    alpha = np.arccos(c) * F32(180.0) / F32(3.1415927)
    return epsilon, tau, alpha, tau0, m, g, closest, any_planar


@pytest.fixture(scope="module")
def mixed_cloud():
    """A thin plane of uneven density, a 3-D blob, a few isolated points and a
    thick plane that looks planar only at larger rungs: spacings differ from
    point to point and sampled points stop at different rungs."""
    rng = np.random.default_rng(4242)
    xy = rng.uniform(0.0, 1.0, (150, 2)) ** 1.5
    plane = np.c_[xy, rng.normal(0.0, 0.002, 150)]
    blob = rng.normal([2.0, 2.0, 2.0], 0.15, (60, 3))
    isolated = rng.uniform(5.0, 9.0, (5, 3))
    thick = np.c_[rng.uniform([3.0, 0.0], [4.5, 1.5], (80, 2)), rng.normal(0.0, 0.08, 80)]
    return np.concatenate([plane, blob, isolated, thick]).astype(F32)


def test_reference_generator_is_the_standard_mt19937():
    gen = MT19937(0)
    assert [gen(), gen()] == [2357136044, 2546248239]
    gen = MT19937(5489)
    for _ in range(9999):
        gen()
    assert gen() == 4123659995


def assert_matches_reference(result, ref):
    epsilon, tau, alpha, info = result
    r_eps, r_tau, r_alpha, r_tau0, r_m, r_g, closest, _ = ref
    assert closest > 1e-3, "fixture sits on the planarity threshold"
    assert info["sample_size_used"] == r_g
    assert info["base_spacing"] == float(r_m)
    assert epsilon == float(r_eps)
    assert info["tau0"] == float(r_tau0)
    assert tau == r_tau
    assert alpha == pytest.approx(float(r_alpha), rel=1e-6)


# (3, 0): epsilon is the last rung, one sampled point stopped at the first;
# (3, 21): epsilon is the second rung, the sampled points stopped at the
# first, second and third; (4, 5): epsilon is the mean of two rungs.
@pytest.mark.parametrize(
    "sample_size, seed",
    [
        (0, 0),
        (1, 1),
        (1, 2**32 - 1),
        (3, 0),
        (3, 21),
        (4, 5),
        (7, 3),
        (40, 12345),
        (215, 0),
        (10**9, 5),
        (2**64 - 1, 9),
    ],
)
def test_matches_brute_force_reference(mixed_cloud, sample_size, seed):
    result = quorlane.estimate_parameters(mixed_cloud, sample_size=sample_size, seed=seed)
    assert_matches_reference(result, reference_estimate(mixed_cloud, sample_size, seed))
    assert result[3]["seed"] == seed


def test_single_sample_is_the_first_shuffled_point(mixed_cloud):
    """With one sampled point the base spacing is that point's own spacing; each
    picked point's spacing is unique in the cloud, so this pins the shuffle."""
    pts = mixed_cloud
    d2 = pairwise_d2(pts)
    spacing = np.sqrt(np.sort(d2, axis=1)[:, 7])
    firsts = set()
    for seed in (0, 1, 2, 3, 77, 2**32 - 1):
        first = shuffled(len(pts), seed)[0]
        firsts.add(first)
        assert np.count_nonzero(spacing == spacing[first]) == 1
        info = quorlane.estimate_parameters(pts, sample_size=1, seed=seed)[3]
        assert info["base_spacing"] == float(spacing[first])
    assert len(firsts) > 1


def test_full_sample_does_not_depend_on_seed(mixed_cloud):
    n = len(mixed_cloud)
    results = [
        quorlane.estimate_parameters(mixed_cloud, sample_size=size, seed=seed)
        for size, seed in [(n, 0), (n, 1), (n + 1, 99), (2**64 - 1, 2**32 - 1)]
    ]
    strip = [
        (e, t, a, i["tau0"], i["base_spacing"], i["sample_size_used"]) for e, t, a, i in results
    ]
    assert all(s == strip[0] for s in strip)
    assert strip[0][5] == n


def test_same_arguments_give_the_same_result(mixed_cloud):
    a = quorlane.estimate_parameters(mixed_cloud, sample_size=30, seed=8)
    b = quorlane.estimate_parameters(mixed_cloud.copy(), sample_size=30, seed=8)
    assert a[:3] == b[:3]
    assert {k: v for k, v in a[3].items() if k != "estimate_seconds"} == {
        k: v for k, v in b[3].items() if k != "estimate_seconds"
    }


def test_empty_cloud_gives_fixed_result_without_seed():
    epsilon, tau, alpha, info = quorlane.estimate_parameters(np.zeros((0, 3)), seed=7)
    assert (epsilon, tau, alpha) == (0.03, 80, 29.0)
    assert info == {"sample_size_used": 0, "tau0": 0, "base_spacing": 0.0, "estimate_seconds": 0.0}
    assert list(info) == INFO_KEYS[:4]
    assert type(info["tau0"]) is int and type(info["sample_size_used"]) is int


def test_info_keys_order_and_types(mixed_cloud):
    epsilon, tau, alpha, info = quorlane.estimate_parameters(mixed_cloud, seed=2**32 - 1)
    assert [type(x) for x in (epsilon, tau, alpha)] == [float, int, float]
    assert list(info) == INFO_KEYS
    assert [type(info[k]) for k in INFO_KEYS] == [int, float, float, float, int]
    assert info["seed"] == 2**32 - 1
    assert info["estimate_seconds"] >= 0.0


def test_four_points_half_count_median():
    """Fewer than 8 points: no spacing is measured (0.05), no neighbourhood has
    six points, so epsilon is the last rung 0.5. A and B see three points
    within it, C and D all four: tau0 = 3.5, tau = 4, alpha about 31.003."""
    pts = np.array([[-0.6, 0, 0], [0.6, 0, 0], [0, 0.3, 0], [0, -0.3, 0]], dtype=F32)
    epsilon, tau, alpha, info = quorlane.estimate_parameters(pts)
    assert info["base_spacing"] == float(F32(0.05))
    assert epsilon == float(F32(0.05) * F32(10.0))
    assert (info["tau0"], tau) == (3.5, 4)
    assert alpha == pytest.approx(31.003, abs=1e-3)
    assert info["sample_size_used"] == 4


@pytest.mark.parametrize("seed", [0, 3])
def test_sample_size_zero_samples_one_point(seed):
    """One sampled point: its count is a whole number, so alpha is about 28.955."""
    pts = np.array([[-0.6, 0, 0], [0.6, 0, 0], [0, 0.3, 0], [0, -0.3, 0]], dtype=F32)
    epsilon, tau, alpha, info = quorlane.estimate_parameters(pts, sample_size=0, seed=seed)
    assert info["sample_size_used"] == 1
    assert info["tau0"] in (3.0, 4.0) and tau == info["tau0"]
    assert alpha == pytest.approx(28.955, abs=1e-3)
    assert epsilon == float(F32(0.5))


def test_non_planar_cloud_gives_last_rung():
    """A cubic grid has no planar neighbourhood at any rung: epsilon = 10 m."""
    g = np.arange(6, dtype=F32) * F32(0.1)
    pts = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    ref = reference_estimate(pts, len(pts), 0)
    assert not ref[7]
    epsilon, tau, alpha, info = quorlane.estimate_parameters(pts)
    assert epsilon == float(F32(info["base_spacing"]) * F32(10.0))
    assert_matches_reference((epsilon, tau, alpha, info), ref)


def test_planar_cloud_gives_first_rung(rng):
    from conftest import plane_patch

    pts = plane_patch(rng, [0, 0, 1], [1, 0.2, 0], [0, 1, 0.3], 0.6, 0.6, 0.03, noise=0.0005)
    epsilon, tau, alpha, info = quorlane.estimate_parameters(pts)
    assert epsilon == info["base_spacing"]
    assert_matches_reference(
        (epsilon, tau, alpha, info), reference_estimate(pts.astype(F32), len(pts), 0)
    )


def test_coords_are_converted_to_float32(mixed_cloud):
    as_list = mixed_cloud.astype(np.float64).tolist()
    a = quorlane.estimate_parameters(as_list, sample_size=20, seed=4)
    b = quorlane.estimate_parameters(mixed_cloud, sample_size=20, seed=4)
    assert a[:3] == b[:3] and a[3]["tau0"] == b[3]["tau0"]


def test_non_finite_coordinates_keep_results_finite(mixed_cloud):
    pts = mixed_cloud.copy()
    pts[::7] = np.nan
    pts[3] = np.inf
    epsilon, tau, alpha, info = quorlane.estimate_parameters(pts)
    assert math.isfinite(epsilon) and epsilon >= 1e-4
    assert tau >= 3 and math.isfinite(alpha)
    # No distance compares below anything: no spacing (0.05), no neighbours
    # (last rung 0.5), no counts (tau0 floored to 3).
    epsilon, tau, alpha, info = quorlane.estimate_parameters(np.full((20, 3), np.nan))
    assert (epsilon, tau, info["base_spacing"]) == (0.5, 3, float(F32(0.05)))


@pytest.mark.parametrize(
    "kwargs",
    [
        {"sample_size": 1.5},
        {"sample_size": 2.0},
        {"sample_size": -1},
        {"sample_size": 2**64},
        {"seed": -1},
        {"seed": 2**32},
        {"seed": 1.0},
        {"seed": "1"},
    ],
)
def test_bad_scalar_arguments_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        quorlane.estimate_parameters(np.zeros((4, 3)), **kwargs)


def test_sample_size_and_seed_are_keyword_only():
    with pytest.raises(TypeError):
        quorlane.estimate_parameters(np.zeros((4, 3)), 10)
    assert quorlane.estimate_parameters(coords=np.zeros((4, 3)))[3]["seed"] == 0


@pytest.mark.parametrize("shape", [(3,), (5, 4), (5, 2), (5, 3, 1), (0,)])
def test_bad_coords_shape(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        quorlane.estimate_parameters(np.zeros(shape))
