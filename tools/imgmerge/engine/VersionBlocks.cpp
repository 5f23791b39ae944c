/*
 * Turns the stored blocks of one volume back into its sectors. Init must succeed first, as it
 * fixes the zones, sector size and volume size the rest works by. A caller passes the pieces from
 * Map to ReadStored, hands each stored piece's bytes to Decode, and lets PlaceUnits, which runs on
 * WalkUnits, lay the plain units out. Positions of blocks with a wrong CRC gather in one list
 * behind a lock, and CrcReports later turns them into file paths.
 */
#include "tools/imgmerge/engine/VersionBlocks.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/volume/VoVolDataUser.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/StoredSpanReader.h"
#include "tools/imgmerge/engine/VolumeIdentity.h"

namespace imgmerge::host {

Result CVersionBlocks::Init(CImageSetView* view, IVoVolNorAccessor* accessor, std::string* problem) {
    Result nRet = RC_OK;
    do {
        m_view = view;
        // MapSectors and NextStoredSector are called on the concrete class, so an accessor of
        // another kind is refused here, as is a null one.
        m_accessor = dynamic_cast<CVoVolNorAccessor*>(accessor);
        if (!m_accessor || !view || !view->User()) VO_FAIL(nRet, RC_INVALID_ARG);
        VO_CHECK(nRet, CImageSetView::VolumeZones(accessor, &m_zones));
        m_sectorSize = m_zones[0].sectorSize;
        if (m_sectorSize == 0) VO_FAIL(nRet, RC_BAD_DATA);
        // Without an identity item of ours the volume ends where its furthest zone ends: a last
        // sector of 2047 with 512-byte sectors gives 2048 * 512 = 1048576 bytes.
        m_size = 0;
        for (const VoBlockZoneInfo& z : m_zones) m_size = std::max(m_size, (z.lastSector + 1) * m_sectorSize);
        VolumeInfoItem item{};
        uint32_t length = 0;
        // An item that cannot be read or is not ours is no error; the size taken from the zones
        // then stands.
        if (Succeeded(accessor->GetInfo(kItemVolumeInfo, item.data(), kVolumeIdentitySize, &length)) &&
            CVolumeIdentity::IsOurs(item)) {
            // The size comes from a file: it must be the one the zones describe.
            if (!CVolumeIdentity::AgreesWithZones(item, m_zones, problem)) VO_FAIL(nRet, RC_BAD_DATA);
            // AgreesWithZones has just shown that the zones end at the recorded last sector, so
            // both ways of working out the size meet here.
            m_size = CVolumeIdentity::Geometry(item).sizeBytes;
        }
    } while (false);
    return nRet;
}

// Gives 0 while no zones are loaded.
uint32_t CVersionBlocks::BlockSize() const {
    uint32_t size = 0;
    for (const VoBlockZoneInfo& z : m_zones) size = std::max(size, z.blockSize);
    return size;
}

Result CVersionBlocks::MakeDecoder(const std::u16string& password, std::unique_ptr<CVoBlockDecoder>* decoder) const {
    Result nRet = RC_OK;
    do {
        if (!m_view) VO_FAIL(nRet, RC_NOT_READY);
        // The compression of the version shown, as the image user took it when it opened.
        uint8_t item[8] = {};
        // The length tells two failures of GetItem apart: with 0 the version counts as
        // uncompressed and the decoder gets nullptr, with anything else the item is there but
        // unreadable.
        uint32_t length = 0;
        const bool compressed = Succeeded(m_view->User()->GetItem(kItemCompression, item, sizeof item, &length));
        if (!compressed && length != 0) VO_FAIL(nRet, RC_BAD_DATA);  // present, but not in a form we can read
        const char16_t* pw = password.empty() ? nullptr : password.c_str();
        // Init takes the password's length in bytes, not characters: 8 characters are 16 bytes. An
        // empty password goes in as nullptr with length 0.
        const auto bytes = static_cast<uint32_t>(password.size() * sizeof(char16_t));
        decoder->reset(new (std::nothrow) CVoBlockDecoder());
        if (!*decoder) VO_FAIL(nRet, RC_NO_MEMORY);
        // When this fails, *decoder already holds an object that is not set up, so callers must go
        // by the result and not by the pointer.
        VO_CHECK(nRet, (*decoder)->Init(compressed ? item : nullptr, pw, bytes));
    } while (false);
    return nRet;
}

Result CVersionBlocks::Map(uint64_t firstSector, uint32_t sectors, std::vector<VoSectorPiece>* pieces) {
    Result nRet = RC_OK;
    do {
        if (!m_accessor) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_accessor->MapSectors(firstSector, sectors, pieces));
    } while (false);
    return nRet;
}

