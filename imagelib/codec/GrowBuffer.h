// CGrowBuffer: a byte buffer that only grows and is reused.
//
// Converters, readers and writers run block after block through the same
// buffer; once it has reached the size of the largest block no further
// allocation happens.  New memory is zero-filled, so a caller that reads a
// little past what a decoder wrote sees zeros, never uninitialised bytes.
// It comes zeroed from calloc rather than being cleared here: a large buffer
// sized for the worst case (a whole data index's encoding) then costs only
// the pages the bytes actually reach, not its whole capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace imgmerge {

class CGrowBuffer {
public:
    CGrowBuffer() = default;
    CGrowBuffer(const CGrowBuffer&) = delete;
    CGrowBuffer& operator=(const CGrowBuffer&) = delete;
    CGrowBuffer(CGrowBuffer&&) noexcept = default;
    CGrowBuffer& operator=(CGrowBuffer&&) noexcept = default;

    // Makes room for at least `size` bytes; the contents are not kept.  False
    // when the memory cannot be had (the old buffer then stays as it was).
    bool Reserve(size_t size) { return Grow(size, 0); }

    // Makes room for at least `size` bytes and keeps the first `keep` bytes
    // (keep is cut to the current capacity).
    bool Grow(size_t size, size_t keep) {
        if (size <= m_capacity) return true;
        // A half again as much as asked, so that slowly rising sizes do not
        // reallocate at every step.
        size_t target = size + size / 2;
        if (target < size) target = size;  // overflow: exactly what was asked
        Bytes fresh(static_cast<uint8_t*>(std::calloc(target, 1)));
        if (!fresh) {
            fresh.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
            if (!fresh) return false;
            target = size;
        }
        if (keep > m_capacity) keep = m_capacity;
        if (keep) std::memcpy(fresh.get(), m_data.get(), keep);
        m_data = std::move(fresh);
        m_capacity = target;
        return true;
    }

    // Frees the memory.
    void Release() {
        m_data.reset();
        m_capacity = 0;
    }

    uint8_t* Data() { return m_data.get(); }
    const uint8_t* Data() const { return m_data.get(); }
    size_t Capacity() const { return m_capacity; }

private:
    struct FreeBytes {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };
    using Bytes = std::unique_ptr<uint8_t, FreeBytes>;

    Bytes m_data;
    size_t m_capacity = 0;
};

}  // namespace imgmerge
