#include "CascadeLocator.h"

#include <QtTest>

#include <stdexcept>

// Where the face-detector cascade is looked for, and what a missing one reports.
class CascadeLocatorTest : public QObject
{
    Q_OBJECT

private slots:
    void firstFolderHoldingACascadeWins();
    void missingCascadeNamesEveryFolder();
    void environmentFolderComesFirst();
};

namespace {

void touch(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
}

std::filesystem::path fsPath(const QString& path)
{
    return std::filesystem::u8path(path.toUtf8().toStdString());
}

} // namespace

void CascadeLocatorTest::firstFolderHoldingACascadeWins()
{
    QTemporaryDir root;
    QDir(root.path()).mkpath("empty");
    QDir(root.path()).mkpath("default only");
    QDir(root.path()).mkpath("both");
    touch(root.filePath("default only/haarcascade_frontalface_default.xml"));
    touch(root.filePath("both/haarcascade_frontalface_default.xml"));
    touch(root.filePath("both/haarcascade_frontalface_alt2.xml"));

    const auto empty = fsPath(root.filePath("empty"));
    const auto defaultOnly = fsPath(root.filePath("default only"));
    const auto both = fsPath(root.filePath("both"));
    QCOMPARE(CascadeLocator({empty, defaultOnly, both}).locate(),
             defaultOnly / "haarcascade_frontalface_default.xml");
    QCOMPARE(CascadeLocator({empty, both, defaultOnly}).locate(), both / "haarcascade_frontalface_alt2.xml");
}

void CascadeLocatorTest::missingCascadeNamesEveryFolder()
{
    QTemporaryDir root;
    QDir(root.path()).mkpath("a");
    // A folder named like the cascade file must not pass for it.
    QDir(root.path()).mkpath("a/haarcascade_frontalface_alt2.xml");
    const auto a = fsPath(root.filePath("a"));
    const auto gone = fsPath(root.filePath("does-not-exist"));
    try {
        CascadeLocator({a, gone}).locate();
        QFAIL("found a cascade where there is none");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.contains(root.filePath("a")), qPrintable(message));
        QVERIFY2(message.contains(root.filePath("does-not-exist")), qPrintable(message));
        QVERIFY2(message.contains("QUORVEL_CASCADE_DIR"), qPrintable(message));
    }
}

void CascadeLocatorTest::environmentFolderComesFirst()
{
    QTemporaryDir dir;
    touch(dir.filePath("haarcascade_frontalface_default.xml"));
    qputenv("QUORVEL_CASCADE_DIR", dir.path().toUtf8());
    const CascadeLocator withVariable = CascadeLocator::standard();
    qunsetenv("QUORVEL_CASCADE_DIR");
    QCOMPARE(withVariable.locate(), fsPath(dir.filePath("haarcascade_frontalface_default.xml")));

    const auto folders = CascadeLocator::standard().folders();
    QVERIFY(!folders.empty());
    QCOMPARE(folders.front(), std::filesystem::path("/usr/share/opencv4/haarcascades"));
    QCOMPARE(folders.back().filename(), std::filesystem::path("haarcascades"));
}

QTEST_APPLESS_MAIN(CascadeLocatorTest)
#include "CascadeLocatorTest.moc"
