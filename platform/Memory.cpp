/*
 * Hands out zeroed pages straight from the kernel, outside the malloc heap, so a block must go
 * back through VirtualFree with its size, while ReturnFreeMemory trims that heap and never touches
 * these mappings.
 */
#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>

#include "platform/Platform.h"

namespace imgmerge::plat {

// Anonymous mappings are page-aligned and zero-filled, as VirtualAlloc's are.
void* VirtualAlloc(size_t size) {
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

void VirtualFree(void* p, size_t size) {
    if (p && size > 0) munmap(p, size);
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace imgmerge::plat
