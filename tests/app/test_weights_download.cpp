// Downloading the weights of a face-restoration model into the working directory, on its own and from
// the window: whole bodies only, flat memory, an abort at once when the window closes, https that trusts
// only what it is given.
#include "FileChecks.h"
#include "LocalHttpServer.h"
#include "Pictures.h"
#include "WorkingDirFixture.h"
#include "app/RealESRGANApp.h"
#include "pipeline/ModelCatalogue.h"
#include "pipeline/ModuleLoader.h"
#include "pipeline/WeightsDownload.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

const QString v14_path = QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.0/GFPGANv1.4.pth");
// Long enough that a download still running when a test looks has clearly not been ended by the client.
constexpr int server_patience_ms = 20'000;
constexpr int trickle_interval_ms = 50;
// Time for the first part of a body to reach the client once the server has sent it; only how surely a
// test sees a half-arrived body depends on it, never whether a correct download passes.
constexpr int body_arrival_ms = 200;

const QString restoreformer_path =
    QStringLiteral("/TencentARC/GFPGAN/releases/download/v1.3.4/RestoreFormer.pth");
const QString tls_data = QStringLiteral(QUORVEL_TLS_DATA_DIR "/");

QSslCertificate certificate_from(const QString& name)
{
    const QList<QSslCertificate> found = QSslCertificate::fromPath(tls_data + name);
    if (found.size() != 1)
        qFatal("cannot read the certificate %s", qPrintable(tls_data + name));
    return found.first();
}

QSslKey server_key()
{
    QFile file(tls_data + QStringLiteral("server.key"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the test server's key");
    return QSslKey(&file, QSsl::Rsa);
}

// Bytes that differ from one position to the next, so a truncated or shifted copy is told apart.
QByteArray patterned_bytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// How the server answers in the rows about slow servers.
enum class Slowness { stalled_with_length, stalled_without_length, trickling_with_length, trickling_without_length };

void answer_slowly(LocalHttpServer& server, const QString& path, Slowness slowness)
{
    const QByteArray body = patterned_bytes(1'000);
    switch (slowness) {
    case Slowness::stalled_with_length:
        server.stall_mid_body(path, body, true, server_patience_ms);
        break;
    case Slowness::stalled_without_length:
        server.stall_mid_body(path, body, false, server_patience_ms);
        break;
    case Slowness::trickling_with_length:
        server.trickle(path, body, true, trickle_interval_ms);
        break;
    case Slowness::trickling_without_length:
        server.trickle(path, body, false, trickle_interval_ms);
        break;
    }
}

void add_slowness_rows()
{
    QTest::newRow("stalled, with Content-Length") << Slowness::stalled_with_length;
    QTest::newRow("stalled, without Content-Length") << Slowness::stalled_without_length;
    QTest::newRow("trickling, with Content-Length") << Slowness::trickling_with_length;
    QTest::newRow("trickling, without Content-Length") << Slowness::trickling_without_length;
}

} // namespace

Q_DECLARE_METATYPE(Slowness)

class TestWeightsDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void first_call_downloads_and_second_reuses();
    void redirect_is_followed();
    void failed_download_throws_and_leaves_nothing_data();
    void failed_download_throws_and_leaves_nothing();
    void body_past_the_bound_fails_at_once_data();
    void body_past_the_bound_fails_at_once();
    void file_placed_by_hand_is_used_as_is();
    void each_model_is_fetched_from_its_release_data();
    void each_model_is_fetched_from_its_release();
    void progress_reaches_the_whole_size();
    void whole_body_is_kept_data();
    void whole_body_is_kept();
    void error_page_reports_no_progress();
    void abort_ends_a_slow_download_at_once_data();
    void abort_ends_a_slow_download_at_once();
    void loop_ending_mid_body_is_a_failure_data();
    void loop_ending_mid_body_is_a_failure();
    void abort_with_no_download_running_changes_nothing();
    void https_server_is_verified_data();
    void https_server_is_verified();
    void https_is_never_redirected_to_http();

    // From the window.
    void closing_the_window_aborts_the_download_data();
    void closing_the_window_aborts_the_download();
    void ending_the_program_ends_the_download_data();
    void ending_the_program_ends_the_download();
    void failed_download_gives_the_bar_back_data();
    void failed_download_gives_the_bar_back();
    void user_input_during_a_download_is_dropped();

private:
    QString picture(const QString& name);

    std::unique_ptr<WorkingDirFixture> workdir;
    std::unique_ptr<LocalHttpServer> server;
};

void TestWeightsDownload::initTestCase()
{
    // The tests don't live beside the download module.
    ModuleLoader::add_search_folder(QStringLiteral(QUORVEL_MODULE_DIR));
}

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
    // The release address first, the storage address once. Qt 6.4's client on Windows now and then asks the
    // release address again beside the redirect, on a connection of its own, and drops that answer.
    const QStringList asked = server->requested_paths;
    QVERIFY(!asked.isEmpty());
    QCOMPARE(asked.first(), v14_path);
    QCOMPARE(asked.count(QStringLiteral("/storage/blob")), 1);
    QCOMPARE(asked.count(v14_path), asked.size() - 1);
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

void TestWeightsDownload::body_past_the_bound_fails_at_once_data()
{
    QTest::addColumn<QString>(
        "answer"); // "announce": a length announced and never sent; "length"; "no length"
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<int>("sent");
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<bool>("accepted");

    // A mirror that claims 3 GiB: refused on its headers, before anything much arrives.
    QTest::newRow("3 GiB announced, never sent")
        << "announce" << (qint64(3) << 30) << 65'536 << max_download_bytes << false;
    QTest::newRow("just past the bound, announced")
        << "announce" << (max_download_bytes + 1) << 0 << max_download_bytes << false;
    // The same bound, made small, for what is only known as it arrives.
    QTest::newRow("past a small bound, announced")
        << "length" << qint64(-1) << 40'000 << qint64(16'384) << false;
    QTest::newRow("past a small bound, no length")
        << "no length" << qint64(-1) << 40'000 << qint64(16'384) << false;
    QTest::newRow("at a small bound, announced")
        << "length" << qint64(-1) << 16'384 << qint64(16'384) << true;
    QTest::newRow("at a small bound, no length")
        << "no length" << qint64(-1) << 16'384 << qint64(16'384) << true;
}

