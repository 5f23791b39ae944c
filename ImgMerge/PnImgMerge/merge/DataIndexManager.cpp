/*
 * Collects the data index of each zone of an image's volumes, together with the volume's info
 * block, under a key made from volume and zone. GetImgUserDataIndexManager builds a filled manager
 * from an image; ImportDataIndex copies one entry from one manager to another. Index bytes are
 * held in memory while a process-wide budget allows and otherwise read back from a temporary split
 * file, with m_indexes recording offset and size. Init must succeed before entries are added or
 * read, and ReleaseDataIndexManager must end a manager's life if its files are to be deleted.
 */
#include "ImgMerge/PnImgMerge/merge/DataIndexManager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "ImgMerge/PnImgMerge/image/VolumeInfoFields.h"
#include "frame/Trace.h"

namespace imgmerge {

namespace {

constexpr uint32_t kPieceSize = 0x80000000u;  // 2 GiB per piece of the temporary file
constexpr const char16_t* kExtension = u".dim";

// Names the temporary files of every manager of the process apart.
std::atomic<uint32_t> g_fileCounter{0};

// What every manager of the process may hold of data indexes in memory, so
// that the memory of a merge does not grow with its volumes' sizes.
constexpr uint64_t kHeldBudget = 8u << 20;
// Bytes held by the managers together, plus what a running Hold has reserved. The counter protects
// no other data, so relaxed ordering is enough.
std::atomic<uint64_t> g_heldBytes{0};

}  // namespace

// ---- keys ---------------------------------------------------------------------

bool DataIndexKey::IsDynamicVolume(const void* volumeInfo) {
    return volinfo::IsDynamic(static_cast<const uint8_t*>(volumeInfo));
}

// A dynamic volume is identified by its GUID, any other by disk value and start value. The fields
// of the other kind keep their defaults, and DataIndexKeyLess does not compare them.
DataIndexKey DataIndexKey::Make(const void* volumeInfo, const void* dynamicGuid, uint32_t zone) {
    DataIndexKey key;
    const auto* info = static_cast<const uint8_t*>(volumeInfo);
    if (IsDynamicVolume(info)) {
        key.dynamicFlag = 1;
        if (dynamicGuid) std::memcpy(key.dynamicGuid, dynamicGuid, sizeof key.dynamicGuid);
    } else {
        key.diskValue = volinfo::DiskValue(info);
        key.startValue = volinfo::StartValue(info);
    }
    key.zone = zone;
    return key;
}

// Has to compare the fields that Make fills for each kind: two keys of which neither sorts first
// count as one entry, and the later one is not stored. Flag 0 sorts before flag 1, and the zones
// of one volume ascend.
bool DataIndexKeyLess::operator()(const DataIndexKey& a, const DataIndexKey& b) const {
    if (a.dynamicFlag != b.dynamicFlag) return a.dynamicFlag < b.dynamicFlag;
    if (a.dynamicFlag == 1) {
        const int order = std::memcmp(a.dynamicGuid, b.dynamicGuid, sizeof a.dynamicGuid);
        if (order != 0) return order < 0;
        return a.zone < b.zone;
    }
    if (a.diskValue != b.diskValue) return a.diskValue < b.diskValue;
    if (a.startValue != b.startValue) return a.startValue < b.startValue;
    return a.zone < b.zone;
}

// ---- the manager --------------------------------------------------------------

CDataIndexManager::~CDataIndexManager() {
    // The files stay: only ReleaseDataIndexManager deletes them.
    if (m_file) VO_TRACE_TEMP(m_file->Close());
    ReleaseHeld();
}

// Keeps a copy when the budget allows; without one the index is read back from the file.
bool CDataIndexManager::Hold(const DataIndexKey& key, const void* data, uint32_t size) {
    if (size == 0) return false;
    if (m_held.count(key) != 0) return true;
    // Reserves first and tests afterwards, so two threads cannot both take the last free bytes.
    // The budget is 8,388,608 bytes: with 8,000,000 held, an index of 500,000 gives 8,500,000, so
    // the reservation is undone and the copy refused; an exact fit is accepted.
    if (g_heldBytes.fetch_add(size, std::memory_order_relaxed) + size > kHeldBudget) {
        g_heldBytes.fetch_sub(size, std::memory_order_relaxed);
        return false;
    }
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m_held.emplace(key, std::vector<uint8_t>(bytes, bytes + size));
        // Counted only once the copy is stored, so ReleaseHeld gives back exactly what is still
        // reserved.
        m_heldBytes += size;
    } catch (const std::exception&) {
        g_heldBytes.fetch_sub(size, std::memory_order_relaxed);  // the file has it
        return false;
    }
    return true;
}