Result CVersionBlocks::NextStoredSector(uint64_t firstSector, uint64_t* sector) {
    Result nRet = RC_OK;
    do {
        if (!m_accessor) VO_FAIL(nRet, RC_NOT_READY);
        VO_CHECK(nRet, m_accessor->NextStoredSector(firstSector, sector));
    } while (false);
    return nRet;
}

// The stored bytes of the pieces' blocks, neighbours in one read (CStoredSpanReader).
Result CVersionBlocks::ReadStored(const std::vector<VoSectorPiece>& pieces, std::vector<uint64_t>* storedAt,
                                  std::vector<uint8_t>* stored) {
    // Absent pieces have no bytes to read, so the reader gets a shorter list than `pieces`, and
    // `of` leads each result back. With pieces stored, absent, stored, `of` is {0, 2}; offsets {0,
    // 4096} from the reader then become storedAt {0, 0, 4096}.
    Result nRet = RC_OK;
    try {
        do {
            CVoVolDataUser* user = m_view ? m_view->User()->VolDataUser() : nullptr;
            if (!user) VO_FAIL(nRet, RC_NOT_READY);
            std::vector<const VoDataIndexRecord*> records;
            std::vector<size_t> of;  // the piece of each record
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (!pieces[i].stored) continue;
                // These pointers lead into the caller's vector, which must not change until the
                // read is done.
                records.push_back(&pieces[i].record);
                of.push_back(i);
            }
            // Sized before the early exit, so storedAt matches `pieces` even when nothing is
            // stored. The 0 of an absent piece is a filler, not an offset; look at piece.stored
            // first.
            storedAt->assign(pieces.size(), 0);
            if (records.empty()) break;
            std::vector<uint64_t> at;
            CStoredSpanReader reader;
            VO_CHECK(nRet, reader.Read(user, records, stored, &at));
            for (size_t k = 0; k < of.size(); ++k) (*storedAt)[of[k]] = at[k];
        } while (false);
    } catch (const std::bad_alloc&) {
        // The vectors here can throw; callers get a result code instead.
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

Result CVersionBlocks::Decode(CVoBlockDecoder& decoder, const VoSectorPiece& piece, const uint8_t* stored,
                              const uint8_t** plain) {
    Result nRet = RC_OK;
    do {
        const VoDataIndexRecord& record = piece.record;
        // The zone number indexes m_zones below, so it is held to the zones Init loaded.
        if (!piece.stored || piece.zone >= m_zones.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint32_t header = m_zones[piece.zone].headerSize;
        // Without this, plainSize - header in the CRC check would wrap round to a huge length.
        if (record.plainSize < header) VO_FAIL(nRet, RC_BAD_DATA);
        // A block that fails to decode returns here and leaves no entry in the CRC list; a
        // mismatch found below does.
        VO_CHECK(nRet, decoder.Decode(stored, record.storedSize, record.plainSize, plain));
        // A block that does not match its CRC is not used.
        if (VoCrc32(*plain + header, record.plainSize - header) != record.dataCrc) {
            NoteCrcMismatch(record.position);
            VO_FAIL(nRet, RC_BAD_DATA);
        }
    } while (false);
    return nRet;
}

// The block header is a bitmap with one bit per unit, lowest bit first, and the data behind it
// holds the present units alone, packed. A unit's place is therefore the number of present units
// before it. All checks come before the first visit, so a failed call has visited nothing.
Result CVersionBlocks::WalkUnits(const VoSectorPiece& piece, const uint8_t* plain, const RunFn& visit) const {
    Result nRet = RC_OK;
    do {
        if (piece.zone >= m_zones.size()) VO_FAIL(nRet, RC_INVALID_ARG);
        const VoBlockZoneInfo& info = m_zones[piece.zone];
        const uint32_t header = info.headerSize;
        // A unit of at least one sector keeps sectorsPerUnit from being 0, which would divide by
        // zero below.
        if (piece.record.plainSize < header || info.unitSize < m_sectorSize) VO_FAIL(nRet, RC_BAD_DATA);
        const uint32_t unitData = piece.record.plainSize - header;
        // Bits count up to the end of the block or of the header, whichever comes first, so
        // present() never reads past the header. Units beyond that count as absent.
        const uint32_t units = std::min(info.blockSize / info.unitSize, header * 8);
        auto present = [plain, units](uint64_t unit) {
            return unit < units && (plain[unit / 8] & (1u << (unit % 8))) != 0;
        };
        // A header that marks more units than the data holds is damage.
        uint64_t marked = 0;
        for (uint32_t u = 0; u < units; ++u) marked += present(u);
        if (marked * info.unitSize > unitData) VO_FAIL(nRet, RC_BAD_DATA);
        const uint64_t sectorsPerUnit = info.unitSize / m_sectorSize;
        const uint64_t first = piece.sectorInBlock;
        uint64_t rank = 0;  // present units before the current one
        // The piece may start in mid-block. With 8 sectors of 512 bytes per unit and first = 20,
        // units 0 and 1 are counted; if only unit 0 of them is present, rank is 1.
        for (uint64_t u = 0; u < first / sectorsPerUnit; ++u) rank += present(u);
        const uint8_t* unitBytes = plain + header;
        ForEachUnitRun(first, first + piece.sectorCount, sectorsPerUnit, present, [&](const UnitRun& run) {
            if (!run.present) {
                visit(run, nullptr);
                return;
            }
            // Continuing that example in unit 2, if present: sector 20 is the unit's sector 4, so
            // its bytes start at 1 * 4096 + 4 * 512 = 6144.
            const uint64_t from = rank * info.unitSize + run.SectorInUnit(sectorsPerUnit) * m_sectorSize;
            visit(run, unitBytes + from);
            // Absent runs return before this, since they take no room in the packed data.
            rank += run.endUnit - run.firstUnit;
        });
    } while (false);
    return nRet;
}

// `out` needs room for all of the piece's sectors, absent ones included. WalkUnits checks the
// block before its first visit, so on failure `out` is untouched.
Result CVersionBlocks::PlaceUnits(const VoSectorPiece& piece, const uint8_t* plain, uint8_t* out, bool zeroAbsent,
                                  const PresentFn& present) const {
    const uint32_t sectorSize = m_sectorSize;
    return WalkUnits(piece, plain, [&](const UnitRun& run, const uint8_t* bytes) {
        const uint64_t length = run.Sectors() * sectorSize;
        if (bytes) {
            std::memcpy(out, bytes, length);
            if (present) present(out, length);
        } else if (zeroAbsent) {
            std::memset(out, 0, length);
        }
        // Moves on for absent runs too, so that later units land at their own place in the volume.
        out += length;
    });
}

// Decode may run on several threads, hence the lock. A block that fails twice is listed twice.
void CVersionBlocks::NoteCrcMismatch(uint64_t position) {
    std::lock_guard<std::mutex> guard(m_reportLock);
    try {
        m_crcPositions.push_back(position);
    } catch (const std::bad_alloc&) {
        // The report is lost, the read still fails.
    }
}

std::vector<uint64_t> CVersionBlocks::CrcPositions() const {
    std::lock_guard<std::mutex> guard(m_reportLock);
    return m_crcPositions;
}

// Works on a copy of the positions, so the lock is not held during the file lookups. Each path
// appears once, in the order of its first mismatch; a position in no file is left out.
std::vector<std::u16string> CVersionBlocks::CrcReports() const {
    std::vector<std::u16string> files;
    for (const uint64_t position : CrcPositions()) {
        const ImageSetFile* file = m_view ? m_view->FileAtPosition(position) : nullptr;
        if (file && std::find(files.begin(), files.end(), file->path) == files.end()) files.push_back(file->path);
    }
    return files;
}

std::string CVersionBlocks::DescribeBlock(const VoSectorPiece& piece) const {
    const ImageSetFile* file = m_view ? m_view->FileAtPosition(piece.record.position) : nullptr;
    std::string text = "block " + std::to_string(piece.record.blockNumber) + " of zone " + std::to_string(piece.zone);
    text += file ? " in " + plat::Utf16ToUtf8(file->path)
                 : " at stream position " + std::to_string(piece.record.position) + " (in no file of the set)";
    return text;
}

}  // namespace imgmerge::host
