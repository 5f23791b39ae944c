// How much memory a piece of work takes, for tests that bound it: under the
// address sanitizer the largest single allocation the work makes, elsewhere
// whether it completes in a child whose address space is limited.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define IMGMERGE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMGMERGE_TEST_ASAN 1
#endif
#endif
#if IMGMERGE_TEST_ASAN
// The sanitizer runtime's allocation hooks (not every compiler ships their header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace imgmerge::test {

// How much memory a run takes: under the address sanitizer the largest single
// allocation it makes (through the allocator's hooks; the sanitizer reserves
// too much address space for a limit), elsewhere whether it completes in a
// child whose address space is limited to what it has plus `limit`.
class MemoryBound {
public:
    // Whether `run` returns true within `limit` bytes more than the process
    // holds.  It says nothing itself: a caller may expect either answer.
    static bool Within(size_t limit, const std::function<bool()>& run) {
#if IMGMERGE_TEST_ASAN
        Largest() = 0;
        Counting() = true;
        const bool ok = run();
        Counting() = false;
        return ok && Largest() <= limit;
#else
        const pid_t child = fork();
        if (child == 0) {
            long pages = 0;
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + limit;
            const struct rlimit bound = {bytes, bytes};
            if (pages == 0 || setrlimit(RLIMIT_AS, &bound) != 0) _exit(2);
            _exit(run() ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
    }

#if IMGMERGE_TEST_ASAN
    static void OnMalloc(const volatile void*, size_t size) {
        if (Counting() && size > Largest()) Largest() = size;
    }
    static void OnFree(const volatile void*) {}

private:
    static size_t& Largest() {
        static size_t s_largest = 0;
        return s_largest;
    }
    static bool& Counting() {
        static bool s_counting = false;
        return s_counting;
    }
#endif
};

#if IMGMERGE_TEST_ASAN
// Once per test program, whichever of its sources include this.
[[maybe_unused]] inline const int kMemoryBoundHooks =
    __sanitizer_install_malloc_and_free_hooks(&MemoryBound::OnMalloc, &MemoryBound::OnFree);
#endif

}  // namespace imgmerge::test
