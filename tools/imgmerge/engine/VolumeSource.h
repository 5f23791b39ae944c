// Where a backup reads a volume from: a file or block device, or an NBD
// export.  The backup's reader and each of its workers read through a lane of
// their own, so that a source can give each a walk through the volume's
// extents and, where it has several, a connection of its own.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "imgmerge/ResultCodes.h"

namespace imgmerge::host {

class CChangedBlocks;

// One thread's reader of a volume source.
class IVolumeLane {
public:
    virtual ~IVolumeLane() = default;
    // The first extent of data that ends after `offset`: [*from, *to).
    // *from > offset where `offset` lies in a hole or a zero extent, which
    // ends at *from; both are the size at or beyond the end and where the
    // rest is a hole.  The whole volume is one extent where the source
    // cannot tell.  Asked in ascending order.
    virtual void DataExtent(uint64_t offset, uint64_t* from, uint64_t* to) = 0;
    // Reads the volume from `offset` straight into `parts`, one after
    // another; what lies beyond the end reads as zeros.  May rewrite
    // `parts`.  RC_READ_FAILED on a read error, and *problem says what failed.
    virtual Result ReadInto(uint64_t offset, iovec* parts, int count, std::string* problem) = 0;
};

class IVolumeSource {
public:
    struct Options {
        // Connections a source that has them may open (the backup's workers).
        uint32_t connections = 1;
        // The change tracker to ask (an NBD export's dirty bitmap), or empty.
        std::string bitmap;
    };

    virtual ~IVolumeSource() = default;

    // Whether a --volume names an NBD export rather than a file.
    static bool IsNbdUri(const std::string& volume);
    // Opens a file, a block device or an NBD export.  RC_FILE_NOT_FOUND,
    // RC_OPEN_FAILED, or RC_INVALID_ARG for what cannot be a volume (a
    // misuse); *problem says what failed.
    static Result Open(const std::string& volume, const Options& options, std::unique_ptr<IVolumeSource>* source,
                       std::string* problem);

    virtual uint64_t Size() const = 0;
    virtual const std::string& Path() const = 0;
    // A lane for the reader (index 0) or a worker (1 and on).
    virtual std::unique_ptr<IVolumeLane> NewLane(uint32_t index) = 0;
    // Marks the blocks the source's change tracker names as changed; the
    // tracker is the one named in Options.  RC_UNSUPPORTED where the source
    // has none.
    virtual Result MarkChanged(CChangedBlocks* changed, std::string* problem) = 0;
    // The source still has the size it had when it was opened: checked once the
    // last block is read.  RC_BAD_DATA where it changed, and *problem says how.
    virtual Result CheckSize(std::string* problem) const = 0;
    // A read or a size check found the volume changed under the backup.
    virtual bool Changed() const = 0;
};

}  // namespace imgmerge::host
