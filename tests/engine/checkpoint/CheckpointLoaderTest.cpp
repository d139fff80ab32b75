#include "checkpoint/CheckpointLoader.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <stdexcept>

// The checkpoint loader on real torch.save output in every form it comes in, on views of every shape, and
// on the ways a weights file can be wrong: damaged, cut short, not a checkpoint, or made to do harm.
class CheckpointLoaderTest : public QObject
{
    Q_OBJECT

private slots:
    void forms_of_one_network_agree();
    void names_follow_the_network_facts_data();
    void names_follow_the_network_facts();
    void half_weights_equal_within_rounding();
    void views_data();
    void views();
    void non_ascii_path();
    void plain_state_dicts();
    void refuses_data();
    void refuses();
};

namespace {

const QString kNetworks = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine");
const QString kData = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/checkpoint");

QString fixture(const QString& name)
{
    return kNetworks + "/" + name;
}

QByteArray read_file(const QString& path, qint64 keep = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return keep < 0 ? file.readAll() : file.read(keep);
}

qint64 file_size(const QString& path)
{
    return QFileInfo(path).size();
}

ParameterSet load(const QString& path)
{
    return load_checkpoint(path.toStdString());
}

QStringList names_of(const ParameterSet& set)
{
    QStringList names;
    for (const Parameter& p : set.in_order())
        names << QString::fromStdString(p.name);
    return names;
}

// Byte-level pieces of hand-made pickles, for the legacy form: its pickles simply follow one another.
QByteArray le32(quint32 v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b += char((v >> (8 * i)) & 0xff);
    return b;
}

QByteArray str(const QByteArray& s)
{
    return 'X' + le32(quint32(s.size())) + s;
}

QByteArray integer(qint32 v)
{
    return 'J' + le32(quint32(v));
}

QByteArray pickle(const QByteArray& body, char protocol = 2)
{
    return QByteArray("\x80") + protocol + body + '.';
}

QByteArray int_tuple(const QList<int>& values)
{
    QByteArray b = "(";
    for (int v : values)
        b += integer(v);
    return b + 't';
}

QByteArray tensor(const QByteArray& key, int elements, int offset, const QList<int>& size,
                  const QList<int>& stride)
{
    return QByteArray("ctorch._utils\n_rebuild_tensor_v2\n(") + "(" + str("storage") +
           "ctorch\nFloatStorage\n" + str(key) + str("cpu") + integer(elements) + "NtQ" + integer(offset) +
           int_tuple(size) + int_tuple(stride) + "\x89}tR";
}

// {'params': {name: value}} as the body of a pickle.
QByteArray params_with(const QByteArray& name, const QByteArray& value)
{
    return "}" + str("params") + "}" + str(name) + value + "ss";
}

QByteArray legacy_head(bool little_endian = true)
{
    const QByteArray magic("\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19", 12);
    return pickle(magic) + pickle("M\xe9\x03") +
           pickle("}" + str("little_endian") + (little_endian ? "\x88" : "\x89") + "s");
}

// The legacy form: head, object, key list, then per storage its 8-byte count and bytes.
QByteArray legacy(const QByteArray& object_body, const QList<QByteArray>& keys = {},
                  const QList<QPair<quint64, QByteArray>>& storages = {})
{
    QByteArray key_list = "]";
    if (!keys.isEmpty()) {
        key_list += '(';
        for (const QByteArray& k : keys)
            key_list += str(k);
        key_list += 'e';
    }
    QByteArray out = legacy_head() + pickle(object_body) + pickle(key_list);
    for (const auto& [count, bytes] : storages) {
        for (int i = 0; i < 8; ++i)
            out += char((count >> (8 * i)) & 0xff);
        out += bytes;
    }
    return out;
}

QByteArray floats(int count)
{
    QByteArray b(count * 4, '\0');
    for (int i = 0; i < count; ++i) {
        const float v = float(i);
        std::memcpy(b.data() + 4 * i, &v, 4);
    }
    return b;
}

// The half-precision rounding error bound of x: half an ulp of the half format at x's magnitude.
double half_rounding(double x)
{
    const double magnitude = std::fabs(x);
    if (magnitude < std::ldexp(1.0, -14))
        return std::ldexp(1.0, -25); // subnormal halves are spaced 2^-24
    return std::ldexp(1.0, std::ilogb(magnitude) - 11);
}

} // namespace