void TestWeightsDownload::body_past_the_bound_fails_at_once()
{
    QFETCH(QString, answer);
    QFETCH(qint64, announced);
    QFETCH(int, sent);
    QFETCH(qint64, bound);
    QFETCH(bool, accepted);

    const QByteArray body = patterned_bytes(sent);
    if (answer == QStringLiteral("announce"))
        server->announce(v14_path, announced, body);
    else if (answer == QStringLiteral("length"))
        server->serve(v14_path, body);
    else
        server->serve_without_length(v14_path, body);

    const auto module = reinterpret_cast<DownloadModuleEntry>(
        ModuleLoader::entry(QStringLiteral("quorvel-download"), QUORVEL_DOWNLOAD_MODULE_ENTRY))();
    FileDownload request{weights_url(v14_path), workdir->file(QStringLiteral("GFPGANv1.4.pth")), {}, {}};
    request.max_bytes = bound;
    const QString error = module->download(request);

    if (accepted) {
        QCOMPARE(error, QString());
        QVERIFY(contents(request.path) == body);
        return;
    }
    QVERIFY2(error.startsWith(QStringLiteral("download of %1 failed: the body is larger than %2 bytes")
                                  .arg(request.url)
                                  .arg(bound)),
             qPrintable(error));
    QCOMPARE(entries_of(workdir->path()), QStringList());
    // The client hung up: it waited neither for the rest nor for the server to give up.
    QTRY_COMPARE_WITH_TIMEOUT(server->open_connections(), 0, server_patience_ms / 2);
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

QString TestWeightsDownload::picture(const QString& name)
{
    const QString path = QDir::toNativeSeparators(workdir->file(name));
    if (!Pictures::gradient(64, 48).save(path))
        qFatal("cannot write test picture");
    return path;
}

// Bodies larger than the reply's read buffer arrive in many pieces; all of them must land, in order.
void TestWeightsDownload::whole_body_is_kept_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("announce_length");
    QTest::newRow("without Content-Length") << 300'000 << false;
    QTest::newRow("many read buffers") << 5'000'000 << true;
    QTest::newRow("many read buffers, without Content-Length") << 5'000'000 << false;
}

