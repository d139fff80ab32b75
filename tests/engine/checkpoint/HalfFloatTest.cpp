#include "checkpoint/HalfFloat.h"

#include <QtTest>

#include <cmath>
#include <cstdint>
#include <cstring>

// Half to float conversion, checked on all 65536 halves against the format's definition.
class HalfFloatTest : public QObject
{
    Q_OBJECT

private slots:
    void every_half_data();
    void every_half();
    void little_endian_runs();
};

namespace {

std::uint32_t bits_of(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// binary16 by its definition: (-1)^s * 2^(e-15) * (1 + m/1024), subnormals 2^-14 * m/1024.
double defined_value(std::uint16_t h)
{
    const int e = (h >> 10) & 0x1f;
    const int m = h & 0x3ff;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 0x1f)
        return m == 0 ? sign * INFINITY : NAN;
    if (e == 0)
        return sign * std::ldexp(double(m), -24);
    return sign * std::ldexp(1024.0 + m, e - 25);
}

} // namespace

void HalfFloatTest::every_half_data()
{
    // The classes of halves, each tested over its whole range of bit patterns.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("zeros") << 0x0000 << 0x0000;
    QTest::newRow("subnormals") << 0x0001 << 0x03ff;
    QTest::newRow("normals") << 0x0400 << 0x7bff;
    QTest::newRow("infinity") << 0x7c00 << 0x7c00;
    QTest::newRow("NaNs") << 0x7c01 << 0x7fff;
}

void HalfFloatTest::every_half()
{
    QFETCH(int, first);
    QFETCH(int, last);
    for (int magnitude = first; magnitude <= last; ++magnitude) {
        for (int sign : {0, 0x8000}) {
            const auto h = static_cast<std::uint16_t>(magnitude | sign);
            const float got = half_to_float(h);
            const double want = defined_value(h);
            QCOMPARE(std::signbit(got), sign != 0);
            if (std::isnan(want)) {
                QVERIFY2(std::isnan(got), qPrintable(QString::number(h, 16)));
                QCOMPARE((bits_of(got) >> 13) & 0x3ffu, std::uint32_t(h & 0x3ff)); // payload kept
            } else {
                QVERIFY2(double(got) == want, qPrintable(QString("0x%1: %2, not %3")
                                                             .arg(h, 4, 16, QChar('0'))
                                                             .arg(double(got), 0, 'g', 17)
                                                             .arg(want, 0, 'g', 17)));
            }
        }
    }
}

void HalfFloatTest::little_endian_runs()
{
    // 1.0 (0x3c00), -2.0 (0xc000), the smallest subnormal (0x0001), the largest normal (0x7bff).
    const unsigned char bytes[] = {0x00, 0x3c, 0x00, 0xc0, 0x01, 0x00, 0xff, 0x7b};
    float out[4];
    halves_to_floats(bytes, 4, out);
    QCOMPARE(out[0], 1.0f);
    QCOMPARE(out[1], -2.0f);
    QCOMPARE(double(out[2]), std::ldexp(1.0, -24));
    QCOMPARE(out[3], 65504.0f);
}

QTEST_GUILESS_MAIN(HalfFloatTest)
#include "HalfFloatTest.moc"
