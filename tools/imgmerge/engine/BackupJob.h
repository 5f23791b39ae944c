// imgmerge backup: a new version of an image set from raw volume images.
//
// Every volume becomes one zone of fixed-size blocks cut into 4 KiB units.
// A full backup stores every block that holds a non-zero unit, with only its
// non-zero units in the block's bitmap.  An incremental version inherits the
// data indexes of the version before it, a differential those of the last
// full backup; it stores the blocks whose bytes differ from that version's
// (compared by CRC first, then by the block hashes of DIR/.NAME.hashes, or
// byte for byte where those do not describe that version), a block that
// became all zeros as a block without units, and leaves every other block's
// inherited record as it is.  The blocks go through CBackupStages: one
// reader, --threads workers, one writer.  New image files are named by the
// image service (DIR/NAME_n.kzi); a failed or interrupted backup removes the
// files it made, and a first backup that failed the folder and the lock files
// it made too.  The intent record (CBackupIntent) names the files while they
// are written, so that what a killed backup left is removed, and only that,
// when the next backup of the set enters it (CSetEntry, which says so) or by
// `recover`.
//
// A volume is a file, a block device or an NBD export (IVolumeSource).  A
// change tracker (an export's dirty bitmap, or a list of changed extents)
// lets an incremental or differential read only the blocks it marks; a few
// blocks outside the marks are read and compared too, and one that changed
// fails the backup: the tracker missed changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/file/VoImgCallback.h"
#include "imagelib/image/VoImgMaker.h"
#include "imagelib/volume/VoVolNorCreator.h"
#include "imgmerge/sibling/ISteward.h"
#include "tools/imgmerge/engine/BackupIntent.h"
#include "tools/imgmerge/engine/BackupStages.h"
#include "tools/imgmerge/engine/BlockHashFile.h"
#include "tools/imgmerge/engine/ChangedBlocks.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/SetEntry.h"
#include "tools/imgmerge/engine/VolumeIdentity.h"
#include "tools/imgmerge/engine/VolumeSource.h"

namespace imgmerge::host {

constexpr uint32_t kUnitSize = 4096;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kDefaultBlockSize = 64 * 1024;
constexpr uint32_t kMaxBlockSize = 16 * 1024 * 1024;
constexpr uint64_t kDefaultMaxFileSize = 4ull << 30;
constexpr uint64_t kMinFileSize = 64 * 1024;
// A fast codec by default: lz4 costs a few percent of space against zlib and
// keeps a backup at the speed of the disk.
constexpr const char* kDefaultCompression = "lz4";
// Blocks outside a tracker's marks read to check it.
constexpr uint32_t kDefaultCheckUnchanged = 64;
// Connections to an NBD export that allows several, at most.
constexpr uint32_t kMaxNbdConnections = 8;

struct BackupRequest {
    std::string set;
    std::vector<std::string> volumes;
    BackupKind kind = BackupKind::Full;
    std::optional<std::string> compression;  // none, zlib, fastlz, lz4
    std::optional<uint64_t> maxFileSize;
    std::optional<uint64_t> blockSize;
    bool encrypt = false;
    uint32_t threads = 0;  // workers that pack, check and encode blocks; 0: as DefaultWorkers chooses
    // A change tracker (incremental or differential only): the dirty bitmap
    // of every volume's NBD export, or a list of changed extents per volume.
    std::string changedBitmap;
    std::vector<std::string> changedExtents;
    uint32_t checkUnchanged = kDefaultCheckUnchanged;  // blocks outside the marks compared; 0: none
};

class CBackupJob {
public:
    // `entry` holds the set's locks; for a new set's folder the job makes, it
    // takes them once the folder is there.
    CBackupJob(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords, CSetEntry& entry);
    ~CBackupJob();
    CBackupJob(const CBackupJob&) = delete;
    CBackupJob& operator=(const CBackupJob&) = delete;

    // Runs the backup and reports it; returns the exit status.
    int Run(const BackupRequest& request);

private:
    struct Volume {
        std::unique_ptr<IVolumeSource> source;
        VolumeGeometry geometry;
        VolumeInfoItem identity{};
        ComPtr<IVoVolNorAccessor> reference;  // the version compared with
        const CDataIndexTable* referenceTable = nullptr;
        BackupVolumeStats stats;
        CChangedBlocks changed;         // with a change tracker
        std::vector<uint32_t> checked;  // blocks outside its marks to compare
    };

