// The quantisers' rounding (nearest_even_int) and the neighbour search of the
// two-bit grids, plain and cached, against numpy (reference/
// quants_search_ref.py): rint on halves, negatives and the ends of the range
// the rounding serves; for seeded off-grid groups of a seeded grid, the
// point a brute-force search over the grid picks, with the candidate scales
// of a sub-block taken in turn through one cache per group as a quantiser
// takes them. The grid i-quant types' codebooks are not in this build, so
// the grid here is a seeded one of the same form (512 points of levels 0 to
// 2, in ascending packed order).

#include "test_quants_common.h"

#include "dade-quants-impl.h"
#include "python_scripts.h"
#include "scratch_root.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace test_quants_search {

namespace {

using namespace dade_quants;

const bool death_setup = test_util::configure_death_tests();

const std::string k_reference = std::string(DADE_TESTS_DIR) + "/reference/quants_search_ref.py";

// Runs the reference on a file of inputs; its lines of output.
std::vector<std::string> reference(const std::string & command, const std::string & file) {
    const python_scripts::Run run = python_scripts::run({ k_reference, command, file });
    EXPECT_EQ(run.status, 0) << "quants_search_ref.py " << command << " failed";
    std::vector<std::string> lines;
    std::istringstream       in(run.out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *) bytes.data(), (std::streamsize) bytes.size());
    ASSERT_TRUE(out.good()) << path;
}

template <typename T> void put(std::vector<uint8_t> & out, T v) {
    const uint8_t * p = (const uint8_t *) &v;
    out.insert(out.end(), p, p + sizeof(T));
}

// ---------------------------------------------------------------------------
// nearest_even_int
// ---------------------------------------------------------------------------

// Halves of both signs, values a hair off them, and the ends of the range the
// rounding serves: its results run from -2^22 to 2^22 - 1 (x + 1.5 * 2^23
// stays in [2^23, 2^24) there); seeded values across that range.
TEST(QuantsRounding, NearestEvenIntIsNumpysRint) {
    std::vector<float> x;
    for (int k = -40; k <= 40; ++k) {
        x.push_back(0.5f * (float) k);
    }
    for (float v : { 0.49999997f, -0.49999997f, 0.50000006f, -0.50000006f, 1.4999999f, -2.5000002f, 1e-30f,
                     -1e-30f, 0.0f, -0.0f, 8388607.0f / 4.0f }) {
        x.push_back(v);
    }
    for (float v : { 4194303.0f, 4194302.5f, 4194301.5f, 4194302.75f, -4194304.0f, -4194303.5f, -4194302.5f,
                     -4194303.0f, 2097151.5f, -2097152.5f }) {
        x.push_back(v);
    }
    const std::vector<float> wide = qtest::uniform(500, 7, -4194303.0f, 4194303.0f);
    const std::vector<float> near = qtest::uniform(500, 8, -130.0f, 130.0f);
    x.insert(x.end(), wide.begin(), wide.end());
    x.insert(x.end(), near.begin(), near.end());

    const std::string dir = runtime_test::make_scratch_dir("rint");
    ASSERT_FALSE(dir.empty());
    std::vector<uint8_t> bytes;
    for (float v : x) {
        put(bytes, v);
    }
    write_file(dir + "/x.f32", bytes);
    const std::vector<std::string> want = reference("rint", dir + "/x.f32");
    ASSERT_EQ(want.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::to_string(nearest_even_int(x[i])), want[i]) << "x = " << x[i];
    }
}

// ---------------------------------------------------------------------------
// Neighbour search
// ---------------------------------------------------------------------------

constexpr uint32_t k_map_size = 43692; // packed vectors of levels 0 to 2

inline int level_of(uint32_t u, int i) {
    return (int) ((u >> (2 * i)) & 3);
}

// A seeded grid of n points of levels 0 to 2 in ascending packed order, its
// map from packed vector to point, and for every off-grid vector the list
// (count, then indices) of the points at the nwant smallest squared
// distances, nearest first, equal distances by index.
struct test_grid {
    std::vector<uint64_t>              grid;
    std::vector<int32_t>               map;
    std::map<uint32_t, std::vector<uint16_t>> lists;
    int                                nwant = 2;

