// Downloads a large body as the window downloads weights (download_gfpgan_model) from a local server in a
// child process, and reports the process's resident memory when idle and at its peak during the download.
//
//   download_bench [--bytes N] [--no-length] [--runs N]
//
// Linux only: the server is a forked child, and memory is read from /proc/self/status.

#include "ProcessMemory.h"
#include "pipeline/ModelCatalogue.h"
#include "pipeline/ModuleLoader.h"
#include "pipeline/WeightsDownload.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Options
{
    long long bytes = 1LL << 30;
    bool announce_length = true;
    int runs = 3;
};

// Answers every connection with `bytes` bytes of a pattern, written a mebibyte at a time, then closes it.
[[noreturn]] void serve(int listener, const Options& options)
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + i / 251);
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            _exit(1);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<size_t>(got));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
        if (options.announce_length)
            head += "Content-Length: " + std::to_string(options.bytes) + "\r\n";
        head += "\r\n";
        bool ok = write(connection, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        for (long long sent = 0; ok && sent < options.bytes;) {
            const auto chunk = static_cast<size_t>(std::min<long long>(static_cast<long long>(block.size()), options.bytes - sent));
            const ssize_t written = write(connection, block.data(), chunk);
            ok = written > 0;
            sent += written;
        }
        close(connection);
    }
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bytes" && i + 1 < argc)
            options.bytes = std::atoll(argv[++i]);
        else if (arg == "--runs" && i + 1 < argc)
            options.runs = std::atoi(argv[++i]);
        else if (arg == "--no-length")
            options.announce_length = false;
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);

    // The server is forked before Qt starts, so the child holds nothing of the measured process.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("local server");
        return 1;
    }
    const pid_t server = fork();
    if (server == 0)
        serve(listener, options);
    close(listener);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv(weights_base_url_variable, QByteArray("http://127.0.0.1:") + QByteArray::number(ntohs(address.sin_port)));
    int status = 0;
    {
        QApplication app(argc, argv);
        ModuleLoader::add_search_folder(QStringLiteral(QUORVEL_MODULE_DIR));
        QTemporaryDir dir(QDir::current().filePath(QStringLiteral("download_bench-XXXXXX")));
        QDir::setCurrent(dir.path());
        const QString model = ModelCatalogue::gfpgan_models().first().name;

        std::printf("%lld bytes, %s Content-Length\n", options.bytes, options.announce_length ? "with" : "without");
        for (int run = 0; run < options.runs; ++run) {
            QFile::remove(ModelCatalogue::weights_file(model));
            QCoreApplication::processEvents();
            const long long idle = ProcessMemory::status_kib("VmRSS:");
            ProcessMemory::reset_peak();
            // The longest the GUI thread went without turning its event loop, the end of the call included.
            QElapsedTimer gap;
            double longest_stall_ms = 0;
            QTimer probe;
            probe.setInterval(5);
            QObject::connect(&probe, &QTimer::timeout, &app, [&] {
                longest_stall_ms = std::max(longest_stall_ms, static_cast<double>(gap.nsecsElapsed()) / 1e6);
                gap.restart();
            });
            QElapsedTimer timer;
            timer.start();
            gap.start();
            probe.start();
            QString failure;
            try {
                download_gfpgan_model(model);
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
            QCoreApplication::processEvents();
            longest_stall_ms = std::max(longest_stall_ms, static_cast<double>(gap.nsecsElapsed()) / 1e6);
            probe.stop();
            if (!failure.isEmpty()) {
                // A body the download refuses (one past the bound) fails; how soon, and how long the GUI
                // thread stood still meanwhile.
                std::printf("run %d: failed after %.3f s, longest GUI stall %.1f ms: %s\n", run + 1, seconds,
                            longest_stall_ms, qPrintable(failure));
                std::fflush(stdout);
                status = 1;
                continue;
            }
            const long long peak = ProcessMemory::status_kib("VmHWM:");
            const long long size = QFileInfo(ModelCatalogue::weights_file(model)).size();
            std::printf("run %d: idle %.1f MB, peak %.1f MB, peak - idle %.1f MB, %.2f s, %.0f MB/s, "
                        "file %lld bytes, longest GUI stall %.1f ms\n",
                        run + 1, static_cast<double>(idle) / 1024, static_cast<double>(peak) / 1024,
                        static_cast<double>(peak - idle) / 1024, seconds,
                        static_cast<double>(options.bytes) / 1e6 / seconds, size, longest_stall_ms);
            std::fflush(stdout);
            if (size != options.bytes)
                status = 1;
        }
        QFile::remove(ModelCatalogue::weights_file(model));
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return status;
}
