// CVersionExport: one volume of one version of a set as a read-only disk,
// read at random by many requests at once: the bytes `imgmerge restore`
// writes, and where the version stores nothing.
//
// One data index serves every request: mapping a request onto its blocks
// and reading their stored bytes take the index lock (the image user reads
// through shared file readers); decoding, the CRC check and laying the units
// out happen outside it, each request with a decoder borrowed from a pool.
// Decoded blocks are kept in a cache bounded by bytes.  A block that does
// not decode or match its CRC fails the request with a problem naming the
// file and block: a caller never gets bytes for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/VersionBlocks.h"
#include "tools/nbdkit-plugin/DecodedBlockCache.h"

namespace imgmerge::host {

struct ExportRequest {
    std::string set;  // DIR/NAME, or a file of the set
    uint32_t version = 0;
    uint32_t volume = 0;
    // The password's file (its first line), "" for IMGMERGE_PASSWORD or a
    // prompt on the terminal; only asked for when the set is protected.
    std::string passwordFile;
    uint64_t cacheBytes = 0;  // 0: kDefaultCacheBytes
    uint32_t decoders = 0;    // requests that decode at once; 0: one per core, 2 to 16
};

class CVersionExport {
public:
    static constexpr uint64_t kDefaultCacheBytes = 8u << 20;
    // The longest request handled at once; nbdkit's own limit is 64 MiB.
    static constexpr uint32_t kMaxRequestBytes = 64u << 20;
    // The most one Extents call looks into: the blocks it decodes are held
    // at once.  A client asks again for the rest.
    static constexpr uint32_t kMaxExtentBytes = 16u << 20;

    CVersionExport() = default;
    CVersionExport(const CVersionExport&) = delete;
    CVersionExport& operator=(const CVersionExport&) = delete;

    // *problem says what went wrong in words.  RC_INVALID_ARG: a version or
    // volume the set does not have, or no password to be had.
    Result Open(const ExportRequest& request, std::string* problem);

    uint64_t Size() const { return m_blocks.Size(); }
    uint32_t SectorSize() const { return m_blocks.SectorSize(); }
    uint32_t BlockSize() const { return m_blocks.BlockSize(); }
    const CDecodedBlockCache& Cache() const { return *m_cache; }

    // `count` bytes at `offset`, within Size().
    Result Read(uint64_t offset, uint32_t count, uint8_t* out, std::string* problem);
    // Tells `add` which parts of [offset, offset + count) hold stored units
    // (hole false) and which the version stores nothing for (hole true: they
    // read as zeros), in order and without gaps from the sector holding
    // `offset`; it may cover more or (past kMaxExtentBytes) less than asked.
    // With `one`, at least the first part only.  A block that does not decode is told as data (its
    // read fails).
    using ExtentFn = std::function<void(uint64_t offset, uint64_t length, bool hole)>;
    Result Extents(uint64_t offset, uint32_t count, bool one, const ExtentFn& add, std::string* problem);

private:
    // A decoder for one request, returned to the pool when it ends.
    class CDecoderLease {
    public:
        explicit CDecoderLease(CVersionExport& owner);
        ~CDecoderLease();
        CDecoderLease(const CDecoderLease&) = delete;
        CDecoderLease& operator=(const CDecoderLease&) = delete;
        CVoBlockDecoder& Get() { return *m_decoder; }

    private:
        CVersionExport& m_owner;
        std::unique_ptr<CVoBlockDecoder> m_decoder;
    };

    Result OpenVolume(const ExportRequest& request, const std::u16string& password, std::string* problem);
    Result MapRange(uint64_t firstSector, uint64_t endSector, std::vector<VoSectorPiece>* pieces);
    Result NextStoredSector(uint64_t firstSector, uint64_t* sector);
    // The decoded blocks of the stored pieces (from the cache, or read and
    // decoded and then kept): plains[i] for pieces[i], null for a piece
    // without a stored block.  With `lenient` a block that fails is left
    // null instead of failing the call.
    Result DecodedBlocks(const std::vector<VoSectorPiece>& pieces, bool lenient,
                         std::vector<CDecodedBlockCache::Block>* plains, std::string* problem);

    CImageSetView m_view;
    ComPtr<IVoVolNorAccessor> m_accessor;
    CVersionBlocks m_blocks;
    std::unique_ptr<CDecodedBlockCache> m_cache;
    std::mutex m_indexLock;  // the view's image user and the accessor's data index
    std::mutex m_poolLock;
    std::condition_variable m_poolFree;
    std::vector<std::unique_ptr<CVoBlockDecoder>> m_pool;
};

}  // namespace imgmerge::host