    test_grid(size_t n, uint32_t seed) {
        std::vector<uint32_t> all;
        for (uint32_t u = 0; u < k_map_size; ++u) {
            bool two_bit = true;
            for (int i = 0; i < 8; ++i) {
                two_bit = two_bit && level_of(u, i) < 3;
            }
            if (two_bit) {
                all.push_back(u);
            }
        }
        std::mt19937 rng(seed);
        std::shuffle(all.begin(), all.end(), rng);
        all.resize(n);
        std::sort(all.begin(), all.end());
        map.assign(k_map_size, -1);
        for (size_t k = 0; k < n; ++k) {
            uint64_t point = 0;
            for (int i = 0; i < 8; ++i) {
                point |= (uint64_t) (2 * level_of(all[k], i) + 1) << (8 * i);
            }
            grid.push_back(point);
            map[all[k]] = (int32_t) k;
        }
    }

    const std::vector<uint16_t> & list_of(uint32_t u) {
        auto it = lists.find(u);
        if (it != lists.end()) {
            return it->second;
        }
        std::vector<std::pair<int, int>> d;
        for (size_t j = 0; j < grid.size(); ++j) {
            int s = 0;
            for (int i = 0; i < 8; ++i) {
                const int diff = (int) ((grid[j] >> (8 * i)) & 0xFF) - (2 * level_of(u, i) + 1);
                s += diff * diff;
            }
            d.push_back({ s, (int) j });
        }
        std::sort(d.begin(), d.end());
        std::vector<uint16_t> list = { 0 };
        int                   distinct = 0, last = -1;
        for (const auto & [dist, j] : d) {
            if (dist != last) {
                if (++distinct > nwant) {
                    break;
                }
                last = dist;
            }
            list.push_back((uint16_t) j);
        }
        list[0] = (uint16_t) (list.size() - 1);
        return lists[u] = list;
    }

    // every point, in index order
    std::vector<uint16_t> whole() const {
        std::vector<uint16_t> list = { (uint16_t) grid.size() };
        for (size_t j = 0; j < grid.size(); ++j) {
            list.push_back((uint16_t) j);
        }
        return list;
    }
};

// Levels of the magnitudes at inverse scale id, as the quantisers round them.
uint32_t packed_levels(const float * xval, float id) {
    uint32_t u = 0;
    for (int i = 0; i < 8; ++i) {
        const int l = std::min(2, std::max(0, nearest_even_int(0.5f * (id * xval[i] - 1.0f))));
        u |= (uint32_t) l << (2 * i);
    }
    return u;
}

struct search_case {
    uint32_t mode; // 0: the vector's nearest points, 1: the whole grid
    uint32_t u;
    float    scale;
    float    xval[8];
    float    w[8];
    int      plain, cached;
    int8_t   Lp[8], Lc[8];
};

// Groups of 8 values as a sub-block's scale search meets them: seeded
// magnitudes and weights, and for each group the thirteen candidate scales
// of one sub-block (eff_max / (0.1 is + 5), is = -6 .. 6) with the levels
// they round to, taken in turn through the group's cache. Groups on lattice
// points (integer magnitudes at scale 1, equal weights) tie exactly between
// their nearest points and must leave the decision to the plain search.
std::vector<search_case> make_cases(test_grid & g, uint32_t seed, int n_groups) {
    std::mt19937                      rng(seed);
    test_util::uniform_float          mag(0.0f, 6.0f), wgt(0.05f, 3.0f), top(0.3f, 4.0f);
    std::vector<search_case>          cases;
    const std::vector<uint16_t>       whole = g.whole();
    for (int grp = 0; grp < n_groups; ++grp) {
        const bool lattice = grp % 7 == 3;
        float      xval[8], w[8];
        for (int i = 0; i < 8; ++i) {
            xval[i] = lattice ? (float) (1 + 2 * (int) (mag(rng) / 2.5f)) : mag(rng);
            w[i]    = lattice ? 1.0f : wgt(rng);
        }
        const float eff_max = lattice ? 5.0f : top(rng) * 5.0f;
        for (uint32_t mode : { 0u, 1u }) {
            iq2_neighbour_cache cache;
            iq2_neighbour_cache_reset(&cache, xval, w);
            for (int is = -6; is <= 6; ++is) {
                const float id         = ((float) is * 0.1f + 5.0f) / eff_max;
                const float this_scale = lattice && is == 0 ? 1.0f : 1.0f / id;
                const uint32_t u       = packed_levels(xval, lattice && is == 0 ? 1.0f : id);
                if (g.map[u] >= 0) {
                    continue; // on the grid: no search
                }
                const std::vector<uint16_t> & list = mode == 0 ? g.list_of(u) : whole;
                search_case c{};
                c.mode  = mode;
                c.u     = u;
                c.scale = this_scale;
                std::copy(xval, xval + 8, c.xval);
                std::copy(w, w + 8, c.w);
                c.plain  = iq2_find_best_neighbour(list.data(), g.grid.data(), xval, w, this_scale, c.Lp);
                c.cached = iq2_find_best_neighbour_cached(&cache, u, list.data(), g.grid.data(), xval, w,
                                                          this_scale, c.Lc);
                cases.push_back(c);
            }
        }
    }
    return cases;
}