void TestWeightsDownload::whole_body_is_kept()
{
    QFETCH(int, size);
    QFETCH(bool, announce_length);
    const QByteArray body = patterned_bytes(size);
    if (announce_length)
        server->serve(v14_path, body);
    else
        server->serve_without_length(v14_path, body);

    QCOMPARE(download_gfpgan_model(QStringLiteral("GFPGANv1.4")), QStringLiteral("GFPGANv1.4.pth"));
    QCOMPARE(server->requested_paths, QStringList{v14_path});
    QVERIFY(contents(workdir->file(QStringLiteral("GFPGANv1.4.pth"))) == body);
    QCOMPARE(entries_of(workdir->path()), QStringList{"GFPGANv1.4.pth"});
}

// The 404 page is no part of the weights: it moves no progress (a bar would show 100 for it).
void TestWeightsDownload::error_page_reports_no_progress()
{
    int reports = 0;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             download_gfpgan_model(QStringLiteral("GFPGANv1.4"), [&](qint64, qint64) { ++reports; }));
    QCOMPARE(server->requested_paths, QStringList{v14_path});
    QCOMPARE(reports, 0);
}

void TestWeightsDownload::abort_ends_a_slow_download_at_once_data()
{
    QTest::addColumn<Slowness>("slowness");
    add_slowness_rows();
}

void TestWeightsDownload::abort_ends_a_slow_download_at_once()
{
    QFETCH(Slowness, slowness);
    answer_slowly(*server, v14_path, slowness);
    connect(server.get(), &LocalHttpServer::body_started, this, [this] {
        QTimer::singleShot(body_arrival_ms, this, [] { abort_weights_download(); });
    });

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, download_gfpgan_model(QStringLiteral("GFPGANv1.4")));
    // Ended by the client while the server still had the rest to send.
    QCOMPARE(server->whole_bodies_sent, QStringList());
    QCOMPARE(entries_of(workdir->path()), QStringList());
    QTRY_COMPARE(server->open_connections(), 0);
}

// The application's event loop ends (it is quitting) while the body is still coming: what arrived is
// not the weights, whether or not the server announced a length.
void TestWeightsDownload::loop_ending_mid_body_is_a_failure_data()
{
    QTest::addColumn<Slowness>("slowness");
    add_slowness_rows();
}

