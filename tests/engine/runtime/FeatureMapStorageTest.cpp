#include "runtime/FeatureMapStorage.h"

#include <QtTest>

#include <algorithm>

// The maps given back are reused for the next map they have room for, keep to the promised contents, and
// never pile up.
class FeatureMapStorageTest : public QObject
{
    Q_OBJECT

private slots:
    void reuses_a_returned_map_data();
    void reuses_a_returned_map();
    void frees_what_does_not_fit();
};

namespace {

// Large enough to be kept (small maps are simply freed): 4 MiB and more, half of it too.
constexpr int kChannels = 8, kSide = 512;

void fill(FeatureMap& map, float value)
{
    std::fill(map.data.begin(), map.data.end(), value);
}

} // namespace

void FeatureMapStorageTest::reuses_a_returned_map_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("zeroed");
    QTest::newRow("same size, zero-filled") << kChannels << true;
    QTest::newRow("same size, for overwrite") << kChannels << false;
    QTest::newRow("smaller, zero-filled") << kChannels / 2 << true;
}

void FeatureMapStorageTest::reuses_a_returned_map()
{
    QFETCH(int, channels);
    QFETCH(bool, zeroed);
    FeatureMapStorage storage;
    FeatureMap first = storage.make(kChannels, kSide, kSide);
    fill(first, 3.0f);
    const float* block = first.data.data();
    storage.recycle(std::move(first));
    QVERIFY(first.data.empty());

    FeatureMap second =
        zeroed ? storage.make(channels, kSide, kSide) : storage.make_for_overwrite(channels, kSide, kSide);
    QCOMPARE(second.data.data(), block);
    QCOMPARE(second.channels, channels);
    QCOMPARE(second.data.size(), second.plane_size() * std::size_t(channels));
    if (zeroed)
        QVERIFY(std::all_of(second.data.begin(), second.data.end(), [](float v) { return v == 0.0f; }));
    else // the old values still there: the same pages, not a new block at the old address
        QCOMPARE(second.data.back(), 3.0f);
    storage.recycle(std::move(second));
}

void FeatureMapStorageTest::frees_what_does_not_fit()
{
    // A map larger than every kept one is made afresh.
    FeatureMapStorage storage;
    FeatureMap small = storage.make(kChannels, kSide, kSide);
    const float* small_block = small.data.data();
    FeatureMap large = storage.make(2 * kChannels, kSide, kSide);
    storage.recycle(std::move(small));
    small = std::move(large);
    QCOMPARE(small.channels, 2 * kChannels);
    FeatureMap larger = storage.make(4 * kChannels, kSide, kSide);
    QVERIFY(larger.data.data() != small_block);
    QVERIFY(std::all_of(larger.data.begin(), larger.data.end(), [](float v) { return v == 0.0f; }));
    // Once the kept maps were dropped for the larger one, a map of the first size is new storage too.
    storage.recycle(std::move(larger));
    storage.recycle(std::move(small));
    FeatureMap again = storage.make(kChannels, kSide, kSide);
    QCOMPARE(again.data.size(), std::size_t(kChannels) * kSide * kSide);
}

QTEST_APPLESS_MAIN(FeatureMapStorageTest)
#include "FeatureMapStorageTest.moc"
