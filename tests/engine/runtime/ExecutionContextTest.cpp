#include "../EngineTestData.h"
#include "nn/Conv2d.h"
#include "nn/GroupNorm.h"
#include "runtime/ExecutionContext.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

Q_DECLARE_METATYPE(ConvMethod)

// A context's own workers, nested sections, failures in a worker, layers run with any worker count, and
// two contexts that share nothing.
class ExecutionContextTest : public QObject
{
    Q_OBJECT

private slots:
    void sections_run_on_the_context_workers_data();
    void sections_run_on_the_context_workers();
    void for_each_hands_every_item_out_once();
    void parallel_for_covers_every_index_once_data();
    void parallel_for_covers_every_index_once();
    void a_failing_worker_reaches_the_caller();
    void sections_in_a_row_run_on_the_kept_threads();
    void sections_from_two_threads_at_once_each_run_whole();
    void layers_give_the_same_values_with_any_worker_count_data();
    void layers_give_the_same_values_with_any_worker_count();
    void two_contexts_share_no_storage();
};

void ExecutionContextTest::sections_run_on_the_context_workers_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("max_workers");
    QTest::addColumn<int>("expected");
    QTest::newRow("one") << 1 << 8 << 1;
    QTest::newRow("three") << 3 << 8 << 3;
    QTest::newRow("capped by the work") << 3 << 2 << 2;
    QTest::newRow("none asked: one") << 0 << 8 << 1;
}

void ExecutionContextTest::sections_run_on_the_context_workers()
{
    QFETCH(int, workers);
    QFETCH(int, max_workers);
    QFETCH(int, expected);
    const ExecutionContext context(workers);
    std::mutex mutex;
    std::set<int> seen;
    std::set<std::thread::id> threads;
    std::atomic<int> nested_workers{0};
    context.run(
        [&](int worker, int count) {
            QCOMPARE(count, expected);
            // A section inside a section runs on its thread alone.
            context.run([&](int, int inner) { nested_workers += inner; });
            QCOMPARE(context.workers(), 1);
            const std::lock_guard<std::mutex> lock(mutex);
            seen.insert(worker);
            threads.insert(std::this_thread::get_id());
        },
        max_workers);
    QCOMPARE(int(seen.size()), expected);
    QCOMPARE(*seen.rbegin(), expected - 1);
    QCOMPARE(int(threads.size()), expected);
    QVERIFY(threads.count(std::this_thread::get_id()) == 1); // the caller is worker 0
    QCOMPARE(nested_workers.load(), expected);
    QCOMPARE(context.workers(), std::max(1, workers));
}

void ExecutionContextTest::for_each_hands_every_item_out_once()
{
    const ExecutionContext context(3);
    constexpr int kItems = 100;
    std::vector<std::atomic<int>> runs(kItems);
    std::vector<std::atomic<int>> setups(3);
    std::atomic<bool> set_up_first{true};
    context.for_each(
        kItems, [&](int worker) { ++setups[std::size_t(worker)]; },
        [&](int item, int worker) {
            if (setups[std::size_t(worker)].load() != 1)
                set_up_first = false;
            ++runs[std::size_t(item)];
        });
    QVERIFY(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() == 1; }));
    // Every worker sets up, even one that finds no item left: the scratch a section takes is the same on
    // every call.
    QVERIFY(
        std::all_of(setups.begin(), setups.end(), [](const std::atomic<int>& s) { return s.load() == 1; }));
    QVERIFY(set_up_first.load());

    // Fewer items than workers: no more workers than items.
    std::atomic<int> workers_used{0};
    context.for_each(
        1, [&](int) { ++workers_used; }, [](int, int) {});
    QCOMPARE(workers_used.load(), 1);
}

void ExecutionContextTest::parallel_for_covers_every_index_once_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("count");
    QTest::newRow("one worker: one piece") << 1 << 5;
    QTest::newRow("one index") << 2 << 1;
    QTest::newRow("fewer indices than pieces") << 3 << 7;
    QTest::newRow("many indices") << 3 << 1000;
}

void ExecutionContextTest::parallel_for_covers_every_index_once()
{
    QFETCH(int, workers);
    QFETCH(int, count);
    const ExecutionContext context(workers);
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
    std::atomic<int> pieces{0}, empty{0};
    context.parallel_for(count, [&](int begin, int end) {
        ++pieces;
        if (begin >= end)
            ++empty;
        for (int i = begin; i < end; ++i)
            ++hits[std::size_t(i)];
    });
    QVERIFY(std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; }));
    QCOMPARE(empty.load(), 0);
    if (workers == 1)
        QCOMPARE(pieces.load(), 1);
}

void ExecutionContextTest::a_failing_worker_reaches_the_caller()
{
    const ExecutionContext context(3);
    std::atomic<int> finished{0};
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, context.run([&](int worker, int) {
        if (worker == 2)
            throw std::runtime_error("worker 2 failed");
        ++finished;
    }));
    // The others ran to their end before the failure was passed on.
    QCOMPARE(finished.load(), 2);
    // And the context still works afterwards.
    std::atomic<int> ran{0};
    context.parallel_for(9, [&](int begin, int end) { ran += end - begin; });
    QCOMPARE(ran.load(), 9);
}

