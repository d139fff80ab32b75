// Finding and loading the application's modules: the entry point of a module found in a folder, and a
// clear refusal naming what was tried when a module or its entry point is missing.
#include "download/DownloadModule.h"
#include "pipeline/ModuleLoader.h"

#include <QtTest>

#include <stdexcept>

class TestModuleLoader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void finds_a_module_in_an_added_folder();
    void refuses_what_it_cannot_load_data();
    void refuses_what_it_cannot_load();
};

void TestModuleLoader::initTestCase()
{
    ModuleLoader::add_search_folder(QStringLiteral(QUORVEL_MODULE_DIR));
}

void TestModuleLoader::finds_a_module_in_an_added_folder()
{
    const auto entry = reinterpret_cast<DownloadModuleEntry>(
        ModuleLoader::entry(QStringLiteral("quorvel-download"), QUORVEL_DOWNLOAD_MODULE_ENTRY));
    QVERIFY(entry);
    const DownloadModuleFunctions* functions = entry();
    QVERIFY(functions && functions->download && functions->abort_running);
    functions->abort_running(); // nothing runs: nothing happens
    // Asked again, the module loaded before answers.
    QVERIFY(reinterpret_cast<DownloadModuleEntry>(ModuleLoader::entry(
                QStringLiteral("quorvel-download"), QUORVEL_DOWNLOAD_MODULE_ENTRY)) == entry);
}

void TestModuleLoader::refuses_what_it_cannot_load_data()
{
    QTest::addColumn<QString>("module");
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("said");

    QTest::newRow("no such module") << "quorvel-no-such-module" << QByteArray(QUORVEL_DOWNLOAD_MODULE_ENTRY)
                                    << "quorvel-no-such-module";
    QTest::newRow("no such entry point") << "quorvel-download" << QByteArray("quorvel_no_such_entry")
                                         << "has no entry point quorvel_no_such_entry";
}

void TestModuleLoader::refuses_what_it_cannot_load()
{
    QFETCH(QString, module);
    QFETCH(QByteArray, entry);
    QFETCH(QString, said);
    try {
        ModuleLoader::entry(module, entry.constData());
        QFAIL("loaded");
    } catch (const std::runtime_error& error) {
        const QString message = QString::fromUtf8(error.what());
        QVERIFY2(message.startsWith(QStringLiteral("the module %1 can't be loaded: ").arg(module)), qPrintable(message));
        QVERIFY2(message.contains(said), qPrintable(message));
        // Every place it looked, the added folder among them.
        QVERIFY2(message.count(QStringLiteral("; ")) >= 2, qPrintable(message));
    }
}

QTEST_GUILESS_MAIN(TestModuleLoader)
#include "test_module_loader.moc"