// Returns this manager's share to the process-wide budget; without it later managers would find
// less room. Zeroing m_heldBytes makes a second call harmless, which happens when the destructor
// follows CloseAndDelete.
void CDataIndexManager::ReleaseHeld() {
    g_heldBytes.fetch_sub(m_heldBytes, std::memory_order_relaxed);
    m_heldBytes = 0;
    m_held.clear();
}

Result CDataIndexManager::Init(const char16_t* folder, IJournal& journal, const IHostLink* host, FileWhen when) {
    Result nRet = RC_OK;
    do {
        if (!folder) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_initialised) VO_FAIL(nRet, RC_FAILED);
        try {
            m_folder = folder;
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        m_journal = &journal;
        m_host = host;
        m_fileWhenNeeded = when == FileWhen::Needed;
        // MakeFile uses the folder, journal and host link, so they are set before it. With
        // FileWhen::Needed the file is made by the first non-empty index that Hold refuses,
        // possibly never.
        if (!m_fileWhenNeeded) VO_CHECK(nRet, MakeFile());
        m_end = 0;
        // Set last: after a failed MakeFile the manager still refuses entries, while
        // CloseAndDelete, which does not test this flag, can clean up.
        m_initialised = true;
    } while (false);
    return nRet;
}

Result CDataIndexManager::MakeFile() {
    Result nRet = RC_OK;
    do {
        m_file.reset(new (std::nothrow) CSimpleFileSpliter());
        if (!m_file) VO_FAIL(nRet, RC_NO_OBJECT);
        char prefix[16];
        // The counter's value before the increment becomes eight hexadecimal digits: 10 gives the
        // prefix 0000000A and the index file 0000000A.dim. The digits are ASCII, so widening them
        // one by one is enough, and the zero-filled array supplies the terminator.
        std::snprintf(prefix, sizeof prefix, "%08X", g_fileCounter.fetch_add(1));
        char16_t prefix16[16] = {};
        for (size_t i = 0; prefix[i]; ++i) prefix16[i] = static_cast<char16_t>(prefix[i]);
        VO_CHECK(nRet, m_file->SetMaxFileSize(kPieceSize, m_journal));
        m_file->SetHostLink(m_host);
        // Deleted before the merge commits, and by Recovery after a crash:
        // only the records of its creation need to be durable.
        m_file->SetTemporary(true);
        // Kept when this fails: the release deletes what it made.
        VO_CHECK(nRet, m_file->Create(m_folder.c_str(), prefix16, kExtension, 1));
    } while (false);
    return nRet;
}

// Stores one index in memory alone, or in the file with an optional copy in memory. A repeated key
// succeeds without storing anything, and an empty index gets an entry of size 0 without touching
// file or budget.
Result CDataIndexManager::AddVolumeDataIndex(const DataIndexKey& key, const void* data, uint32_t size) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (size != 0 && !data) VO_FAIL(nRet, RC_INVALID_ARG);
        if (m_indexes.count(key) != 0) break;  // a key present keeps its first data index
        Location location;
        // An index the memory holds needs no file, when the file is made as needed.
        const bool heldOnly = size != 0 && m_fileWhenNeeded && Hold(key, data, size);
        location.size = heldOnly ? size : 0;
        if (size != 0 && !heldOnly) {
            if (!m_file) VO_CHECK(nRet, MakeFile());
            uint64_t position = 0;
            // Reads move the same stream position, so each append first seeks to the end of the
            // stored indexes.
            VO_CHECK(nRet, m_file->Seek(static_cast<int64_t>(m_end), VO_SEEK_BEGIN, &position));
            uint32_t written = 0;
            VO_CHECK(nRet, m_file->Write(data, size, &written));
            if (written != size) VO_FAIL(nRet, RC_BUSY);
            location.offset = m_end;
            location.size = size;
            // Advanced only after a complete write, so the next index overwrites whatever a failed
            // one left. Indexes of 100 and 40 bytes get offsets 0 and 100 and leave m_end at 140.
            m_end += size;
        }
        bool added = false;
        try {
            added = m_indexes.emplace(key, location).second;  // a key present keeps its first location
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // This copy only saves a later read, so a refusal is ignored: the bytes are already in the
        // file.
        if (added && !heldOnly) (void)Hold(key, data, size);
    } while (false);
    return nRet;
}