    Result CheckRequest(const BackupRequest& request);
    Result CheckTracker(const BackupRequest& request);
    // The volumes are neither files of the set nor the device its folder lies on.
    Result GuardVolumes();
    // Every volume has still the size it had when it was opened.
    Result CheckVolumesUnchanged();
    Result FindSet();
    Result MakeFolder();
    Result BeginIntent();
    // The version is complete and its hash file durable: the record goes.
    Result EndIntent();
    // A failed backup: the record, and what the backup made of the folder, go
    // once every file it made is gone.
    void LeaveFolderAsFound(size_t kept);
    // The list of file data lengths a new version builds on agrees with the
    // files on disk.
    Result CheckFileLengths();
    Result ChooseOptions();
    Result GetPassword();
    Result OpenVolumes();
    Result OpenReference();
    Result MakeIdentities();
    // The blocks the change tracker marks and those chosen to check it by.
    Result FindChanges();
    bool Tracked() const { return !m_request.changedBitmap.empty() || !m_request.changedExtents.empty(); }
    std::string TrackerOption() const;
    Result StartMaker();
    Result SetHeadItems();
    Result WriteVolume(uint32_t index);
    Result WriteBlocks(Volume& volume, IVoVolNorCreator* creator, uint32_t zone);
    uint32_t DefaultWorkers() const;
    Result FinishVersion();
    BlockHashKey HashKey(const VoVersionRecord& version) const;
    void KeepBlockHashes(const VoVersionRecord& version);
    // Removes the files of the unfinished version; returns how many went,
    // and counts in *kept those that could not be removed.
    size_t RemoveCreatedFiles(size_t* kept);
    int ReportDone();

    static Result MakerEvent(uintptr_t context, uint32_t kind, void* data);
    static Result DiskEvent(uintptr_t context, uint32_t kind, void* data);

    CHostReport& m_report;
    CProgressLine& m_progress;
    CPasswordSource& m_passwords;
    CSetEntry& m_entry;
    int m_entryStatus = CSetEntry::kProceed;  // what taking the locks of a new folder ended with
    BackupRequest m_request;
    std::string m_what;      // what failed, for the report
    bool m_misuse = false;   // the failure is one of the command line (exit status 2)
    bool m_damaged = false;  // the set's own metadata is damaged (exit status 3)
    bool m_missed = false;   // the change tracker missed changes (exit status 3)

    // The set.
    bool m_newSet = true;
    bool m_madeFolder = false;
    CImageSetView m_view;
    std::u16string m_folder;
    std::u16string m_name;
    ImageSetRecord m_setRecord{};
    uint32_t m_version = 0;           // number of the version made
    uint32_t m_referenceVersion = 0;  // inc: the previous one; diff: the last full

    // Options of the version.
    uint32_t m_compressionSetting = 0;
    std::string m_compressionName;
    std::u16string m_password;
    uint64_t m_maxFileSize = kDefaultMaxFileSize;
    uint64_t m_sizeLimit = 0;
    uint32_t m_blockSize = kDefaultBlockSize;

    std::vector<Volume> m_volumes;
    // The block hashes of the version compared with, and of the new one.
    CBlockHashReader m_knownHashes;
    CBlockHashWriter m_newHashes;
    // A differential whose full has no usable hashes: those of the full's
    // blocks it finds unchanged, kept as the full's for the differentials after it.
    BlockHashKey m_referenceKey{};
    bool m_learnFullHashes = false;
    CBlockHashWriter m_learnedHashes;
    uint64_t m_totalBytes = 0;
    uint64_t m_doneBytes = 0;

    // Writing.
    ComPtr<ISteward> m_steward;
    ImgEventFn m_helpFn = nullptr;
    uintptr_t m_helpContext = 0;
    ComPtr<CVoImgMaker> m_maker;
    CBackupIntent m_intent;
    std::vector<std::u16string> m_created;
    uint64_t m_dataSize = 0;
    bool m_finished = false;     // the version's last file is written: it stays
    bool m_intentStuck = false;  // its record could not be removed: the version counts as unfinished
};

}  // namespace imgmerge::host
