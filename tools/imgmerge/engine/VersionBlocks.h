// CVersionBlocks: one volume of the version a set view shows, read block by
// block: the engine that `restore` (in volume order, through its pipeline)
// and the NBD export (at random, from many requests at once) share.
//
// Init takes the view's accessor of the volume and works out the volume's
// size and sector size.  Map tells which stored block serves each stretch of
// a run of sectors; ReadStored reads the stored bytes of a run's blocks in
// stream order, neighbours in one read.  Both use the view's image user and
// the accessor's data index, and so are for one thread at a time.  Decode
// (with a decoder of the caller's own, from MakeDecoder) checks the block's
// CRC, and WalkUnits and PlaceUnits lay its units out: those are safe from
// several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/volume/UnitRuns.h"
#include "imagelib/codec/VoBlockDecoder.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "tools/imgmerge/engine/ImageSetView.h"

namespace imgmerge::host {

class CVersionBlocks {
public:
    // `view` shows the version; `accessor` is its accessor of the volume.
    // Both must outlive this object.  RC_BAD_DATA with *problem when the
    // volume's recorded size disagrees with its zones (damage).
    Result Init(CImageSetView* view, IVoVolNorAccessor* accessor, std::string* problem);

    uint64_t Size() const { return m_size; }  // bytes of the volume
    uint32_t SectorSize() const { return m_sectorSize; }
    // The largest block size of the volume's zones.
    uint32_t BlockSize() const;
    const std::vector<VoBlockZoneInfo>& Zones() const { return m_zones; }

    // A decoder keyed with the set's password, for one thread.
    Result MakeDecoder(const std::u16string& password, std::unique_ptr<CVoBlockDecoder>* decoder) const;

    // One thread at a time: the pieces of `sectors` sectors from
    // `firstSector`, appended to `pieces`.
    Result Map(uint64_t firstSector, uint32_t sectors, std::vector<VoSectorPiece>* pieces);
    // One thread at a time: the first sector at or after `firstSector` that
    // a stored block serves, CVoVolNorAccessor::kNoStoredSector when none does.
    Result NextStoredSector(uint64_t firstSector, uint64_t* sector);
    // One thread at a time: the stored bytes of the stored pieces into
    // `stored` (with slack behind them for the converters); storedAt[i] is
    // where piece i's bytes begin.
    Result ReadStored(const std::vector<VoSectorPiece>& pieces, std::vector<uint64_t>* storedAt,
                      std::vector<uint8_t>* stored);

    // The plain block (header, then its present units packed) of a stored
    // piece; RC_BAD_DATA when it does not decode or match its CRC (the block
    // is then among CrcReports()).  Valid until the decoder's next call.
    Result Decode(CVoBlockDecoder& decoder, const VoSectorPiece& piece, const uint8_t* stored, const uint8_t** plain);
    // The piece's sectors of a decoded block in runs of present or absent
    // units; RC_BAD_DATA when its header marks more units than it holds.
    // `visit(run, bytes)` gets a present run's bytes, nullptr for an absent one.
    using RunFn = std::function<void(const UnitRun& run, const uint8_t* bytes)>;
    Result WalkUnits(const VoSectorPiece& piece, const uint8_t* plain, const RunFn& visit) const;
    // Copies the piece's present units to `out` (the piece's first sector);
    // absent ones are zeroed with `zeroAbsent`, else left as they are.
    // `present(at, bytes)` is told of each present run copied.
    using PresentFn = std::function<void(uint8_t* at, uint64_t bytes)>;
    Result PlaceUnits(const VoSectorPiece& piece, const uint8_t* plain, uint8_t* out, bool zeroAbsent,
                      const PresentFn& present) const;

    // Files in which blocks did not match their CRC; the stream positions of
    // those blocks.
    std::vector<std::u16string> CrcReports() const;
    std::vector<uint64_t> CrcPositions() const;
    // "block N of zone Z in FILE": for a trace that names a damaged block.
    std::string DescribeBlock(const VoSectorPiece& piece) const;

private:
    void NoteCrcMismatch(uint64_t position);

    CImageSetView* m_view = nullptr;
    CVoVolNorAccessor* m_accessor = nullptr;
    std::vector<VoBlockZoneInfo> m_zones;
    uint64_t m_size = 0;
    uint32_t m_sectorSize = 512;
    mutable std::mutex m_reportLock;
    std::vector<uint64_t> m_crcPositions;
};

}  // namespace imgmerge::host
