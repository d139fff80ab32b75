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
#include <QProcessEnvironment>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

#ifdef Q_OS_LINUX

namespace {

// The environment variable that marks every process a job starts, down to the last descendant.
constexpr char job_mark_variable[] = "QUORVEL_JOB";

// While any group is alive the process is a subreaper: a descendant whose parent ends is handed to us,
// not to init, so that it can still be found as ours and ended with its job.
std::mutex subreaper_mutex;
int subreaper_users = 0;

void use_subreaper()
{
    const std::lock_guard<std::mutex> lock(subreaper_mutex);
    if (subreaper_users++ == 0)
        prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void release_subreaper()
{
    const std::lock_guard<std::mutex> lock(subreaper_mutex);
    if (--subreaper_users == 0)
        prctl(PR_SET_CHILD_SUBREAPER, 0);
}

struct ProcessEntry
{
    pid_t pid;
    pid_t parent;
    pid_t session;
    bool zombie;
};

// One process as /proc shows it; nothing once it is gone.
std::optional<ProcessEntry> process_entry(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0)
        return std::nullopt;
    buffer[got] = '\0';
    // "pid (name) state ppid pgrp session ...": the name may hold anything, so look after its last ')'.
    const char* after_name = std::strrchr(buffer, ')');
    char state = 0;
    long parent = 0;
    long group = 0;
    long session = 0;
    if (!after_name || std::sscanf(after_name + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
        return std::nullopt;
    return ProcessEntry{pid, pid_t(parent), pid_t(session), state == 'Z'};
}

// Every process the system shows us.
std::vector<ProcessEntry> all_processes()
{
    std::vector<ProcessEntry> processes;
    DIR* proc = opendir("/proc");
    if (!proc)
        return processes;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        if (const std::optional<ProcessEntry> process = process_entry(pid_t(pid)))
            processes.push_back(*process);
    }
    closedir(proc);
    return processes;
}

// Whether the process started with `mark` in its environment.
bool carries_mark(pid_t pid, const std::string& mark)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string environment;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        environment.append(buffer, std::size_t(got));
    close(fd);
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = environment.find('\0', at);
        const std::size_t length = (end == std::string::npos ? environment.size() : end) - at;
        if (environment.compare(at, length, mark) == 0)
            return true;
        at += length + 1;
    }
    return false;
}

// Processes below `root` (the root itself not included), parents before their children.
std::vector<const ProcessEntry*> descendants_of(pid_t root, const std::vector<ProcessEntry>& processes)
{
    std::vector<const ProcessEntry*> found;
    std::vector<pid_t> parents{root};
    for (std::size_t next = 0; next < parents.size(); ++next) {
        for (const ProcessEntry& process : processes) {
            if (process.parent == parents[next] && process.pid != root) {
                found.push_back(&process);
                parents.push_back(process.pid);
            }
        }
    }
    return found;
}

} // namespace

#endif

ChildProcessGroup::ChildProcessGroup() = default;

ChildProcessGroup::~ChildProcessGroup()
{
    kill_all();
#ifdef Q_OS_LINUX
    if (!_mark.empty())
        release_subreaper();
#endif
}

void ChildProcessGroup::prepare(QProcess& child)
{
#ifdef Q_OS_LINUX
    if (_mark.empty()) {
        _mark = std::string(job_mark_variable) + "=" +
                QString::number(QRandomGenerator::system()->generate64(), 16).toStdString();
        use_subreaper();
    }
    QProcessEnvironment environment = child.processEnvironment();
    if (environment.isEmpty())
        environment = QProcessEnvironment::systemEnvironment();
    const auto equals = _mark.find('=');
    environment.insert(QString::fromStdString(_mark.substr(0, equals)),
                       QString::fromStdString(_mark.substr(equals + 1)));
    child.setProcessEnvironment(environment);
#endif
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
#ifdef Q_OS_LINUX
    _session = _group;
#endif
}

void ChildProcessGroup::kill_all()
{
#ifdef Q_OS_LINUX
    // First while every descendant still shows its mark: one the group's end catches as it leaves the
    // group would be a zombie nobody could tell as ours.
    _kill_descendants();
#endif
    if (_group > 0)
        kill(-static_cast<pid_t>(_group), SIGKILL);
#ifdef Q_OS_LINUX
    _kill_descendants();
    _reap_ended();
#endif
    _group = 0;
}

#ifdef Q_OS_LINUX
void ChildProcessGroup::_kill_descendants()
{
    if (_mark.empty())
        return;
    const pid_t self = getpid();
    const auto child = static_cast<pid_t>(_group);
    // The child leads the job's session; it stays ours to end, but QProcess reaps it.
    const auto session = static_cast<pid_t>(_session);
    // A process ended in one round may have started another just before; a few rounds catch those.
    for (int round = 0; round < 8; ++round) {
        const std::vector<ProcessEntry> processes = all_processes();
        std::vector<pid_t> below_child;
        if (child > 0) {
            for (const ProcessEntry* process : descendants_of(child, processes))
                below_child.push_back(process->pid);
        }
        bool ended_any = false;
        for (const ProcessEntry* process : descendants_of(self, processes)) {
            if (process->pid == session || std::find(_ended.begin(), _ended.end(), process->pid) != _ended.end())
                continue;
            // In the job's session, below the child, or marked as the job's (a zombie's mark can't be read).
            const bool ours =
                (session > 0 && process->session == session) ||
                std::find(below_child.begin(), below_child.end(), process->pid) != below_child.end() ||
                (!process->zombie && carries_mark(process->pid, _mark));
            if (!ours)
                continue;
            if (!process->zombie) {
                kill(process->pid, SIGKILL);
                ended_any = true;
            }
            _ended.push_back(process->pid);
        }
        if (!ended_any)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcessGroup::_reap_ended()
{
    // Once its parent has gone, each is handed to us: ours to reap, or it stays a zombie until the window
    // ends. A process just killed still has to be scheduled to die, which under load takes a while; one not
    // gone yet is tried again at the next call.
    const pid_t self = getpid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!_ended.empty()) {
        for (auto pid = _ended.begin(); pid != _ended.end();) {
            const std::optional<ProcessEntry> now = process_entry(static_cast<pid_t>(*pid));
            const bool gone = !now || (now->parent == self && waitpid(now->pid, nullptr, WNOHANG) == now->pid);
            pid = gone ? _ended.erase(pid) : pid + 1;
        }
        if (_ended.empty() || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
#endif

#endif
