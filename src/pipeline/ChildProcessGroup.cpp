#include "ChildProcessGroup.h"

#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>

// After windows.h, whose types it needs.
#include <tlhelp32.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

#ifdef Q_OS_WIN

namespace {

// The child was created suspended so that it could start nothing outside the job; now let it run.
void resume_threads_of(DWORD process_id)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process_id)
            continue;
        if (HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

} // namespace

ChildProcessGroup::ChildProcessGroup()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    _job = job;
}

ChildProcessGroup::~ChildProcessGroup()
{
    if (_job)
        CloseHandle(static_cast<HANDLE>(_job));
}

void ChildProcessGroup::prepare(QProcess& child)
{
    auto previous = child.createProcessArgumentsModifier();
    child.setCreateProcessArgumentsModifier([previous](QProcess::CreateProcessArguments* args) {
        if (previous)
            previous(args);
        args->flags |= CREATE_SUSPENDED;
    });
}

void ChildProcessGroup::adopt(const QProcess& child)
{
    const DWORD id = static_cast<DWORD>(child.processId());
    if (HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, id)) {
        if (_job)
            AssignProcessToJobObject(static_cast<HANDLE>(_job), process);
        CloseHandle(process);
    }
    resume_threads_of(id);
}

void ChildProcessGroup::kill_all()
{
    if (_job)
        TerminateJobObject(static_cast<HANDLE>(_job), 1);
}

#else

ChildProcessGroup::ChildProcessGroup() = default;

ChildProcessGroup::~ChildProcessGroup()
{
    kill_all();
}

void ChildProcessGroup::prepare(QProcess& child)
{
    auto previous = child.childProcessModifier();
    const pid_t parent = getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    child.setChildProcessModifier([previous, parent] {
        if (previous)
            previous();
        setsid();
#ifdef Q_OS_LINUX
        // Out of the terminal's process group, a Ctrl-C no longer reaches the child; end it with us instead.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
#else
        (void)parent;
#endif
    });
}

void ChildProcessGroup::adopt(const QProcess& child)
{
    // The child leads its own session, so the group's id is its process id.
    _group = child.processId();
}

void ChildProcessGroup::kill_all()
{
    if (_group > 0)
        kill(-static_cast<pid_t>(_group), SIGKILL);
    _group = 0;
}

#endif