TEST(QuantsNeighbourSearch, PlainAndCachedPickNumpysBruteForceNeighbour) {
    test_grid                g(512, 11);
    std::vector<search_case> cases = make_cases(g, 12, 400);
    ASSERT_GT(cases.size(), 4000u);

    const std::string dir = runtime_test::make_scratch_dir("iq2_search");
    ASSERT_FALSE(dir.empty());
    std::vector<uint8_t> bytes;
    put(bytes, (uint32_t) g.grid.size());
    put(bytes, (uint32_t) cases.size());
    put(bytes, (uint32_t) g.nwant);
    for (uint64_t p : g.grid) {
        put(bytes, p);
    }
    for (const search_case & c : cases) {
        put(bytes, c.mode);
        put(bytes, c.u);
        put(bytes, c.scale);
        for (float v : c.xval) put(bytes, v);
        for (float v : c.w) put(bytes, v);
    }
    write_file(dir + "/cases.bin", bytes);
    const std::vector<std::string> want = reference("neighbours", dir + "/cases.bin");
    ASSERT_EQ(want.size(), cases.size());

    for (size_t k = 0; k < cases.size(); ++k) {
        const search_case & c = cases[k];
        std::string         plain = std::to_string(c.plain), cached = std::to_string(c.cached);
        for (int i = 0; i < 8; ++i) {
            plain += " " + std::to_string(c.Lp[i]);
            cached += " " + std::to_string(c.Lc[i]);
        }
        ASSERT_EQ(plain, want[k]) << "plain search, case " << k << (c.mode ? " (whole grid)" : "");
        ASSERT_EQ(cached, want[k]) << "cached search, case " << k << (c.mode ? " (whole grid)" : "");
    }
}

