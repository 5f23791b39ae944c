/*
 * Serves reads and extent maps of one volume of one version out of its stored blocks. Open
 * prepares the view, the block index, the cache and a pool of decoders, and has to succeed before
 * Read or Extents is called. Both then take the same path: MapRange turns sectors into pieces,
 * DecodedBlocks gets the stored ones from the cache or reads and decodes them, and the units are
 * laid into the buffer or walked for their kind. Index lookups and stored reads take turns under
 * m_indexLock, while decoding runs in parallel, with one leased decoder per request.
 */
#include "tools/nbdkit-plugin/VersionExport.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "frame/Trace.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/BlockPipeline.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/PasswordSource.h"

namespace imgmerge::host {

// Waits while every decoder is lent out, so the pool's size bounds how many requests decode at
// once. The decoder is moved out of the pool and belongs to this lease alone until the destructor
// gives it back.
CVersionExport::CDecoderLease::CDecoderLease(CVersionExport& owner) : m_owner(owner) {
    std::unique_lock<std::mutex> guard(owner.m_poolLock);
    owner.m_poolFree.wait(guard, [&owner] { return !owner.m_pool.empty(); });
    m_decoder = std::move(owner.m_pool.back());
    owner.m_pool.pop_back();
}

CVersionExport::CDecoderLease::~CDecoderLease() {
    {
        std::lock_guard<std::mutex> guard(m_owner.m_poolLock);
        m_owner.m_pool.push_back(std::move(m_decoder));  // the pool's capacity was reserved at Open
    }
    // Notified after the lock is released, so the woken thread can take it at once; one decoder
    // came back, so one waiter is enough.
    m_owner.m_poolFree.notify_one();
}

// The steps build on each other: the view tells which versions there are and whether a password is
// needed, OpenVolume needs that password, and the decoders come from the blocks OpenVolume
// initializes.
Result CVersionExport::Open(const ExportRequest& request, std::string* problem) {
    Result nRet = RC_OK;
    std::u16string password;
    // The decoders are keyed with it too: wiped on every way out.
    struct Wiper {
        std::u16string& text;
        ~Wiper() { CPasswordSource::Wipe(&text); }
    } wiper{password};
    try {
        do {
            nRet = m_view.Open(request.set);
            if (Failed(nRet)) {
                *problem = ResultCode(nRet) == RC_FILE_NOT_FOUND ? "no image set " + request.set + " was found"
                                                                 : "cannot read the image set " + request.set;
                break;
            }
            // Versions count from 0: a set of three accepts 0, 1 and 2.
            if (request.version >= m_view.Versions().size()) {
                *problem = "the set has versions 0 to " + std::to_string(m_view.Versions().size() - 1) + "; version " +
                           std::to_string(request.version) + " is not one of them";
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            if (m_view.IsProtected()) {
                CPasswordSource source(request.passwordFile);
                nRet = source.Get("Password of the image set " + plat::Utf16ToUtf8(m_view.Scan().Name()), false,
                                  &password);
                if (Failed(nRet)) {
                    *problem = source.Problem();
                    break;
                }
            }
            VO_CHECK(nRet, OpenVolume(request, password, problem));
            m_cache =
                std::make_unique<CDecodedBlockCache>(request.cacheBytes ? request.cacheBytes : kDefaultCacheBytes);
            const uint32_t cores = CBlockPipeline::DefaultThreads();  // the cores this process may use
            // A request of 0 means one decoder per core within 2 to 16: one core gives 2, 32 cores
            // give 16.
            const uint32_t decoders = request.decoders ? request.decoders : std::clamp(cores, 2u, 16u);
            // Reserved up front because the lease gives its decoder back in a destructor, where an
            // allocation that throws would end the process.
            m_pool.reserve(decoders);
            for (uint32_t i = 0; i < decoders && Succeeded(nRet); ++i) {
                m_pool.emplace_back();
                nRet = VO_TRACED(m_blocks.MakeDecoder(password, &m_pool.back()));
            }
            if (Failed(nRet)) *problem = "cannot set up the decoding of the set's blocks";
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
        *problem = "out of memory";
    }
    return nRet;
}

// Opens the version's data, shows the version, then looks the volume up in it and binds m_blocks
// to its accessor. The volume count is asked for only after ShowVersion, because the index in the
// request is checked against the version shown.
Result CVersionExport::OpenVolume(const ExportRequest& request, const std::u16string& password, std::string* problem) {
    Result nRet = RC_OK;
    const std::string version = std::to_string(request.version);
    do {
        nRet = m_view.OpenData(password, true, request.version);
        if (Failed(nRet)) {
            *problem =
                ResultCode(nRet) == RC_PASSWORD_MISMATCH
                    ? "the password is not the set's"
                    : "cannot read version " + version + " from its last file " + m_view.LastFileText(request.version);
            break;
        }
        *problem = "cannot read version " + version;
        // The general text set just above serves the steps below that write none of their own; it
        // is cleared only once all have succeeded.
        VO_CHECK(nRet, m_view.ShowVersion(request.version));
        uint32_t volumes = 0;
        VO_CHECK(nRet, m_view.VolumeCount(&volumes));
        if (request.volume >= volumes) {
            *problem = "version " + version + " has " + std::to_string(volumes) + " volume(s); volume " +
                       std::to_string(request.volume) + " is not one of them";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        VO_CHECK(nRet, m_view.VolumeAccessor(request.volume, &m_accessor));
        std::string damage;
        nRet = m_blocks.Init(&m_view, m_accessor.Get(), &damage);
        if (Failed(nRet)) {
            // Without a description of the damage the general text stays.
            if (!damage.empty())
                *problem =
                    "volume " + std::to_string(request.volume) + " of version " + version + " is damaged: " + damage;
            VO_TRACE_RET(nRet);
            break;
        }
        problem->clear();
    } while (false);
    return nRet;
}

Result CVersionExport::MapRange(uint64_t firstSector, uint64_t endSector, std::vector<VoSectorPiece>* pieces) {
    Result nRet = RC_OK;
    do {
        // An empty range succeeds with no pieces. It arises when a request lies wholly in the part
        // of a last sector that the volume's size cuts off.
        if (endSector <= firstSector) break;
        std::lock_guard<std::mutex> guard(m_indexLock);
        // The cast keeps the value, since both callers span no more sectors than a 32-bit byte
        // count covers.
        VO_CHECK(nRet, m_blocks.Map(firstSector, static_cast<uint32_t>(endSector - firstSector), pieces));
    } while (false);
    return nRet;
}

// Callers read a result at or beyond the volume's sector count as "nothing stored from here on".
Result CVersionExport::NextStoredSector(uint64_t firstSector, uint64_t* sector) {
    std::lock_guard<std::mutex> guard(m_indexLock);
    return VO_TRACED(m_blocks.NextStoredSector(firstSector, sector));
}

// Fills `plains` index for index with `pieces`. A null entry stands for a piece with nothing
// stored or, when lenient, for a block that did not decode. Leniency covers decoding only: a
// failure to read the stored bytes fails the call either way.
Result CVersionExport::DecodedBlocks(const std::vector<VoSectorPiece>& pieces, bool lenient,
                                     std::vector<CDecodedBlockCache::Block>* plains, std::string* problem) {
    Result nRet = RC_OK;
    try {
        do {
            plains->assign(pieces.size(), nullptr);
            std::vector<VoSectorPiece> missing;
            std::vector<size_t> missingAt;  // index in `pieces` of each missing block
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (!pieces[i].stored) continue;
                (*plains)[i] = m_cache->Find(pieces[i].record.position);
                if ((*plains)[i]) continue;
                missing.push_back(pieces[i]);
                missingAt.push_back(i);
            }
            if (missing.empty()) break;
            std::vector<uint64_t> storedAt;
            std::vector<uint8_t> stored;
            {
                // The lock covers only the read of the stored bytes; it is released before
                // decoding, so that one request's decoding does not hold up another's lookups.
                std::lock_guard<std::mutex> guard(m_indexLock);
                nRet = VO_TRACED(m_blocks.ReadStored(missing, &storedAt, &stored));
            }
            if (Failed(nRet)) {
                *problem = "cannot read the stored blocks (" + CHostReport::CodeText(nRet) + ")";
                break;
            }
            // Leased only now, so that a request the cache answers in full takes no decoder, and
            // none sits idle while its request waits for m_indexLock.
            CDecoderLease decoder(*this);
            for (size_t m = 0; m < missing.size(); ++m) {
                const VoSectorPiece& piece = missing[m];
                const uint8_t* plain = nullptr;
                const Result decoded =
                    VO_TRACED(m_blocks.Decode(decoder.Get(), piece, stored.data() + storedAt[m], &plain));
                if (Failed(decoded)) {
                    // The entry stays null, and Extents tells such a block as data, not as a hole;
                    // a client that then reads it gets the error from Read.
                    if (lenient) continue;
                    nRet = decoded;
                    *problem = m_blocks.DescribeBlock(piece) + " does not decode or does not match its CRC";
                    break;
                }
                // Shared between the cache and this request: should the cache refuse or evict the
                // block, `plains` still keeps it alive.
                auto block = std::make_shared<const std::vector<uint8_t>>(plain, plain + piece.record.plainSize);
                m_cache->Add(piece.record.position, block);
                // A block two pieces of the request share is decoded once.
                for (size_t i = missingAt[m]; i < pieces.size(); ++i)
                    if (pieces[i].stored && pieces[i].record.position == piece.record.position) (*plains)[i] = block;
            }
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
        *problem = "out of memory";
    }
    return nRet;
}

Result CVersionExport::Read(uint64_t offset, uint32_t count, uint8_t* out, std::string* problem) {
    Result nRet = RC_OK;
    try {
        do {
            // The offset is tested before the subtraction, which would wrap around for an offset
            // beyond the end.
            if (count > kMaxRequestBytes || offset > Size() || count > Size() - offset) VO_FAIL(nRet, RC_INVALID_ARG);
            const uint32_t sectorSize = SectorSize();
            const uint64_t volumeSectors = Size() / sectorSize;
            const uint64_t firstSector = offset / sectorSize;
            // Rounded up to whole sectors: 1000 bytes at 700 with sectors of 512 give first sector
            // 1 and end sector 4.
            const uint64_t endSector = (offset + count + sectorSize - 1) / sectorSize;
            std::vector<VoSectorPiece> pieces;
            VO_CHECK(nRet, MapRange(firstSector, std::min(endSector, volumeSectors), &pieces));
            std::vector<CDecodedBlockCache::Block> plains;
            VO_CHECK(nRet, DecodedBlocks(pieces, false, &plains, problem));
            // Whole sectors are laid out in place; a request cut inside a sector goes through a copy.
            const bool aligned = offset % sectorSize == 0 && count % sectorSize == 0;
            std::vector<uint8_t> copy;
            if (!aligned) copy.resize((endSector - firstSector) * sectorSize);
            uint8_t* sectors = aligned ? out : copy.data();
            // Uses the end before it was limited to the volume's whole sectors. For a volume of
            // 1300 bytes with sectors of 512, a read to the end maps sectors 0 and 1 but lays out
            // three, so bytes 1024 to 1299 come out as zeros.
            const uint64_t laid = (endSector - firstSector) * sectorSize;
            std::memset(sectors, 0, laid);  // what no stored unit covers reads as zeros
            for (size_t i = 0; i < pieces.size() && Succeeded(nRet); ++i) {
                // Null can only mean a piece with nothing stored here, as the blocks were asked
                // for without leniency; the zeros laid down above stand.
                if (!plains[i]) continue;
                uint8_t* at = sectors + (pieces[i].firstSector - firstSector) * sectorSize;
                nRet = VO_TRACED(m_blocks.PlaceUnits(pieces[i], plains[i]->data(), at, false, nullptr));
                if (Failed(nRet)) *problem = m_blocks.DescribeBlock(pieces[i]) + " is damaged";
            }
            if (Failed(nRet)) break;
            // Skips the bytes before the offset in its sector: for 1000 bytes at 700 the copy
            // starts at 512, so 188 are skipped.
            if (!aligned) std::memcpy(out, sectors + (offset - firstSector * sectorSize), count);
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
        *problem = "out of memory";
    }
    return nRet;
}

// Tells the kinds of the range in ascending order through `add`. What it tells starts at a sector
// boundary, so it may begin before `offset`, and a leading hole may reach past the range. Stored
// blocks have to be decoded for this, since only their units show which parts hold data.
Result CVersionExport::Extents(uint64_t offset, uint32_t count, bool one, const ExtentFn& add, std::string* problem) {
    Result nRet = RC_OK;
    try {
        do {
            if (offset > Size() || count > Size() - offset) VO_FAIL(nRet, RC_INVALID_ARG);
            // A longer request is answered for its first part only, which bounds the blocks
            // decoded for one call.
            count = std::min(count, kMaxExtentBytes);
            const uint32_t sectorSize = SectorSize();
            const uint64_t volumeSectors = Size() / sectorSize;
            const uint64_t firstSector = offset / sectorSize;
            const uint64_t endSector = std::min(volumeSectors, (offset + count + sectorSize - 1) / sectorSize);
            // A range that begins in a hole is told as one hole up to the next
            // stored block, however long: a client steps over it at once.
            uint64_t next = 0;
            VO_CHECK(nRet, NextStoredSector(firstSector, &next));
            // For sectors 8 to 16 of 512 bytes with the next stored one at 4096, a single hole
            // from byte 4096 to 2 MiB is told and nothing is decoded.
            if (firstSector < endSector && next >= endSector) {
                // With nothing more stored the hole runs to the volume's size, which takes in a
                // last sector that is cut short.
                const uint64_t holeEnd = next >= volumeSectors ? Size() : next * sectorSize;
                add(firstSector * sectorSize, holeEnd - firstSector * sectorSize, true);
                break;
            }
            std::vector<VoSectorPiece> pieces;
            VO_CHECK(nRet, MapRange(firstSector, endSector, &pieces));
            // With `one` only the first piece is looked into.
            if (one && pieces.size() > 1) pieces.resize(1);
            std::vector<CDecodedBlockCache::Block> plains;
            VO_CHECK(nRet, DecodedBlocks(pieces, true, &plains, problem));
            // Neighbouring parts of one kind are told as one.
            uint64_t runStart = firstSector * sectorSize, runEnd = runStart;
            bool runHole = false;
            // Holds one open run and hands it to `add` only when the kind changes. Data at 0 to
            // 4096 and 4096 to 8192 followed by a hole gives one data extent of 8192 bytes. It
            // relies on parts arriving in order and without gaps, because a part of the same kind
            // just moves the run's end.
            const auto tell = [&](uint64_t at, uint64_t length, bool hole) {
                if (length == 0) return;
                if (runEnd > runStart && hole != runHole) {
                    add(runStart, runEnd - runStart, runHole);
                    runStart = at;
                }
                runHole = hole;
                runEnd = at + length;
            };
            for (size_t i = 0; i < pieces.size() && Succeeded(nRet); ++i) {
                const VoSectorPiece& piece = pieces[i];
                const uint64_t at = piece.firstSector * sectorSize;
                // A stored block without plain bytes is one that failed to decode, and it counts
                // as data over its whole length.
                if (!piece.stored || !plains[i]) {
                    tell(at, uint64_t{piece.sectorCount} * sectorSize, !piece.stored);
                    continue;
                }
                uint64_t next = at;
                nRet =
                    VO_TRACED(m_blocks.WalkUnits(piece, plains[i]->data(), [&](const UnitRun& run, const uint8_t* b) {
                        // A run that comes with no bytes is a hole inside a stored block. Runs
                        // carry only a length here, so `next` adds up their positions from the
                        // start of the piece.
                        tell(next, run.Sectors() * sectorSize, b == nullptr);
                        next += run.Sectors() * sectorSize;
                    }));
                if (Failed(nRet)) *problem = m_blocks.DescribeBlock(piece) + " is damaged";
            }
            if (Failed(nRet)) break;
            // The part of a last sector that the volume's size cuts holds nothing stored.
            if (offset + count > volumeSectors * sectorSize && (!one || pieces.empty()))
                tell(volumeSectors * sectorSize, Size() - volumeSectors * sectorSize, true);
            // The last run is still open, as no change of kind came after it to hand it over.
            if (runEnd > runStart) add(runStart, runEnd - runStart, runHole);
        } while (false);
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
        *problem = "out of memory";
    }
    return nRet;
}

}  // namespace imgmerge::host