// Called with a null buffer it reports the size; called with a buffer, *size must give its
// capacity and receives the length copied. On a buffer that is too small, *size is left unchanged.
Result CDataIndexManager::GetVolumeDataIndex(const DataIndexKey& key, void* buffer, uint32_t* size) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!size) VO_FAIL(nRet, RC_INVALID_ARG);
        const auto found = m_indexes.find(key);
        if (found == m_indexes.end()) {
            nRet = VO_MAKE(RC_NOT_FOUND);  // the normal answer for a missing entry
            break;
        }
        const Location& location = found->second;
        if (!buffer) {
            *size = location.size;
            break;
        }
        if (*size < location.size) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        const auto held = m_held.find(key);
        if (held != m_held.end()) {
            std::memcpy(buffer, held->second.data(), location.size);
        } else if (location.size != 0) {
            // A non-empty index without a copy in memory must have been written to the file.
            if (!m_file) VO_FAIL(nRet, RC_NOT_READY);
            uint64_t position = 0;
            VO_CHECK(nRet, m_file->Seek(static_cast<int64_t>(location.offset), VO_SEEK_BEGIN, &position));
            uint32_t read = 0;
            VO_CHECK(nRet, m_file->Read(buffer, location.size, &read));
            if (read != location.size) VO_FAIL(nRet, RC_READ_FAILED);
        }
        *size = location.size;
    } while (false);
    return nRet;
}

// No length is passed, so the caller must supply a full info block; GetVoVolumeInfo likewise needs
// room for a whole one.
Result CDataIndexManager::AddVoVolumeInfo(const DataIndexKey& key, const void* volumeInfo) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!volumeInfo) VO_FAIL(nRet, RC_INVALID_ARG);
        VolumeInfo copy;
        std::memcpy(copy.data(), volumeInfo, copy.size());
        try {
            m_volumeInfos.emplace(key, copy);  // a key present keeps its first value
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

Result CDataIndexManager::GetVoVolumeInfo(const DataIndexKey& key, void* volumeInfo) {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        if (!volumeInfo) VO_FAIL(nRet, RC_INVALID_ARG);
        const auto found = m_volumeInfos.find(key);
        if (found == m_volumeInfos.end()) {
            nRet = VO_MAKE(RC_NOT_FOUND);
            break;
        }
        std::memcpy(volumeInfo, found->second.data(), found->second.size());
    } while (false);
    return nRet;
}

// Works in two calls like GetVolumeDataIndex, but counts keys rather than bytes. Entries with an
// empty index are included.
Result CDataIndexManager::GetDataIndexKey(DataIndexKey* keys, uint32_t* count) {
    Result nRet = RC_OK;
    do {
        if (!count) VO_FAIL(nRet, RC_INVALID_ARG);
        const uint32_t held = static_cast<uint32_t>(m_indexes.size());
        if (!keys) {
            *count = held;
            break;
        }
        if (*count < held) VO_FAIL(nRet, RC_BUFFER_TOO_SMALL);
        uint32_t i = 0;
        for (const auto& entry : m_indexes) keys[i++] = entry.first;
        *count = held;
    } while (false);
    return nRet;
}

// ---- class-wide operations ----------------------------------------------------

Result CDataIndexManager::AddImageVolume(CVoImgUserEx* user, uint32_t volume) {
    Result nRet = RC_OK;
    do {
        uint8_t info[kVolumeInfoSize] = {};
        VO_CHECK(nRet, user->GetVoVolumeInfo(volume, info));
        uint8_t guid[CVoImgUserEx::kGuidSize] = {};
        // For other volumes the GUID stays zero, and Make does not look at it.
        if (DataIndexKey::IsDynamicVolume(info)) VO_CHECK(nRet, user->GetDynamicVolumeGuid(volume, guid));
        uint32_t zones = 0;
        VO_CHECK(nRet, user->GetDataZoneCount(volume, &zones));
        std::vector<uint8_t> index;
        for (uint32_t zone = 0; zone < zones; ++zone) {
            uint32_t size = 0;
            VO_CHECK(nRet, user->GetDataIndex(volume, zone, nullptr, &size));
            try {
                index.resize(size);
            } catch (const std::exception&) {
                VO_FAIL(nRet, RC_NO_MEMORY);
            }
            if (size != 0) VO_CHECK(nRet, user->GetDataIndex(volume, zone, index.data(), &size));
            const DataIndexKey key = DataIndexKey::Make(info, guid, zone);
            VO_CHECK(nRet, AddVolumeDataIndex(key, index.data(), size));
            // The info block belongs to the volume but is stored again under each zone's key, so
            // any single key finds it.
            VO_CHECK(nRet, AddVoVolumeInfo(key, info));
        }
    } while (false);
    return nRet;
}

