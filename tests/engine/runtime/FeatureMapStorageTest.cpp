#include "runtime/FeatureMapStorage.h"

#include <QtTest>

#include <algorithm>
#include <vector>

// A repeated run takes its maps from the memory planned after the first one, that memory no larger than
// the run's maps at their peak; a run that goes otherwise still gets maps of its own that no other map
// overlaps; zero-filled maps are zero in reused memory too.
class FeatureMapStorageTest : public QObject
{
    Q_OBJECT

private slots:
    void repeats_a_run_in_the_memory_it_planned();
    void a_run_that_goes_otherwise_overlaps_no_map();
    void zero_fills_reused_memory();
    void a_map_cut_down_leaves_its_rest_to_the_next();
    void rows_given_back_leave_the_rest();
};

namespace {

constexpr int kSide = 512; // one channel: 1 MiB
constexpr std::size_t kMiB = std::size_t(1) << 20;

void fill(FeatureMap& map, float value)
{
    std::fill(map.data.begin(), map.data.end(), value);
}

bool filled_with(const FeatureMap& map, float value)
{
    return std::all_of(map.data.begin(), map.data.end(), [value](float v) { return v == value; });
}

// A level of a U-Net: a chain with a side branch and a small map beside. The maps out at once are at most
// b, c and d: 18 MiB. Returns where each large map was.
std::vector<const float*> run(FeatureMapStorage& storage)
{
    std::vector<const float*> where;
    const auto made = [&](FeatureMap map, float value) {
        fill(map, value);
        where.push_back(map.data.data());
        return map;
    };
    FeatureMap a = made(storage.make_for_overwrite(4, kSide, kSide), 1.0f);
    FeatureMap b = made(storage.make_for_overwrite(8, kSide, kSide), 2.0f);
    storage.recycle(std::move(a));
    FeatureMap c = made(storage.make(2, kSide, kSide), 3.0f);
    FeatureMap small = storage.make(1, 16, 16);
    FeatureMap d = made(storage.make_for_overwrite(8, kSide, kSide), 4.0f);
    storage.recycle(std::move(b));
    FeatureMap e = made(storage.make_for_overwrite(4, kSide, kSide), 5.0f);
    if (!filled_with(c, 3.0f) || !filled_with(d, 4.0f) || !filled_with(e, 5.0f))
        where.clear(); // overwritten by another map
    return where;
}

} // namespace

void FeatureMapStorageTest::repeats_a_run_in_the_memory_it_planned()
{
    FeatureMapStorage storage;
    const std::vector<const float*> first = run(storage);
    QCOMPARE(first.size(), std::size_t(5));
    // The first run had no plan: every large map took memory of its own; then its layout was planned.
    QCOMPARE(storage.region().unplanned_allocations(), std::size_t(5));
    QCOMPARE(storage.region().planned_bytes(), 18 * kMiB);

    const std::vector<const float*> second = run(storage);
    const std::vector<const float*> third = run(storage);
    QCOMPARE(second.size(), std::size_t(5));
    QCOMPARE(storage.region().unplanned_allocations(), std::size_t(5));
    QCOMPARE(storage.region().planned_bytes(), 18 * kMiB);
    QVERIFY(third == second);
}

void FeatureMapStorageTest::a_run_that_goes_otherwise_overlaps_no_map()
{
    FeatureMapStorage storage;
    // A run lasts while any large map is out; `kept` holds this one together. Planned: the second map
    // where the first was, the first being back by then.
    const auto planned_run = [&] {
        const FeatureMap kept = storage.make_for_overwrite(1, kSide, kSide);
        storage.recycle(storage.make_for_overwrite(4, kSide, kSide));
        const FeatureMap second = storage.make_for_overwrite(4, kSide, kSide);
    };
    planned_run();
    QCOMPARE(storage.region().planned_bytes(), 5 * kMiB);
    QCOMPARE(storage.region().unplanned_allocations(), std::size_t(3));
    {
        // The same sizes, but the first still out when the second comes: the plan's place is taken.
        FeatureMap kept = storage.make_for_overwrite(1, kSide, kSide);
        fill(kept, 1.0f);
        FeatureMap first = storage.make_for_overwrite(4, kSide, kSide);
        fill(first, 2.0f);
        FeatureMap second = storage.make_for_overwrite(4, kSide, kSide);
        fill(second, 3.0f);
        // And one the plan never saw.
        FeatureMap third = storage.make_for_overwrite(12, kSide, kSide);
        fill(third, 4.0f);
        QVERIFY(filled_with(kept, 1.0f));
        QVERIFY(filled_with(first, 2.0f));
        QVERIFY(filled_with(second, 3.0f));
        QVERIFY(filled_with(third, 4.0f));
        QCOMPARE(storage.region().unplanned_allocations(), std::size_t(3 + 2));
    }
    // That run is planned in its turn: the block grows to what it held at once.
    QCOMPARE(storage.region().planned_bytes(), 21 * kMiB);
    planned_run();
    QCOMPARE(storage.region().unplanned_allocations(), std::size_t(3 + 2));
}

