#pragma once

#include <QtGlobal>

#include <string>
#include <vector>

class QProcess;

// Keeps a child process and every process it starts together, so they can all be ended at once: on Unix a
// session of their own, on Windows a job object that also ends them when it is closed. On Linux a
// descendant that leaves the session (setsid) is still found: every process the child starts carries a
// mark in its environment ("QUORVEL_JOB"), and while a group lives this process is a subreaper, so a
// descendant whose parent has ended is handed to it, ended with the rest and reaped.
class ChildProcessGroup
{
public:
    ChildProcessGroup();
    // Ends whatever of the group still runs.
    ~ChildProcessGroup();
    ChildProcessGroup(const ChildProcessGroup&) = delete;
    ChildProcessGroup& operator=(const ChildProcessGroup&) = delete;

    // Before child.start(). Keeps a modifier the child already has.
    void prepare(QProcess& child);
    // After the child has started: takes it into the group and lets it run.
    void adopt(const QProcess& child);
    // Ends every process of the group, the child included, at once.
    void kill_all();

private:
#ifdef Q_OS_WIN
    void* _job = nullptr;
#else
    qint64 _group = 0;
#endif
#ifdef Q_OS_LINUX
    // Finds the child's descendants wherever they went (below the child, or handed to us) and ends them.
    void _kill_descendants();
    // Reaps those ended that were handed to us.
    void _reap_ended();
    // "QUORVEL_JOB=<random>", once prepare() has run.
    std::string _mark;
    // The job's session (the child's process id), kept once the child has ended.
    qint64 _session = 0;
    // Descendants ended and not reaped yet.
    std::vector<qint64> _ended;
#endif
};
