#pragma once

#include <QString>
#include <QThread>

#include <atomic>

// A background job: run() does the work on a thread of its own and talks to the window only through the
// two signals, which Qt delivers to the GUI thread as queued calls. A job reads only what it was given at
// construction.
class EnhanceJob : public QThread
{
    Q_OBJECT

public:
    using QThread::QThread;

    // Asks a running job to give up as soon as it can (the window is closing). A job that gives up emits
    // nothing more.
    void request_stop() { _stop_requested = true; }

signals:
    // Percentage, 0 to 100.
    void progress_signal(int percent);
    // The path of the file the job was to produce; emitted once and last when the run completes, whether
    // or not the file exists. A job that fails midway emits neither its final 100 nor this.
    void finished_signal(const QString& output_file_path);

protected:
    bool stop_requested() const { return _stop_requested; }

private:
    std::atomic<bool> _stop_requested{false};
};
