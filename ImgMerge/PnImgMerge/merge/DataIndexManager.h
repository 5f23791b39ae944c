// CDataIndexManager: the data indexes of one image (or of a computed result),
// zone by zone for every volume, kept in a temporary split file on disk; only
// the keys, their locations and the volumes' information items stay in memory.
//
// While the process holds less than a few MiB of them, the data indexes are
// also held in memory, so that reading one back reads nothing from the
// temporary file; the file holds every index whatever the budget.  A manager
// made with FileWhen::Needed holds in the file only what the budget cannot
// hold, and makes the file (journalled) only for the first such index: one
// with small indexes creates, journals and deletes nothing.
//
// An entry is addressed by a data index key, which names a volume by what
// identifies it (a dynamic volume's identifier, or a basic volume's disk and
// start words) rather than by its position in an image, plus a block zone of
// it: the same volume is matched across versions whose volume order differs.
//
// Invariants:
//  1. The temporary file is append-only; an entry's bytes never move.
//  2. A key keeps its first data index and its first volume information; a
//     later add of the same key is accepted and changes nothing.
//  3. The temporary files are created in the folder given to Init (the
//     recovery folder of a merge), every piece's creation journalled first,
//     and they are deleted only by ReleaseDataIndexManager.  They are never
//     synced, nor are their creations and deletions in the folder: the caller
//     syncs the folder's deferred entries before it relies on the deletions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "ImgMerge/PnImgMerge/journal/SimpleFileSpliter.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

class CVoImgUserEx;

// 40 bytes; the zero fields take no part in the order.
struct DataIndexKey {
    uint8_t dynamicFlag = 0;       // 1 for a dynamic volume
    uint8_t dynamicGuid[16] = {};  // item 0x400104 of a dynamic volume; zero otherwise
    uint8_t zero1[3] = {};
    uint32_t diskValue = 0;   // basic volume: word at byte 16 of item 0x400000
    uint64_t startValue = 0;  // basic volume: 64-bit word at byte 288 of item 0x400000
    uint32_t zone = 0;        // block zone index within the volume
    uint32_t zero2 = 0;

    // The key of zone `zone` of the volume with this information item (372
    // bytes) and, for a dynamic volume, this identifier (16 bytes).
    static DataIndexKey Make(const void* volumeInfo, const void* dynamicGuid, uint32_t zone);
    // Bit 2 of the 16-bit word at byte 326 of the volume information item.
    static bool IsDynamicVolume(const void* volumeInfo);
};
static_assert(sizeof(DataIndexKey) == 40);

// Basic volumes before dynamic ones; each group by its identifying words, then by zone.
struct DataIndexKeyLess {
    bool operator()(const DataIndexKey& a, const DataIndexKey& b) const;
};

class CDataIndexManager {
public:
    using VolumeInfo = std::array<uint8_t, kVolumeInfoSize>;

    CDataIndexManager() = default;
    ~CDataIndexManager();
    CDataIndexManager(const CDataIndexManager&) = delete;
    CDataIndexManager& operator=(const CDataIndexManager&) = delete;

    // When the temporary file is made: at Init, or only once an index does
    // not fit the memory budget.
    enum class FileWhen { AtInit, Needed };

    // Creates the temporary file "%08X.dim" (a process-wide counter) in folder,
    // at once or, with FileWhen::Needed, when the first index must go there;
    // the creation of each of its files is recorded in `journal` first, and
    // `host` is asked when a write meets a full disk.  Both outlive the manager.
    Result Init(const char16_t* folder, IJournal& journal, const IHostLink* host, FileWhen when = FileWhen::AtInit);
    bool IsInitialised() const { return m_initialised; }

    // Appends the bytes (none when size is 0) and records where they lie.
    Result AddVolumeDataIndex(const DataIndexKey& key, const void* data, uint32_t size);
    // Null buffer: *size is the stored size.  Otherwise *size must hold it (0x00E).
    // 0x037 for an absent key.
    Result GetVolumeDataIndex(const DataIndexKey& key, void* buffer, uint32_t* size);
    // A copy of the 372-byte volume information item.
    Result AddVoVolumeInfo(const DataIndexKey& key, const void* volumeInfo);
    // 0x037 for an absent key.
    Result GetVoVolumeInfo(const DataIndexKey& key, void* volumeInfo);
    // Null array: *count is the number of data indexes.  Otherwise *count must
    // hold it (0x00E, count unchanged); the keys in key order.
    Result GetDataIndexKey(DataIndexKey* keys, uint32_t* count);

    // A manager holding every data index of an opened image, its temporary
    // file in folder.  On failure everything it made is released.
    static Result GetImgUserDataIndexManager(const char16_t* folder, IJournal& journal, const IHostLink* host,
                                             CVoImgUserEx* user, CDataIndexManager** out,
                                             FileWhen when = FileWhen::AtInit);
    // Closes the manager, deletes its temporary files and the object, and
    // clears the caller's reference.  Every step runs; the first failure is returned.
    static Result ReleaseDataIndexManager(CDataIndexManager** manager);
    // Copies one entry (data index and volume information) from source to destination.
    static Result ImportDataIndex(CDataIndexManager* destination, CDataIndexManager* source, const DataIndexKey& key);

private:
    struct Location {
        uint64_t offset = 0;
        uint32_t size = 0;
        uint32_t zero = 0;
    };

    Result AddImageVolume(CVoImgUserEx* user, uint32_t volume);
    Result MakeFile();
    Result CloseAndDelete();
    // Whether the index is held (now or already) in memory.
    bool Hold(const DataIndexKey& key, const void* data, uint32_t size);
    void ReleaseHeld();

    bool m_initialised = false;
    bool m_fileWhenNeeded = false;
    std::u16string m_folder;
    IJournal* m_journal = nullptr;
    const IHostLink* m_host = nullptr;
    std::unique_ptr<CSimpleFileSpliter> m_file;  // null until made
    uint64_t m_end = 0;                          // where the next data index is appended
    std::map<DataIndexKey, Location, DataIndexKeyLess> m_indexes;
    std::map<DataIndexKey, std::vector<uint8_t>, DataIndexKeyLess> m_held;  // copies of some of them
    uint64_t m_heldBytes = 0;
    std::map<DataIndexKey, VolumeInfo, DataIndexKeyLess> m_volumeInfos;
};

// Releases a manager through ReleaseDataIndexManager (its temporary files go with it).
struct DataIndexManagerRelease {
    void operator()(CDataIndexManager* manager) const;
};
using DataIndexManagerPtr = std::unique_ptr<CDataIndexManager, DataIndexManagerRelease>;

// Releases the manager a pointer holds (nothing when empty) and says whether
// its temporary files went: a run that ends well must not leave one behind
// in a recovery folder whose log is about to go.
Result ReleaseDataIndexManager(DataIndexManagerPtr* manager);

}  // namespace imgmerge
