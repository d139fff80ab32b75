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
    void reuses_nothing_after_a_release();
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
    FeatureMap first = make_feature_map(kChannels, kSide, kSide);
    fill(first, 3.0f);
    const float* storage = first.data.data();
    recycle_feature_map(std::move(first));
    QVERIFY(first.data.empty());

    FeatureMap second = zeroed ? make_feature_map(channels, kSide, kSide)
                               : make_feature_map_for_overwrite(channels, kSide, kSide);
    QCOMPARE(second.data.data(), storage);
    QCOMPARE(second.channels, channels);
    QCOMPARE(second.data.size(), second.plane_size() * std::size_t(channels));
    if (zeroed)
        QVERIFY(std::all_of(second.data.begin(), second.data.end(), [](float v) { return v == 0.0f; }));
    else // the old values still there: the same pages, not a new block at the old address
        QCOMPARE(second.data.back(), 3.0f);
    recycle_feature_map(std::move(second));
}

void FeatureMapStorageTest::frees_what_does_not_fit()
{
    // A map larger than every kept one is made afresh; replace_feature_map hands the old one back.
    FeatureMap small = make_feature_map(kChannels, kSide, kSide);
    const float* small_storage = small.data.data();
    FeatureMap large = make_feature_map(2 * kChannels, kSide, kSide);
    replace_feature_map(small, std::move(large));
    QCOMPARE(small.channels, 2 * kChannels);
    FeatureMap larger = make_feature_map(4 * kChannels, kSide, kSide);
    QVERIFY(larger.data.data() != small_storage);
    QVERIFY(std::all_of(larger.data.begin(), larger.data.end(), [](float v) { return v == 0.0f; }));
    // Once the kept maps were dropped for the larger one, a map of the first size is new storage too.
    recycle_feature_map(std::move(larger));
    recycle_feature_map(std::move(small));
    FeatureMap again = make_feature_map(kChannels, kSide, kSide);
    QCOMPARE(again.data.size(), std::size_t(kChannels) * kSide * kSide);
}

void FeatureMapStorageTest::reuses_nothing_after_a_release()
{
    FeatureMap first = make_feature_map(kChannels, kSide, kSide);
    fill(first, 3.0f);
    recycle_feature_map(std::move(first));
    release_kept_feature_maps();
    // Fresh pages from the system read as zeros; the kept block would still hold its threes.
    const FeatureMap second = make_feature_map_for_overwrite(kChannels, kSide, kSide);
    QVERIFY(std::none_of(second.data.begin(), second.data.end(), [](float v) { return v == 3.0f; }));
}

QTEST_APPLESS_MAIN(FeatureMapStorageTest)
#include "FeatureMapStorageTest.moc"
