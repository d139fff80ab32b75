// Downloading the weights of a face-restoration model into the working directory.
#include "LocalHttpServer.h"
#include "WorkingDirFixture.h"
#include "pipeline/WeightsDownload.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

const QString v14_path = QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.0/GFPGANv1.4.pth");

// Bytes that differ from one position to the next, so a truncated or shifted copy is told apart.
QByteArray patterned_bytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries_of(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

class TestWeightsDownload : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void first_call_downloads_and_second_reuses();
    void redirect_is_followed();
    void failed_download_throws_and_leaves_nothing_data();
    void failed_download_throws_and_leaves_nothing();
    void file_placed_by_hand_is_used_as_is();
    void each_model_is_fetched_from_its_release_data();
    void each_model_is_fetched_from_its_release();
    void progress_reaches_the_whole_size();

private:
    std::unique_ptr<WorkingDirFixture> workdir;
    std::unique_ptr<LocalHttpServer> server;
};

void TestWeightsDownload::init()
{
    workdir = std::make_unique<WorkingDirFixture>();
    server = std::make_unique<LocalHttpServer>();
    QVERIFY(server->listen());
    qputenv(weights_base_url_variable, server->base_url().toLatin1());
}

void TestWeightsDownload::cleanup()
{
    qunsetenv(weights_base_url_variable);
    server.reset();
    workdir.reset();
}

void TestWeightsDownload::first_call_downloads_and_second_reuses()
{
    const QByteArray body = patterned_bytes(300'000);
    server->serve(v14_path, body);

    const QString first = download_gfpgan_model(QStringLiteral("GFPGANv1.4"));
    QCOMPARE(first, QStringLiteral("GFPGANv1.4.pth"));
    QCOMPARE(server->requested_paths, QStringList{v14_path});
    QCOMPARE(entries_of(workdir->path()), QStringList{"GFPGANv1.4.pth"});
    QVERIFY(contents(workdir->file(QStringLiteral("GFPGANv1.4.pth"))) == body);

    const QString second = download_gfpgan_model(QStringLiteral("GFPGANv1.4"));
    QCOMPARE(second, first);
    QCOMPARE(server->requested_paths, QStringList{v14_path});
}

void TestWeightsDownload::redirect_is_followed()
{
    const QByteArray body = patterned_bytes(4'096);
    server->redirect(v14_path, QStringLiteral("/storage/blob"));
    server->serve(QStringLiteral("/storage/blob"), body);

    QCOMPARE(download_gfpgan_model(QStringLiteral("GFPGANv1.4")), QStringLiteral("GFPGANv1.4.pth"));
    QCOMPARE(server->requested_paths, (QStringList{v14_path, QStringLiteral("/storage/blob")}));
    QVERIFY(contents(workdir->file(QStringLiteral("GFPGANv1.4.pth"))) == body);
    QCOMPARE(entries_of(workdir->path()), QStringList{"GFPGANv1.4.pth"});
}

void TestWeightsDownload::failed_download_throws_and_leaves_nothing_data()
{
    QTest::addColumn<bool>("dropped");
    QTest::newRow("404") << false;
    QTest::newRow("connection dropped mid-body") << true;
}

void TestWeightsDownload::failed_download_throws_and_leaves_nothing()
{
    QFETCH(bool, dropped);
    if (dropped)
        server->drop_mid_body(v14_path, patterned_bytes(200'000));
    // Otherwise nothing is served at the address: 404.

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, download_gfpgan_model(QStringLiteral("GFPGANv1.4")));
    QVERIFY(!server->requested_paths.isEmpty());
    for (const QString& path : server->requested_paths)
        QCOMPARE(path, v14_path);
    QVERIFY(!QFileInfo::exists(workdir->file(QStringLiteral("GFPGANv1.4.pth"))));
    QCOMPARE(entries_of(workdir->path()), QStringList());

    // A later call tries again instead of taking a half-written file for the weights.
    const QByteArray body = patterned_bytes(1'000);
    server->serve(v14_path, body);
    QCOMPARE(download_gfpgan_model(QStringLiteral("GFPGANv1.4")), QStringLiteral("GFPGANv1.4.pth"));
    QVERIFY(contents(workdir->file(QStringLiteral("GFPGANv1.4.pth"))) == body);
}

void TestWeightsDownload::file_placed_by_hand_is_used_as_is()
{
    const QByteArray by_hand = "weights copied by hand";
    {
        QFile file(workdir->file(QStringLiteral("RestoreFormer.pth")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(by_hand);
    }
    server->serve(QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.4/RestoreFormer.pth"), "other bytes");

    QCOMPARE(download_gfpgan_model(QStringLiteral("RestoreFormer")), QStringLiteral("RestoreFormer.pth"));
    QCOMPARE(server->requested_paths, QStringList());
    QCOMPARE(contents(workdir->file(QStringLiteral("RestoreFormer.pth"))), by_hand);
}

void TestWeightsDownload::each_model_is_fetched_from_its_release_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("address_path");
    QTest::newRow("GFPGANCleanv1-NoCE-C2")
        << QStringLiteral("GFPGANCleanv1-NoCE-C2")
        << QStringLiteral("/TencentARC/GFPGAN/releases/download/v0.2.0/GFPGANCleanv1-NoCE-C2.pth");
    QTest::newRow("GFPGANv1.3") << QStringLiteral("GFPGANv1.3")
                                << QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.0/GFPGANv1.3.pth");
    QTest::newRow("GFPGANv1.4") << QStringLiteral("GFPGANv1.4")
                                << QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.0/GFPGANv1.4.pth");
    QTest::newRow("RestoreFormer") << QStringLiteral("RestoreFormer")
                                   << QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.4/RestoreFormer.pth");
}

void TestWeightsDownload::each_model_is_fetched_from_its_release()
{
    QFETCH(QString, model);
    QFETCH(QString, address_path);
    const QByteArray body = model.toUtf8() + " weights";
    server->serve(address_path, body);

    QCOMPARE(download_gfpgan_model(model), model + QStringLiteral(".pth"));
    QCOMPARE(server->requested_paths, QStringList{address_path});
    QCOMPARE(contents(workdir->file(model + QStringLiteral(".pth"))), body);
}

void TestWeightsDownload::progress_reaches_the_whole_size()
{
    const QByteArray body = patterned_bytes(150'000);
    server->serve(v14_path, body);

    qint64 last_received = -1;
    qint64 last_total = -1;
    bool went_back = false;
    download_gfpgan_model(QStringLiteral("GFPGANv1.4"), [&](qint64 received, qint64 total) {
        went_back = went_back || received < last_received;
        last_received = received;
        last_total = total;
    });
    QVERIFY(!went_back);
    QCOMPARE(last_received, qint64(body.size()));
    QCOMPARE(last_total, qint64(body.size()));
}

QTEST_MAIN(TestWeightsDownload)
#include "test_weights_download.moc"