void CheckpointLoaderTest::forms_of_one_network_agree()
{
    // The same weights as a zip archive (under params_ema) and in the legacy form (under params).
    const ParameterSet zip = load(fixture("clean-narrow.pth"));
    const ParameterSet legacy_form = load(fixture("clean-narrow-legacy.pth"));
    QVERIFY(zip.size() > 0);
    QCOMPARE(names_of(legacy_form), names_of(zip));
    for (std::size_t i = 0; i < zip.size(); ++i) {
        const Parameter& a = zip.in_order()[i];
        const Parameter& b = legacy_form.in_order()[i];
        QCOMPARE(b.shape, a.shape);
        QCOMPARE(std::int64_t(a.values.size()), a.element_count());
        QVERIFY2(a.values == b.values, a.name.c_str());
    }
}

void CheckpointLoaderTest::names_follow_the_network_facts_data()
{
    // complete: every listed name is present. The narrow RestoreFormer has no shortcut convolution where
    // its narrower levels keep the width, so it holds only some of them (in the same order).
    QTest::addColumn<QString>("checkpoint");
    QTest::addColumn<QString>("facts");
    QTest::addColumn<bool>("complete");
    const QString clean = kNetworks + "/clean-512.params.txt";
    QTest::newRow("clean") << fixture("clean-narrow.pth") << clean << true;
    QTest::newRow("clean, legacy") << fixture("clean-narrow-legacy.pth") << clean << true;
    QTest::newRow("clean, half") << fixture("clean-narrow-float16.pth") << clean << true;
    QTest::newRow("RestoreFormer") << fixture("restoreformer-narrow.pth")
                                   << kNetworks + "/restoreformer-512.params.txt" << false;
}

void CheckpointLoaderTest::names_follow_the_network_facts()
{
    // The narrow networks have the real names in the real order and the real ranks; only widths differ.
    QFETCH(QString, checkpoint);
    QFETCH(QString, facts);
    QFETCH(bool, complete);
    QStringList names;
    QList<int> ranks;
    for (const QByteArray& line : read_file(facts).split('\n')) {
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        names << QString::fromUtf8(line.left(line.indexOf(' ')));
        const QByteArray shape = line.mid(line.indexOf('('));
        ranks << (shape == "()" ? 0 : int(shape.count(',')) + (shape.endsWith(",)") ? 0 : 1));
    }
    const ParameterSet set = load(checkpoint);
    if (complete)
        QCOMPARE(names_of(set), names);
    int listed = 0;
    for (const Parameter& p : set.in_order()) {
        while (listed < names.size() && names[listed] != QString::fromStdString(p.name))
            ++listed;
        QVERIFY2(listed < names.size(), ("unlisted or out of order: " + p.name).c_str());
        QCOMPARE(int(p.shape.size()), ranks[listed]);
    }
    QVERIFY(set.size() > std::size_t(names.size()) * 9 / 10);
}

void CheckpointLoaderTest::half_weights_equal_within_rounding()
{
    const ParameterSet full = load(fixture("clean-narrow.pth"));
    const ParameterSet half = load(fixture("clean-narrow-float16.pth"));
    QCOMPARE(names_of(half), names_of(full));
    std::size_t inexact = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
        const Parameter& f = full.in_order()[i];
        const Parameter& h = half.in_order()[i];
        QCOMPARE(h.shape, f.shape);
        QCOMPARE(h.values.size(), f.values.size());
        for (std::size_t k = 0; k < f.values.size(); ++k) {
            const double error = std::fabs(double(h.values[k]) - double(f.values[k]));
            if (error > half_rounding(f.values[k]))
                QFAIL(qPrintable(QString("%1[%2]: %3 as half is %4")
                                     .arg(f.name.c_str())
                                     .arg(k)
                                     .arg(double(f.values[k]), 0, 'g', 9)
                                     .arg(double(h.values[k]), 0, 'g', 9)));
            inexact += error > 0;
        }
    }
    QVERIFY(inexact > 0); // the file really holds rounded values
}

void CheckpointLoaderTest::views_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("zip") << kData + "/views.pth";
    QTest::newRow("legacy") << kData + "/views-legacy.pth";
    QTest::newRow("zip64 fields") << kData + "/views-zip64.pth";
    QTest::newRow("unused storage gone") << kData + "/views-unused-gone.pth";
}

