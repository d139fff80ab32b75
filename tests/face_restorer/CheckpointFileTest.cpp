#include "CheckpointFile.h"

#include <QtTest>

#include <stdexcept>

// The checkpoint validator on the archive layouts torch.save produces and on the ways a download goes wrong.
class CheckpointFileTest : public QObject
{
    Q_OBJECT

private slots:
    void accepts_data();
    void accepts();
    void refuses_data();
    void refuses();
    void acceptsNonAsciiPath();
};

namespace {

using Entries = QList<QPair<QByteArray, QByteArray>>;

void put(QByteArray& out, quint64 value, int width)
{
    for (int i = 0; i < width; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// A stored (uncompressed) zip archive, optionally with zip64 end records and an archive comment. CRCs are
// left 0: the validator doesn't check them.
QByteArray makeZip(const Entries& entries, bool zip64 = false, const QByteArray& comment = {})
{
    QByteArray out, directory;
    for (const auto& [name, data] : entries) {
        const quint64 offset = quint64(out.size());
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, 0, 2);
        put(out, 0, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, quint64(data.size()), 4);
        put(out, quint64(data.size()), 4);
        put(out, quint64(name.size()), 2);
        put(out, 0, 2);
        out += name + data;

        QByteArray extra;
        if (zip64) {
            put(extra, 0x0001, 2);
            put(extra, 8, 2);
            put(extra, offset, 8);
        }
        put(directory, 0x02014b50, 4);
        put(directory, 20, 2);
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, 0, 4);
        put(directory, quint64(data.size()), 4);
        put(directory, quint64(data.size()), 4);
        put(directory, quint64(name.size()), 2);
        put(directory, quint64(extra.size()), 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, zip64 ? 0xffffffffu : offset, 4);
        directory += name + extra;
    }
    const quint64 directoryAt = quint64(out.size());
    out += directory;
    if (zip64) {
        const quint64 recordAt = quint64(out.size());
        put(out, 0x06064b50, 4);
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, quint64(entries.size()), 8);
        put(out, quint64(entries.size()), 8);
        put(out, quint64(directory.size()), 8);
        put(out, directoryAt, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, recordAt, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, zip64 ? 0xffff : quint64(entries.size()), 2);
    put(out, zip64 ? 0xffff : quint64(entries.size()), 2);
    put(out, zip64 ? 0xffffffffu : quint64(directory.size()), 4);
    put(out, zip64 ? 0xffffffffu : directoryAt, 4);
    put(out, quint64(comment.size()), 2);
    return out + comment;
}

QByteArray pickle(int protocol)
{
    // PROTO n, EMPTY_DICT, STOP
    return QByteArray("\x80") + char(protocol) + "}.";
}

// PROTO 2 followed by the pickled magic number of a legacy checkpoint, then the start of its next object.
QByteArray legacyCheckpoint()
{
    return QByteArray::fromHex("80028a0a6cfc9c46f9206aa85019") + QByteArray::fromHex("2e8002") + "}q.";
}

QByteArray fixture()
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/tiny_model.pth"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the tiny_model.pth fixture");
    return file.readAll();
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write a test file");
    return path;
}

} // namespace

void CheckpointFileTest::accepts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<int>("protocol");

    const QByteArray blob(300, 'w');
    QTest::newRow("committed fixture") << fixture() << false << QByteArray("tiny_model/data.pkl") << 2;
    QTest::newRow("legacy pickle") << legacyCheckpoint() << true << QByteArray() << 2;
    QTest::newRow("pickle entry not first, protocol 5")
        << makeZip({{"m/version", "3\n"}, {"m/data/0", blob}, {"m/data.pkl", pickle(5)}}) << false
        << QByteArray("m/data.pkl") << 5;
    QTest::newRow("bare data.pkl name")
        << makeZip({{"data.pkl", pickle(4)}}) << false << QByteArray("data.pkl") << 4;
    QTest::newRow("archive comment after the end record")
        << makeZip({{"m/data.pkl", pickle(2)}}, false, QByteArray(1000, 'c')) << false
        << QByteArray("m/data.pkl") << 2;
    QTest::newRow("zip64 end records") << makeZip({{"m/data/0", blob}, {"m/data.pkl", pickle(2)}}, true)
                                       << false << QByteArray("m/data.pkl") << 2;
}