// Writes *out only on success. On failure the half-filled manager is released with its files, and
// that result is merely traced, so the caller receives the original error.
Result CDataIndexManager::GetImgUserDataIndexManager(const char16_t* folder, IJournal& journal, const IHostLink* host,
                                                     CVoImgUserEx* user, CDataIndexManager** out, FileWhen when) {
    Result nRet = RC_OK;
    CDataIndexManager* manager = nullptr;
    do {
        if (!folder || !user || !out) VO_FAIL(nRet, RC_INVALID_ARG);
        manager = new (std::nothrow) CDataIndexManager();
        if (!manager) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, manager->Init(folder, journal, host, when));
        uint32_t volumes = 0;
        VO_CHECK(nRet, user->GetVolumeCount(&volumes));
        for (uint32_t volume = 0; volume < volumes; ++volume) VO_CHECK(nRet, manager->AddImageVolume(user, volume));
        // A failure inside the loop leaves just the loop, so it is tested again before ownership
        // passes to the caller.
        if (Failed(nRet)) break;
        *out = manager;
        manager = nullptr;
    } while (false);
    if (manager) VO_TRACE_TEMP(ReleaseDataIndexManager(&manager));
    return nRet;
}

// Carries on after a failure and returns the first one, so one bad step does not keep the
// remaining files from being tried.
Result CDataIndexManager::CloseAndDelete() {
    Result nRet = RC_OK;
    auto keep = [&nRet](Result r) {
        if (Failed(r) && Succeeded(nRet)) nRet = r;
    };
    std::vector<std::u16string> files;
    if (m_file) {
        try {
            // The paths are collected before Close, while the stream still has its pieces; the
            // deletions below need them.
            keep(VO_TRACED(m_file->GetFileList(&files)));
        } catch (const std::exception&) {
            keep(VO_ERR(RC_NO_MEMORY));
        }
        keep(VO_TRACED(m_file->Close()));
    }
    m_indexes.clear();
    m_volumeInfos.clear();
    ReleaseHeld();
    m_folder.clear();
    m_fileWhenNeeded = false;
    m_initialised = false;
    // The pieces first, the index file (first in the list) last: while it
    // exists it still names every piece that is left.  The folder is synced
    // once for all (plat::SyncDeferredFolders) before the merge commits; a
    // deletion lost before then is done again by Recovery.
    constexpr plat::FolderSync kDeferred = plat::FolderSync::Deferred;
    // With an index file and two pieces, i runs 3, 2 and deletes files[2] and files[1]; files[0]
    // is left for the next statement.
    for (size_t i = files.size(); i > 1; --i)
        keep(VO_TRACED(CMergerPublicFunc::DeleteFileEx(files[i - 1].c_str(), kDeferred)));
    if (!files.empty()) keep(VO_TRACED(CMergerPublicFunc::DeleteFileEx(files[0].c_str(), kDeferred)));
    return nRet;
}

// The object is destroyed and the caller's pointer cleared even when a deletion failed, so the
// call cannot be repeated; the result is the only report. A null manager is a success.
Result CDataIndexManager::ReleaseDataIndexManager(CDataIndexManager** manager) {
    Result nRet = RC_OK;
    if (manager && *manager) {
        nRet = VO_TRACED((*manager)->CloseAndDelete());
        delete *manager;
        *manager = nullptr;
    }
    return nRet;
}

// Reads everything from the source before changing the destination, so a missing key or failed
// read leaves the destination as it was. A key the destination already has keeps its old values.
Result CDataIndexManager::ImportDataIndex(CDataIndexManager* destination, CDataIndexManager* source,
                                          const DataIndexKey& key) {
    Result nRet = RC_OK;
    do {
        if (!destination || !source) VO_FAIL(nRet, RC_INVALID_ARG);
        uint32_t size = 0;
        VO_CHECK(nRet, source->GetVolumeDataIndex(key, nullptr, &size));
        std::vector<uint8_t> index;
        try {
            index.resize(size);
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // For an empty index data() may be null, which makes this another size query; it still
        // succeeds with size 0.
        VO_CHECK(nRet, source->GetVolumeDataIndex(key, index.data(), &size));
        uint8_t info[kVolumeInfoSize] = {};
        VO_CHECK(nRet, source->GetVoVolumeInfo(key, info));
        VO_CHECK(nRet, destination->AddVolumeDataIndex(key, index.data(), size));
        VO_CHECK(nRet, destination->AddVoVolumeInfo(key, info));
    } while (false);
    return nRet;
}

// For callers that need the result of the deletion. release() empties the smart pointer first, so
// its deleter does not run on the same manager again.
Result ReleaseDataIndexManager(DataIndexManagerPtr* manager) {
    CDataIndexManager* held = manager ? manager->release() : nullptr;
    return CDataIndexManager::ReleaseDataIndexManager(&held);
}

// A deleter cannot return a result, so a failure here is only traced.
void DataIndexManagerRelease::operator()(CDataIndexManager* manager) const {
    VO_TRACE_TEMP(CDataIndexManager::ReleaseDataIndexManager(&manager));
}

}  // namespace imgmerge