void TestWeightsDownload::loop_ending_mid_body_is_a_failure()
{
    QFETCH(Slowness, slowness);
    answer_slowly(*server, v14_path, slowness);
    connect(server.get(), &LocalHttpServer::body_started, this, [this] {
        QTimer::singleShot(body_arrival_ms, this, [] { QCoreApplication::exit(0); });
    });

    bool threw = false;
    QTimer::singleShot(0, this, [&threw] {
        try {
            download_gfpgan_model(QStringLiteral("GFPGANv1.4"));
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    QCOMPARE(QApplication::exec(), 0);

    QVERIFY(threw);
    QCOMPARE(server->whole_bodies_sent, QStringList());
    QCOMPARE(entries_of(workdir->path()), QStringList());
    QTRY_COMPARE(server->open_connections(), 0);
}

void TestWeightsDownload::abort_with_no_download_running_changes_nothing()
{
    abort_weights_download();
    const QByteArray body = patterned_bytes(2'000);
    server->serve(v14_path, body);
    QCOMPARE(download_gfpgan_model(QStringLiteral("GFPGANv1.4")), QStringLiteral("GFPGANv1.4.pth"));
    QVERIFY(contents(workdir->file(QStringLiteral("GFPGANv1.4.pth"))) == body);
    abort_weights_download(); // after the download: nothing to end, nothing undone
    QVERIFY(contents(workdir->file(QStringLiteral("GFPGANv1.4.pth"))) == body);
}

// Over https the server is trusted only through a certificate the download is given, and only for that
// download.
void TestWeightsDownload::https_server_is_verified_data()
{
    QTest::addColumn<QString>("trusted"); // a certificate file, or none
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("the server's certificate trusted") << QStringLiteral("server.crt") << true;
    QTest::newRow("nothing extra trusted") << QString() << false;
    QTest::newRow("another certificate trusted") << QStringLiteral("other.crt") << false;
}

void TestWeightsDownload::https_server_is_verified()
{
    QFETCH(QString, trusted);
    QFETCH(bool, succeeds);
    QVERIFY2(QSslSocket::supportsSsl(), qPrintable(QSslSocket::activeBackend()));
    LocalHttpServer tls_server;
    QVERIFY2(tls_server.listen_tls(certificate_from(QStringLiteral("server.crt")), server_key()),
             "no TLS server (under Wine that takes socat)");
    qputenv(weights_base_url_variable, tls_server.base_url().toLatin1());
    const QByteArray body = patterned_bytes(300'000);
    tls_server.serve(v14_path, body);
    tls_server.serve(restoreformer_path, body);
    QList<QByteArray> extra;
    if (!trusted.isEmpty())
        extra << certificate_from(trusted).toPem();

    if (!succeeds) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 download_gfpgan_model(QStringLiteral("GFPGANv1.4"), {}, extra));
        // Refused in the handshake, before any request.
        QCOMPARE(tls_server.requested_paths, QStringList());
        QCOMPARE(entries_of(workdir->path()), QStringList());
        return;
    }
    QCOMPARE(download_gfpgan_model(QStringLiteral("GFPGANv1.4"), {}, extra),
             QStringLiteral("GFPGANv1.4.pth"));
    QCOMPARE(tls_server.requested_paths, QStringList{v14_path});
    QVERIFY(contents(workdir->file(QStringLiteral("GFPGANv1.4.pth"))) == body);
    // The next download, given nothing, trusts the server no more.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, download_gfpgan_model(QStringLiteral("RestoreFormer")));
    QCOMPARE(tls_server.requested_paths, QStringList{v14_path});
    QCOMPARE(entries_of(workdir->path()), QStringList{"GFPGANv1.4.pth"});
}

void TestWeightsDownload::https_is_never_redirected_to_http()
{
    const QSslCertificate certificate = certificate_from(QStringLiteral("server.crt"));
    LocalHttpServer tls_server;
    QVERIFY2(tls_server.listen_tls(certificate, server_key()), "no TLS server (under Wine that takes socat)");
    qputenv(weights_base_url_variable, tls_server.base_url().toLatin1());
    tls_server.redirect(v14_path, server->base_url() + QStringLiteral("/storage/blob"));
    server->serve(QStringLiteral("/storage/blob"), patterned_bytes(1'000));

    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             download_gfpgan_model(QStringLiteral("GFPGANv1.4"), {}, {certificate.toPem()}));
    // Only the release address, maybe twice (see redirect_is_followed).
    QVERIFY(!tls_server.requested_paths.isEmpty());
    QCOMPARE(tls_server.requested_paths.count(v14_path), tls_server.requested_paths.size());
    QCOMPARE(server->requested_paths, QStringList());
    QCOMPARE(entries_of(workdir->path()), QStringList());
}

// Closing the window while the first model's weights are still coming ends the download there and then:
// nothing is kept at the weights path and no job starts for a window that has gone. (Outside an event
// loop of the application's own, as here, closing the last window does not quit.)
void TestWeightsDownload::closing_the_window_aborts_the_download_data()
{
    QTest::addColumn<Slowness>("slowness");
    add_slowness_rows();
}

void TestWeightsDownload::closing_the_window_aborts_the_download()
{
    QFETCH(Slowness, slowness);
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    answer_slowly(*server, model.download_path, slowness);

    RealESRGANApp window;
    window.show();
    window.selected_file = picture(QStringLiteral("entrada.png"));
    connect(server.get(), &LocalHttpServer::body_started, &window, &QWidget::close);
    window.enhance_button->click();

    QVERIFY(!window.isVisible());
    QCOMPARE(server->requested_paths, QStringList{model.download_path});
    QCOMPARE(server->whole_bodies_sent, QStringList());
    QCOMPARE(entries_of(workdir->path()), (QStringList{"entrada.png", "output"}));
    QVERIFY(window.enhance_thread == nullptr);
    QTRY_COMPARE(server->open_connections(), 0);
}

// The program as main runs it: the window is closed, the application told to quit, or its event loop
// ended, while the weights are still coming. The loop must return at once, with nothing kept at the
// weights path and no job started.
void TestWeightsDownload::ending_the_program_ends_the_download_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<Slowness>("slowness");
    for (const char* how : {"close the window", "quit the application", "exit the event loop"}) {
        QTest::addRow("%s, stalled, with Content-Length", how) << how << Slowness::stalled_with_length;
        QTest::addRow("%s, stalled, without Content-Length", how) << how << Slowness::stalled_without_length;
        QTest::addRow("%s, trickling, without Content-Length", how) << how << Slowness::trickling_without_length;
    }
}

void TestWeightsDownload::ending_the_program_ends_the_download()
{
    QFETCH(QString, how);
    QFETCH(Slowness, slowness);
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    answer_slowly(*server, model.download_path, slowness);

    RealESRGANApp window;
    window.show();
    window.selected_file = picture(QStringLiteral("entrada.png"));
    connect(server.get(), &LocalHttpServer::body_started, &window, [&window, how] {
        if (how == QLatin1String("close the window"))
            window.close();
        else if (how == QLatin1String("quit the application"))
            QCoreApplication::quit();
        else
            QCoreApplication::exit(0);
    });
    QTimer::singleShot(0, window.enhance_button, &QPushButton::click);

    QCOMPARE(QApplication::exec(), 0);
    // Closing the last window posts a quit of its own, which would end the next test's loops at once.
    QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
    QCOMPARE(server->requested_paths, QStringList{model.download_path});
    QCOMPARE(server->whole_bodies_sent, QStringList());
    QCOMPARE(entries_of(workdir->path()), (QStringList{"entrada.png", "output"}));
    QVERIFY(window.enhance_thread == nullptr);
    QTRY_COMPARE(server->open_connections(), 0);
}

// The bar follows a download; one that fails puts it back where it was.
void TestWeightsDownload::failed_download_gives_the_bar_back_data()
{
    QTest::addColumn<int>("bar_before"); // -1: no value yet
    QTest::addColumn<bool>("dropped_mid_body");
    QTest::newRow("404, fresh bar") << -1 << false;
    QTest::newRow("404, bar at 25") << 25 << false;
    QTest::newRow("dropped mid-body, fresh bar") << -1 << true;
    QTest::newRow("dropped mid-body, bar at 25") << 25 << true;
}

void TestWeightsDownload::failed_download_gives_the_bar_back()
{
    QFETCH(int, bar_before);
    QFETCH(bool, dropped_mid_body);
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    if (dropped_mid_body)
        server->drop_mid_body(model.download_path, patterned_bytes(400'000));

    RealESRGANApp window;
    window.show();
    window.selected_file = picture(QStringLiteral("entrada.png"));
    if (bar_before >= 0)
        window.progress_bar->setValue(bar_before);
    QSignalSpy moves(window.progress_bar, &QProgressBar::valueChanged);
    window.enhance_button->click();

    QCOMPARE(server->requested_paths, QStringList{model.download_path});
    QVERIFY(window.enhance_thread == nullptr);
    QVERIFY(window.enhance_button->isEnabled());
    QCOMPARE(window.progress_bar->value(), bar_before);
    const QList<int> shown = values_of(moves);
    QVERIFY2(!shown.contains(100), qPrintable(QDebug::toString(shown)));
    // A body cut short did move the bar on its way; a 404 never did.
    if (dropped_mid_body)
        QVERIFY2(!shown.isEmpty() && shown.first() != bar_before, qPrintable(QDebug::toString(shown)));
    else
        QCOMPARE(shown, QList<int>());
}

// Nothing the user does while the download holds the window reaches a handler, neither then nor later.
void TestWeightsDownload::user_input_during_a_download_is_dropped()
{
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    answer_slowly(*server, model.download_path, Slowness::stalled_with_length);

    RealESRGANApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.selected_file = picture(QStringLiteral("entrada.png"));
    bool input_sent = false;
    connect(server.get(), &LocalHttpServer::body_started, &window, [&window, &input_sent] {
        QTest::keyClicks(window.scale_input, QStringLiteral("7"));
        QTest::mouseClick(window.use_realersGAN, Qt::LeftButton);
        input_sent = true;
        abort_weights_download();
    });
    window.enhance_button->click();
    QCoreApplication::processEvents();

    QVERIFY(input_sent);
    QCOMPARE(window.scale_input->text(), QStringLiteral("2"));
    QVERIFY(!window.use_realersGAN->isChecked());
    QVERIFY(window.use_gfpgan->isChecked());
    QVERIFY(window.enhance_thread == nullptr);

    // Afterwards the window takes input again.
    QTest::mouseClick(window.use_realersGAN, Qt::LeftButton);
    QVERIFY(window.use_realersGAN->isChecked());
}

QTEST_MAIN(TestWeightsDownload)
#include "test_weights_download.moc"