void CheckpointLoaderTest::views()
{
    // Transposed, sliced, offset, expanded (stride 0), half, 0-d and empty views of shared storages, each
    // stored beside its dense copy "<name>.dense"; a second dict "params" must be passed over.
    QFETCH(QString, path);
    const ParameterSet set = load(path);
    const ParameterSet reference = load(kData + "/views.pth");
    QCOMPARE(names_of(set), names_of(reference));
    QVERIFY(!set.contains("only_in_params"));

    int dense_copies = 0;
    for (const Parameter& p : set.in_order()) {
        QCOMPARE(p.values, reference.at(p.name).values);
        const std::string suffix = ".dense";
        if (p.name.size() > suffix.size() &&
            p.name.compare(p.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const Parameter& view = set.at(p.name.substr(0, p.name.size() - suffix.size()));
            QCOMPARE(view.shape, p.shape);
            QCOMPARE(std::int64_t(view.values.size()), p.element_count());
            QVERIFY2(view.values == p.values, view.name.c_str());
            ++dense_copies;
        }
    }
    QCOMPARE(dense_copies, 7);
}

void CheckpointLoaderTest::non_ascii_path()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromUtf8("Gewichte \xc3\xbc \xe9\x87\x8d\xe3\x81\xbf.pth"));
    QVERIFY(QFile::copy(kData + "/views.pth", path));
    QCOMPARE(names_of(load(path)), names_of(load(kData + "/views.pth")));
}

void CheckpointLoaderTest::plain_state_dicts()
{
    // A detector as torch.save(model.state_dict()) writes it: zip form with _metadata, legacy form with every
    // name under "module.", and float16; each batch norm brings a 0-d int64 step counter. All three hold
    // the same values (rounded to float16 before any file was written), under the same names.
    const QString folder = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/detector/");
    const ParameterSet zip = load(folder + "det-tiny.pth");
    QVERIFY(zip.contains("body.bn1.running_var"));
    QCOMPARE(zip.at("body.conv1.weight").shape, (std::vector<std::int64_t>{4, 3, 7, 7}));
    for (const Parameter& p : zip.in_order()) {
        QVERIFY2(p.name.find("num_batches_tracked") == std::string::npos, p.name.c_str());
        QVERIFY2(p.name.rfind("module.", 0) != 0, p.name.c_str());
    }
    for (const char* other : {"det-tiny-legacy.pth", "det-tiny-float16.pth"}) {
        const ParameterSet set = load(folder + other);
        QCOMPARE(names_of(set), names_of(zip));
        for (const Parameter& p : set.in_order()) {
            QCOMPARE(p.shape, zip.at(p.name).shape);
            QVERIFY2(p.values == zip.at(p.name).values, (std::string(other) + ": " + p.name).c_str());
        }
    }
}

