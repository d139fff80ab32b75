#pragma once

#include <QtGlobal>

class QProcess;

// Keeps a child process and every process it starts together, so they can all be ended at once: on Unix a
// session of their own, on Windows a job object that also ends them when it is closed.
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
};