void ExecutionContextTest::sections_in_a_row_run_on_the_kept_threads()
{
    const ExecutionContext context(3);
    // Worker counts changing from section to section: a thread the last section did not need must run the
    // next one once, neither skip it nor run it twice.
    constexpr int kSections = 3000;
    static thread_local int sections_here = 0;
    std::atomic<int> most_on_one_thread{0};
    int wrong = 0;
    for (int s = 0; s < kSections; ++s) {
        const int workers = 1 + s % 3;
        std::atomic<int> runs{0}, worker_sum{0};
        context.run(
            [&](int worker, int count) {
                ++runs;
                worker_sum += worker + 10 * count;
                if (worker > 0) {
                    const int here = ++sections_here;
                    int most = most_on_one_thread.load();
                    while (here > most && !most_on_one_thread.compare_exchange_weak(most, here)) {
                    }
                }
            },
            workers);
        if (runs.load() != workers ||
            worker_sum.load() != workers * (workers - 1) / 2 + 10 * workers * workers)
            ++wrong;
    }
    QCOMPARE(wrong, 0);
    // The same threads serve section after section: none is started for one section alone.
    QVERIFY2(most_on_one_thread.load() >= kSections / 3, qPrintable(QString::number(most_on_one_thread)));
}

void ExecutionContextTest::sections_from_two_threads_at_once_each_run_whole()
{
    // Against the contract, but it must not mix the two up: the later one runs on its own thread alone.
    const ExecutionContext context(3);
    std::atomic<int> broken{0};
    const auto sections = [&] {
        for (int s = 0; s < 500; ++s) {
            std::atomic<int> covered{0};
            context.parallel_for(97, [&](int begin, int end) { covered += end - begin; });
            if (covered.load() != 97)
                ++broken;
        }
    };
    std::thread other(sections);
    sections();
    other.join();
    QCOMPARE(broken.load(), 0);
}

void ExecutionContextTest::layers_give_the_same_values_with_any_worker_count_data()
{
    QTest::addColumn<ConvMethod>("method");
    QTest::addColumn<bool>("upsample");
    QTest::addColumn<bool>("exact");
    QTest::newRow("unfolded") << ConvMethod::unfolded << false << false;
    QTest::newRow("shifted") << ConvMethod::shifted << false << false;
    // The engine's own kernels sum every value in the same order however the work is cut.
    QTest::newRow("Winograd") << ConvMethod::winograd << false << true;
    QTest::newRow("Winograd, enlarged input") << ConvMethod::winograd << true << true;
    QTest::newRow("packed") << ConvMethod::packed << false << true;
}

void ExecutionContextTest::layers_give_the_same_values_with_any_worker_count()
{
    QFETCH(ConvMethod, method);
    QFETCH(bool, upsample);
    QFETCH(bool, exact);
    // Enough rows for several bands per worker, and 32 channels for the group norm's groups.
    const FeatureMap input = random_map(32, 37, 29, 1);
    const Conv2d conv(random_values(std::size_t(32) * 32 * 9, 2, -0.1f, 0.1f), random_values(32, 3), 32, 32,
                      3, 1, Padding::same(3));
    const GroupNorm norm(random_values(32, 4), random_values(32, 5));
    ConvCall call;
    call.method = method;
    call.upsample_input = upsample;
    call.leaky_relu = 0.2f;
    const auto run = [&](int workers) {
        ExecutionContext context(workers);
        return norm.forward(context, conv.forward(context, input, call), true);
    };
    const FeatureMap one = run(1);
    QCOMPARE(one.height, upsample ? 74 : 37);
    for (const int workers : {2, 3}) {
        const FeatureMap more = run(workers);
        QCOMPARE(more.data.size(), one.data.size());
        // The bands are cut by the worker count and the BLAS may round a narrower band's products
        // otherwise, so not always bit for bit (the shifted method); a band misplaced, skipped or run twice
        // shows at once.
        float largest = 0.0f;
        for (std::size_t i = 0; i < one.data.size(); ++i)
            largest = std::max(largest, std::abs(one.data[i] - more.data[i]));
        if (exact)
            QVERIFY2(largest == 0.0f, qPrintable(QString("%1 workers: %2").arg(workers).arg(largest)));
        else
            QVERIFY2(largest < 1e-4f, qPrintable(QString("%1 workers: %2").arg(workers).arg(largest)));
    }
}

void ExecutionContextTest::two_contexts_share_no_storage()
{
    // Large enough for the contexts' regions; each context runs the same map twice, the second time in
    // the block it planned after the first.
    constexpr int kChannels = 8, kSide = 512;
    ExecutionContext a(1), b(1);
    const auto second_run = [&](ExecutionContext& context) {
        context.recycle_feature_map(context.make_feature_map_for_overwrite(kChannels, kSide, kSide));
        FeatureMap map = context.make_feature_map_for_overwrite(kChannels, kSide, kSide);
        std::fill(map.data.begin(), map.data.end(), float(&context == &a));
        return map;
    };
    {
        const FeatureMap from_a = second_run(a);
        const FeatureMap from_b = second_run(b);
        QVERIFY(from_a.data.data() != from_b.data.data());
        QVERIFY(std::all_of(from_a.data.begin(), from_a.data.end(), [](float v) { return v == 1.0f; }));
    }

    // Scratch too: it lives in each context's own region, a repeated lease in the planned block.
    constexpr std::size_t kFloats = std::size_t(1) << 20;
    a.scratch_lease().floats(kFloats);
    b.scratch_lease().floats(kFloats);
    ScratchArena::Lease from_a = a.scratch_lease();
    ScratchArena::Lease from_b = b.scratch_lease();
    float* const in_a = from_a.floats(kFloats);
    QVERIFY(from_b.floats(kFloats) != in_a);
    QCOMPARE(a.region().unplanned_allocations(), std::size_t(2)); // the first map and the first lease
}

QTEST_APPLESS_MAIN(ExecutionContextTest)
#include "ExecutionContextTest.moc"