void CheckpointLoaderTest::refuses_data()
{
    // path: a file to load as it is; else `content` is written to a temporary file and loaded.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    const QString refusals = kData + "/refusals/";
    const auto file = [&](const char* row, const QString& name, const QString& expected) {
        QTest::newRow(row) << refusals + name << QByteArray() << expected;
    };
    const auto bytes = [](const char* row, const QByteArray& content, const QString& expected) {
        QTest::newRow(row) << QString() << content << expected;
    };

    file("no params_ema or params", "no-params.pth", "neither 'params_ema' nor 'params'");
    file("unknown global", "unknown-global.pth", "unknown global 'posix system'");
    file("view past the storage's end", "view-past-end.pth", "storage view past its end in parameter 'w'");
    file("strided view past the end", "strided-view-past-end.pth",
         "storage view past its end in parameter 'w'");
    file("offset at the end", "offset-past-end.pth", "storage view past its end in parameter 'w'");
    file("storage larger than the file", "storage-too-large.pth", "more than the whole file holds");
    file("stride-0 view too large", "tensor-too-large.pth", "parameter 'w' holds more values than the file");
    file("storage entry missing", "storage-missing.pth", "storage '0' is missing");
    file("storage entry short", "storage-short.pth", "storage '0' holds 28 bytes");
    file("big-endian writer", "big-endian.pth", "big-endian");
    file("compressed entries", "compressed.pth", "is compressed");
    file("string length past the end", "string-past-end.pth", "ends inside its pickle");
    file("a zip of something else", "random.zip", "not a PyTorch checkpoint");
    file("state dict, some names under module.", "mixed-wrapper.pth",
         "some parameter names start with 'module.' and others do not");
    file("state dict, int64 weights", "int64-weight.pth", "parameter 'conv.bias' holds integers");
    file("state dict, step counter not 0-d", "int64-counter-shaped.pth",
         "parameter 'bn.num_batches_tracked' holds integers");
    QTest::newRow("no such file") << refusals + "absent.pth" << QByteArray() << "cannot open";

    const QString zip = fixture("clean-narrow.pth");
    bytes("zip cut to a header", read_file(zip, 100), "truncated zip archive");
    bytes("zip cut in half", read_file(zip, file_size(zip) / 2), "truncated zip archive");
    bytes("zip short of one byte", read_file(zip, file_size(zip) - 1), "truncated zip archive");

    const QString old = fixture("clean-narrow-legacy.pth");
    bytes("legacy cut in its version", read_file(old, 18),
          "truncated: the file ends inside the protocol version");
    bytes("legacy cut in the object", read_file(old, 250),
          "truncated: the file ends inside the object pickle");
    bytes("legacy cut in the object, later", read_file(old, 2000), "truncated or damaged");
    bytes("legacy cut in its storages", read_file(old, file_size(old) / 2), "truncated: storage '");
    bytes("legacy short of one byte", read_file(old, file_size(old) - 1), "truncated: storage '");

    bytes("empty file", QByteArray(), "empty");
    bytes("web page",
          "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head><body></body></html>\n",
          "not a PyTorch checkpoint");
    bytes("plain text", "weights go here\n", "not a PyTorch checkpoint");
    bytes("a pickle but not PyTorch's", pickle("K\x05"), "not a PyTorch checkpoint");

    // Hand-made legacy files, each wrong in one way.
    const QByteArray w = tensor("k", 2, 0, {2}, {1});
    bytes("big-endian legacy writer", legacy_head(false) + pickle("}") + pickle("]"), "big-endian");
    bytes("unknown global by STACK_GLOBAL", legacy_head() + pickle("\x8c\x02os\x8c\x06system\x93", 4),
          "unknown global 'os system'");
    bytes("protocol 5", legacy_head() + pickle("}", 5), "pickle protocol 5");
    bytes("opcode INST", legacy(params_with("w", "(iposix\nsystem\n")), "unsupported pickle opcode 0x69");
    bytes("memo never set", legacy(params_with("w", "h\x07")), "memo entry 7 is not set");
    bytes("tuple without mark", legacy("N" + params_with("w", "t")), "no mark");
    bytes("storage type called", legacy(params_with("w", "ctorch\nFloatStorage\n)R")),
          "is not part of a checkpoint");
    bytes("params not a dict", legacy("}" + str("params") + "]s"), "'params' is a list");
    bytes("parameter not a tensor", legacy(params_with("w", integer(3))), "parameter 'w' is an int");
    bytes("negative size", legacy(params_with("w", tensor("k", 2, 0, {-1}, {1})), {"k"}, {{2, floats(2)}}),
          "size is not a non-negative int");
    bytes("count differs from the object", legacy(params_with("w", w), {"k"}, {{3, floats(3)}}),
          "has 3 elements in the file where its tensors say 2");
    bytes("storage listed twice", legacy(params_with("w", w), {"k", "k"}, {{2, floats(2)}, {2, floats(2)}}),
          "listed twice");
    bytes("storage not in the key list", legacy(params_with("w", w)), "storage 'k' is missing from the file");
    bytes("key list names an unknown storage", legacy(params_with("w", w), {"k", "q"}, {{2, floats(2)}}),
          "names 'q', which no tensor uses");
    bytes("storage bytes cut short", legacy(params_with("w", w), {"k"}, {{2, floats(1)}}),
          "truncated: storage 'k' runs past the end of the file");

    // Pickles that would cost far more than their size, each refused once the file's budget is spent:
    // a run of MEMOIZE, a memo entry far out, and empty tuples spread over all five pickles of a legacy
    // file (none of the five alone is over the budget).
    const QString budget = "more values than a checkpoint of";
    bytes("a run of MEMOIZE", legacy(params_with("w", "N" + QByteArray(8 << 20, '\x94'))), budget);
    bytes("memo entry far out", legacy(params_with("w", "Nr" + le32(0xfffffff0u))), budget);
    bytes("empty tuples before the magic number",
          pickle(QByteArray(500000, ')') + "\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19"), budget);
    const QByteArray tuples(120000, ')');
    bytes("empty tuples in every pickle",
          pickle(tuples + "\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19") + pickle(tuples + "M\xe9\x03") +
              pickle(tuples + "}") + pickle(tuples + params_with("w", w)) + pickle(tuples + "]"),
          budget);
}

void CheckpointLoaderTest::refuses()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    if (path.isEmpty()) {
        path = dir.filePath("weights.pth");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(content), qint64(content.size()));
    }
    try {
        const ParameterSet set = load(path);
        QFAIL(qPrintable(QString("loaded %1 parameters").arg(set.size())));
    } catch (const std::runtime_error& error) {
        const QString message = QString::fromUtf8(error.what());
        QVERIFY2(message.contains(expected), qPrintable(message));
        QVERIFY2(message.contains(QFileInfo(path).fileName()), qPrintable(message));
        QVERIFY2(!message.contains('\n'), qPrintable(message));
    }
}

QTEST_GUILESS_MAIN(CheckpointLoaderTest)
#include "CheckpointLoaderTest.moc"