void FeatureMapStorageTest::zero_fills_reused_memory()
{
    FeatureMapStorage storage;
    for (int round = 0; round < 3; ++round) {
        FeatureMap dirty = storage.make_for_overwrite(4, kSide, kSide);
        QCOMPARE(dirty.data.size(), std::size_t(4) * kSide * kSide);
        fill(dirty, 7.0f);
        storage.recycle(std::move(dirty));
        const FeatureMap clean = storage.make(4, kSide, kSide);
        QCOMPARE(clean.channels, 4);
        QVERIFY(filled_with(clean, 0.0f));
    }
    // Each map is a run of its own (nothing else is out): only the very first took memory of its own.
    QCOMPARE(storage.region().planned_bytes(), 4 * kMiB);
    QCOMPARE(storage.region().unplanned_allocations(), std::size_t(1));
}

void FeatureMapStorageTest::a_map_cut_down_leaves_its_rest_to_the_next()
{
    // A layer writes a narrower result over its input and keeps the first planes; the next map, made
    // while that one is still out, fits in the rest.
    FeatureMapStorage storage;
    for (int round = 0; round < 3; ++round) {
        FeatureMap wide = storage.make_for_overwrite(8, kSide, kSide);
        fill(wide, 1.0f);
        keep_first_planes(wide, 2);
        QCOMPARE(wide.channels, 2);
        QCOMPARE(wide.data.size(), std::size_t(2) * kSide * kSide);
        FeatureMap next = storage.make_for_overwrite(6, kSide, kSide);
        fill(next, 2.0f);
        QVERIFY(filled_with(wide, 1.0f));
        QVERIFY(filled_with(next, 2.0f));
    }
    QCOMPARE(storage.region().planned_bytes(), 8 * kMiB);
    QCOMPARE(storage.region().unplanned_allocations(), std::size_t(2));
}

void FeatureMapStorageTest::rows_given_back_leave_the_rest()
{
    // Rows 100 to 300 of every plane, whole pages: gone from memory of the map's own (Linux reads them back
    // as zero), while every other row of every plane keeps its values, in a planned block too.
    FeatureMapStorage storage;
    for (int round = 0; round < 3; ++round) {
        FeatureMap map = storage.make_for_overwrite(3, kSide, kSide);
        for (std::size_t i = 0; i < map.data.size(); ++i)
            map.data[i] = float(i % 1000 + 1);
        release_rows(map, 100, 300);
        bool rest_kept = true, released_zero = true;
        for (int c = 0; c < map.channels; ++c)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    const std::size_t i = map.plane_size() * c + std::size_t(y) * kSide + x;
                    if (y < 100 || y >= 300)
                        rest_kept = rest_kept && map.data[i] == float(i % 1000 + 1);
                    else
                        released_zero = released_zero && map.data[i] == 0.0f;
                }
        QVERIFY(rest_kept);
#if defined(__linux__)
        if (round == 0)
            QVERIFY(released_zero);
#endif
        storage.recycle(std::move(map));
    }
    QCOMPARE(storage.region().unplanned_allocations(), std::size_t(1));
}

QTEST_APPLESS_MAIN(FeatureMapStorageTest)
#include "FeatureMapStorageTest.moc"
