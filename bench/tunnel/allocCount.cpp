// Allocation counter for the tunnel benchmark, loaded into the daemon with
// LD_PRELOAD. Every call of the C allocator's entry points (operator new
// comes through malloc) adds one to a 64-bit counter in a shared file named
// by OSTREL_ALLOC_COUNT_FILE, which the benchmark reads before and after a
// run: one relaxed atomic add per allocation and nothing else, so the figure
// costs almost nothing to take. Frees are not counted. The variable
// LD_PRELOAD is dropped at load so that programs the daemon starts do not
// count into the same file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

std::atomic<uint64_t> early{0};
std::atomic<uint64_t> *counter = &early;

inline void count()
{
    counter->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void attach()
{
    unsetenv("LD_PRELOAD");
    const char *path = getenv("OSTREL_ALLOC_COUNT_FILE");
    if (path == nullptr)
        return;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (ftruncate(fd, 4096) == 0) {
        void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            auto *shared = static_cast<std::atomic<uint64_t> *>(m);
            shared->store(early.load());
            counter = shared;
        }
    }
    close(fd);
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    count();
    return __libc_realloc(p, size);
}

void *memalign(size_t align, size_t size)
{
    count();
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size)
{
    count();
    return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size)
{
    if (align < sizeof(void *) || (align & (align - 1)) != 0)
        return 22; // EINVAL
    count();
    void *p = __libc_memalign(align, size);
    if (p == nullptr && size != 0)
        return 12; // ENOMEM
    *out = p;
    return 0;
}

void *valloc(size_t size)
{
    count();
    return __libc_valloc(size);
}

void *pvalloc(size_t size)
{
    count();
    return __libc_pvalloc(size);
}

} // extern "C"
