// A raw volume image to back up: a regular file or a block device, read-only.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CRawVolume {
public:
    CRawVolume() = default;
    ~CRawVolume();
    CRawVolume(const CRawVolume&) = delete;
    CRawVolume& operator=(const CRawVolume&) = delete;
    CRawVolume(CRawVolume&& other) noexcept;

    // Opens the file or device and learns its size.  0x104 when missing,
    // 0x105 when it cannot be opened, 0x009 for something that is neither a
    // regular file nor a block device (a FIFO is refused, not waited on);
    // Problem() says which.
    Result Open(const std::string& path);
    void Close();

    // Reads [offset, offset + length); what lies beyond the end reads as zeros.
    // 0x106 on a read error; 0x00C when the volume ends before the size it
    // was opened with (it changed: Changed()).
    Result Read(uint64_t offset, void* buffer, uint32_t length);
    // The same for a range read straight into several places, `parts` after
    // one another (at most IOV_MAX of them); rewrites `parts` as it goes.
    // Safe from several threads at once; *problem says what failed.
    Result ReadInto(uint64_t offset, iovec* parts, int count, std::string* problem) const;

    // What one walk through the volume found last: [probedFrom, dataFrom) is
    // a hole, [dataFrom, dataTo) data.  A walk of a thread of its own asks
    // through a file description of its own: lseek on a shared one waits
    // for every other thread's.
    struct ExtentWalk {
        ExtentWalk() = default;
        ~ExtentWalk();
        ExtentWalk(const ExtentWalk&) = delete;
        ExtentWalk& operator=(const ExtentWalk&) = delete;
        ExtentWalk(ExtentWalk&& other) noexcept;
        ExtentWalk& operator=(ExtentWalk&& other) noexcept;
        void Reset();

        uint64_t probedFrom = 0;
        uint64_t dataFrom = 0;
        uint64_t dataTo = 0;
        int fd = -1;  // none: the volume's own
    };
    // Gives `walk` a file description of its own where holes are probed.
    void OwnDescription(ExtentWalk* walk) const;

    // Whether [offset, offset + length) lies wholly in a hole of a sparse
    // file (or beyond its end): such a range is zero and need not be read.
    // Meant for a walk from the start to the end: the extent found last is
    // kept, so that the file system is asked once per extent.  Always false
    // for a device or a file system that cannot tell.
    bool InHole(uint64_t offset, uint64_t length);
    // The first extent of data that ends after `offset`: [*from, *to).
    // *from > offset where `offset` lies in a hole, which ends at *from;
    // both are Size() at or beyond the end and in a hole up to the end.  The
    // whole volume is one extent where holes cannot be told.  Asked in
    // ascending order, as InHole.
    void DataExtent(uint64_t offset, uint64_t* from, uint64_t* to) { DataExtent(offset, &m_walk, from, to); }
    // The same for a walk of its own: threads that walk parts of the volume
    // at once each keep theirs.
    void DataExtent(uint64_t offset, ExtentWalk* walk, uint64_t* from, uint64_t* to) const;

    // The volume has still the size it was opened with; else 0x00C, the
    // volume is Changed() and *problem says how.  Asked once its last block
    // is read: a volume that shrank or grew meanwhile was not read as one.
    Result CheckSize(std::string* problem) const;
    bool Changed() const { return m_changed.load(); }

    uint64_t Size() const { return m_size; }
    bool IsDevice() const { return m_device; }
    const std::string& Path() const { return m_path; }
    const std::string& Problem() const { return m_problem; }

private:
    // Marks the volume changed: it ends at `end`, short of its size.
    std::string Shrunk(uint64_t end) const;

    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_device = false;
    // Cleared for good by the first walk that finds the file system cannot tell.
    mutable std::atomic<bool> m_probeHoles{false};
    mutable std::atomic<bool> m_changed{false};
    ExtentWalk m_walk;
    std::string m_path;
    std::string m_problem;
};

}  // namespace imgmerge::host