// Requests the cache does not serve go to the plain search, the cache left
// as it was: a scale that is not positive and a list longer than the 512
// sums the cache holds (an empty list or a NaN scale: the plain search's
// refusals, below).
TEST(QuantsNeighbourSearch, CacheStepsAsideWhereItCannotDecide) {
    test_grid   g(1024, 21);
    const float xval[8] = { 0.4f, 2.9f, 5.2f, 1.1f, 0.0f, 3.3f, 4.8f, 2.0f };
    const float w[8]    = { 1.0f, 0.5f, 2.0f, 1.5f, 0.25f, 1.0f, 3.0f, 0.75f };
    uint32_t    u       = packed_levels(xval, 1.0f);
    ASSERT_LT(g.map[u], 0);

    const std::vector<uint16_t> whole = g.whole();
    ASSERT_GT(whole[0], 512);
    struct aside_case {
        const char *                  name;
        const std::vector<uint16_t> * list;
        float                         scale;
    };
    const std::vector<uint16_t> & near = g.list_of(u);
    for (const aside_case & c : { aside_case{ "1024 candidates", &whole, 1.0f },
                                  aside_case{ "scale 0", &near, 0.0f },
                                  aside_case{ "negative scale", &near, -0.7f } }) {
        SCOPED_TRACE(c.name);
        iq2_neighbour_cache cache;
        iq2_neighbour_cache_reset(&cache, xval, w);
        int8_t    Lp[8], Lc[8];
        const int plain  = iq2_find_best_neighbour(c.list->data(), g.grid.data(), xval, w, c.scale, Lp);
        const int cached = iq2_find_best_neighbour_cached(&cache, u, c.list->data(), g.grid.data(), xval, w,
                                                          c.scale, Lc);
        EXPECT_EQ(cached, plain);
        EXPECT_EQ(memcmp(Lp, Lc, 8), 0);
        EXPECT_EQ(cache.cached_u, 0xFFFFFFFFu) << "the cache was filled for a request it does not serve";
    }

    // a new packed vector refills the sums (and restarts from the list's
    // first candidate) before they are used
    iq2_neighbour_cache cache;
    iq2_neighbour_cache_reset(&cache, xval, w);
    int8_t L[8];
    iq2_find_best_neighbour_cached(&cache, u, near.data(), g.grid.data(), xval, w, 1.0f, L);
    EXPECT_EQ(cache.cached_u, u);
    uint32_t u2 = packed_levels(xval, 0.6f);
    ASSERT_NE(u2, u);
    ASSERT_LT(g.map[u2], 0);
    const std::vector<uint16_t> & near2 = g.list_of(u2);
    int8_t    Lp[8];
    const int plain = iq2_find_best_neighbour(near2.data(), g.grid.data(), xval, w, 1.0f / 0.6f, Lp);
    EXPECT_EQ(iq2_find_best_neighbour_cached(&cache, u2, near2.data(), g.grid.data(), xval, w, 1.0f / 0.6f, L),
              plain);
    EXPECT_EQ(cache.cached_u, u2);
    EXPECT_EQ(memcmp(L, Lp, 8), 0);
}

TEST(QuantsNeighbourSearchDeathTest, NoCandidateOrNoFiniteError) {
    test_grid      g(256, 31);
    const float    xval[8] = { 1, 2, 3, 4, 5, 4, 3, 2 };
    const float    w[8]    = { 1, 1, 1, 1, 1, 1, 1, 1 };
    const uint16_t empty[] = { 0 };
    int8_t         L[8];
    EXPECT_DEATH(iq2_find_best_neighbour(empty, g.grid.data(), xval, w, 1.0f, L),
                 test_util::re_literal("DADE_ASSERT(num_neighbors > 0) failed"));
    iq2_neighbour_cache fresh;
    iq2_neighbour_cache_reset(&fresh, xval, w);
    EXPECT_DEATH(iq2_find_best_neighbour_cached(&fresh, 0, empty, g.grid.data(), xval, w, 1.0f, L),
                 test_util::re_literal("DADE_ASSERT(num_neighbors > 0) failed"));
    // a NaN scale makes every error NaN: the cache hands it to the plain
    // search, which refuses it
    const std::vector<uint16_t> all = g.whole();
    EXPECT_DEATH(iq2_find_best_neighbour_cached(&fresh, 0, all.data(), g.grid.data(), xval, w, NAN, L),
                 test_util::re_literal("DADE_ASSERT(grid_index >= 0) failed"));
    // an infinite magnitude makes every candidate's error infinite
    float inf_x[8];
    std::copy(xval, xval + 8, inf_x);
    inf_x[3]                           = INFINITY;
    const std::vector<uint16_t> whole = g.whole();
    EXPECT_DEATH(iq2_find_best_neighbour(whole.data(), g.grid.data(), inf_x, w, 1.0f, L),
                 test_util::re_literal("DADE_ASSERT(grid_index >= 0) failed"));
    iq2_neighbour_cache cache;
    iq2_neighbour_cache_reset(&cache, inf_x, w);
    EXPECT_DEATH(iq2_find_best_neighbour_cached(&cache, 0, whole.data(), g.grid.data(), inf_x, w, 1.0f, L),
                 test_util::re_literal("DADE_ASSERT(grid_index >= 0) failed"));
}

} // namespace

} // namespace test_quants_search