void CheckpointFileTest::accepts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, legacy);
    QFETCH(QByteArray, entry);
    QFETCH(int, protocol);
    QTemporaryDir dir;
    const CheckpointFile checkpoint(writeFile(dir, "model.pth", bytes).toStdString());
    QCOMPARE(checkpoint.format(),
             legacy ? CheckpointFile::Format::LegacyPickle : CheckpointFile::Format::ZipArchive);
    QCOMPARE(QByteArray::fromStdString(checkpoint.pickleEntry()), entry);
    QCOMPARE(checkpoint.pickleProtocol(), protocol);
    QCOMPARE(checkpoint.sizeBytes(), quint64(bytes.size()));
}

void CheckpointFileTest::refuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray valid = fixture();
    QByteArray damagedDirectory = valid;
    // First central-directory signature, broken: the end record still points at it.
    damagedDirectory[damagedDirectory.indexOf(QByteArray("PK\x01\x02", 4)) + 2] = 0x7f;
    QByteArray directoryPastEnd = makeZip({{"m/data.pkl", pickle(2)}});
    directoryPastEnd[directoryPastEnd.size() - 6] = char(0x7f);

    QTest::newRow("empty") << QByteArray() << "empty";
    QTest::newRow("html error page") << QByteArray(
                                            "<!DOCTYPE html>\n<html><body>404 Not Found</body></html>\n")
                                     << "HTML";
    QTest::newRow("zip cut in half") << valid.left(valid.size() / 2) << "end of directory";
    QTest::newRow("zip head only") << QByteArray("PK\x03\x04", 4) << "cut short";
    QTest::newRow("directory damaged") << damagedDirectory << "damaged";
    QTest::newRow("directory offset past its end") << directoryPastEnd << "outside";
    QTest::newRow("no data.pkl") << makeZip({{"m/version", "3\n"}, {"m/data/0", "abcd"}}) << "no data.pkl";
    QTest::newRow("name only ends like data.pkl") << makeZip({{"m/mydata.pkl", pickle(2)}}) << "no data.pkl";
    QTest::newRow("data.pkl not a pickle") << makeZip({{"m/data.pkl", "hello"}}) << "not a pickle";
    QTest::newRow("data.pkl protocol 1") << makeZip({{"m/data.pkl", pickle(1)}}) << "not a pickle";
    QTest::newRow("data.pkl protocol 6") << makeZip({{"m/data.pkl", pickle(6)}}) << "not a pickle";
    QTest::newRow("legacy head with another magic")
        << QByteArray::fromHex("80028a0a6cfc9c46f9206aa85018") + "}."
        << "neither";
    QTest::newRow("plain pickle without magic") << pickle(2) << "neither";

    QRandomGenerator random(7);
    QByteArray noise(4096, Qt::Uninitialized);
    for (char& c : noise)
        c = char(random.bounded(256));
    noise[0] = 0x13; // must not start like a zip or a pickle by chance
    QTest::newRow("random bytes") << noise << "neither";
}

void CheckpointFileTest::refuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = writeFile(dir, "model.pth", bytes);
    try {
        CheckpointFile checkpoint(path.toStdString());
        QFAIL("accepted a file that is not a checkpoint");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.contains(reason, Qt::CaseInsensitive), qPrintable(message));
        QVERIFY2(message.contains(path), qPrintable(message));
    }
}

void CheckpointFileTest::acceptsNonAsciiPath()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("modèle_顔_ø.pth"), fixture());
    QCOMPARE(CheckpointFile(path.toUtf8().toStdString()).format(), CheckpointFile::Format::ZipArchive);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, CheckpointFile((path + "x").toUtf8().toStdString()));
}

QTEST_APPLESS_MAIN(CheckpointFileTest)
#include "CheckpointFileTest.moc"
