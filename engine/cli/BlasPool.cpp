#include "cli/BlasPool.h"

#if defined(__linux__)

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set in the environment of the program started afresh: the user's OPENBLAS_NUM_THREADS, or empty.
constexpr char kAskedName[] = "QUORVEL_FACES_BLAS_THREADS";
constexpr char kBlasName[] = "OPENBLAS_NUM_THREADS";

char asked_threads[16] = "";
bool pool_kept_out = false;

// The value of `name` in `entry` ("NAME=value"), or null.
char* value_of(char* entry, const char* name)
{
    const std::size_t length = std::strlen(name);
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=' ? entry + length + 1 : nullptr;
}

void remember(const char* value)
{
    std::strncpy(asked_threads, value, sizeof asked_threads - 1);
}

// Runs before every library's initialiser, the C library's included: only plain calls on the process's own
// memory, and the environment edited in place (the C library takes it over as it stands).
void keep_the_pool_from_starting(int, char** argv, char** envp)
{
    if (!envp || !argv)
        return;
    char** blas = nullptr;
    std::size_t count = 0;
    for (; envp[count]; ++count) {
        if (const char* asked = value_of(envp[count], kAskedName)) {
            remember(asked);
            pool_kept_out = true;
            return;
        }
        if (value_of(envp[count], kBlasName))
            blas = &envp[count];
    }
    if (blas) {
        char* value = value_of(*blas, kBlasName);
        remember(value);
        if (value[0] != '\0') {
            value[0] = '1';
            value[1] = '\0';
            pool_kept_out = true;
        }
        return;
    }
    // Not set: start afresh with it set. Too large an environment, or no /proc, and the pool starts.
    static char* environment[4096];
    if (count + 3 > sizeof environment / sizeof environment[0])
        return;
    static char blas_entry[] = "OPENBLAS_NUM_THREADS=1";
    static char asked_entry[] = "QUORVEL_FACES_BLAS_THREADS=";
    std::copy(envp, envp + count, environment);
    environment[count] = blas_entry;
    environment[count + 1] = asked_entry;
    environment[count + 2] = nullptr;
    // By its own path, not /proc/self/exe, so the process keeps its name.
    static char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    self[length] = '\0';
    execve(self, argv, environment);
}

__attribute__((section(".preinit_array"), used)) void (*const preinit)(int, char**,
                                                                       char**) = keep_the_pool_from_starting;

} // namespace

int BlasPool::thread_budget()
{
    if (!pool_kept_out)
        return 0;
    const int asked = std::atoi(asked_threads);
    if (asked > 0)
        return asked;
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0)
        return std::max(1, CPU_COUNT(&cores));
    return 1;
}

bool BlasPool::room_for_a_buffer()
{
    // The buffer (128 MiB) and as much again for everything else at the start.
    constexpr unsigned long long kNeeded = 256ull << 20;
    rlimit cap{};
    if (getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY)
        return true;
    unsigned long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const unsigned long long used = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    return used < cap.rlim_cur && cap.rlim_cur - used >= kNeeded;
}

#else

int BlasPool::thread_budget()
{
    return 0;
}

bool BlasPool::room_for_a_buffer()
{
    return true;
}

#endif
