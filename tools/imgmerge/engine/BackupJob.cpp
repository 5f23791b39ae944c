/*
 * Runs one backup from a request to a finished version, or removes what it had begun. Each step
 * stores in members what later steps need: the set's state gives the options, options and
 * reference version give the block layout, and the layout shapes the plan by which each volume is
 * written. Order matters: the on-disk record is begun before the maker can ask for a file and
 * removed after the version is finished. A failing step leaves a text and a few flags, from which
 * Run chooses the cleanup and the exit status.
 */
#include "tools/imgmerge/engine/BackupJob.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

#include "frame/ComponentLoader.h"
#include "frame/Trace.h"
#include "imagelib/image/ImageSetScan.h"
#include "imagelib/format/VoCrc32.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "platform/Platform.h"
#include "tools/imgmerge/engine/BackupStages.h"
#include "tools/imgmerge/engine/ChangedExtentsFile.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/LeftoverFiles.h"
#include "tools/imgmerge/engine/OutputGuard.h"
#include "tools/imgmerge/engine/SetFolder.h"
#include "tools/imgmerge/engine/SizeText.h"

namespace imgmerge::host {

namespace {

constexpr uint32_t kBackupTypeIncremental = 0x4000;
constexpr uint32_t kBackupTypeDifferential = 0x8000;

// Compression settings of the maker and the head item's methods.
struct Compression {
    const char* name;
    uint32_t setting;  // for CreateImage
    int32_t method;    // head item 0x200001, -1 none
};
// Read in both directions: by name to find the setting for a new set, and by method to find the
// name for an existing one. Setting 6 and method 0 are thus both called zlib.
constexpr Compression kCompressions[] = {
    {"none", 0, -1},
    {"zlib", 6, 0},  // deflate level 1
    {"fastlz", 1, 1},
    {"lz4", 3, 2},
};

// A method that is not in the table gives the text unknown instead of a failure, since the name
// serves the warning and the report and not the maker.
const char* CompressionNameOfMethod(int32_t method) {
    for (const Compression& c : kCompressions)
        if (c.method == method) return c.name;
    return "unknown";
}

std::string Utf8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

}  // namespace

CBackupJob::CBackupJob(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords, CSetEntry& entry)
    : m_report(report), m_progress(progress), m_passwords(passwords), m_entry(entry) {}

// Runs on every way out of the job, so the password text does not outlive it.
CBackupJob::~CBackupJob() { CPasswordSource::Wipe(&m_password); }

// Judges the request by itself, before a volume or the set is opened. Each refusal leaves with
// m_misuse still set, which makes Run answer it as misuse; passing every check clears the flag, so
// a later failure is not taken for a command-line error.
Result CBackupJob::CheckRequest(const BackupRequest& request) {
    Result nRet = RC_OK;
    do {
        m_misuse = true;  // every refusal here is one of the command line
        if (request.volumes.empty()) {
            m_what = "at least one --volume is needed";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        if (request.blockSize) {
            const uint64_t b = *request.blockSize;
            // 65536 passes; 6144 leaves 2048 over a multiple of 4096 and is refused. 0 needs a
            // test of its own, because 0 % kUnitSize is 0.
            if (b == 0 || b % kUnitSize != 0 || b > kMaxBlockSize) {
                m_what = "--block-size must be a multiple of 4 KiB up to 16 MiB";
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
        }
        if (request.maxFileSize && *request.maxFileSize < kMinFileSize) {
            m_what = "--max-file-size must be at least " + std::to_string(kMinFileSize >> 10) +
                     " KiB, the smallest image file (a file holds at least one block)";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // ChooseOptions looks the name up again and has no branch for a name it does not find, so
        // an unknown one has to stop here.
        if (request.compression && std::none_of(std::begin(kCompressions), std::end(kCompressions),
                                                [&](const Compression& c) { return *request.compression == c.name; })) {
            m_what = "--compress must be none, zlib, fastlz or lz4";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        VO_CHECK(nRet, CheckTracker(request));
        m_misuse = false;
    } while (false);
    return nRet;
}

Result CBackupJob::GuardVolumes() {
    Result nRet = RC_OK;
    do {
        // Before the folder is made or anything opened: a backup never reads
        // the set it writes, nor the device its folder lies on.
        std::u16string folder, leaf;
        CImageSetScan::SplitPath(plat::Utf8ToUtf16(m_request.set), &folder, &leaf);
        COutputGuard guard;
        guard.Init(Utf8(folder));
        for (const std::string& volume : m_request.volumes) {
            if (IVolumeSource::IsNbdUri(volume)) continue;  // an export is no file here
            nRet = guard.CheckVolume(volume, &m_what);
            if (Failed(nRet)) {
                VO_TRACE_RET(nRet);
                m_misuse = true;
                break;
            }
        }
    } while (false);
    return nRet;
}

// Uses TrackerOption, which reads m_request and not the argument, so Run must have stored the
// request before this is called.
Result CBackupJob::CheckTracker(const BackupRequest& request) {
    Result nRet = RC_OK;
    do {
        if (!request.changedBitmap.empty() && !request.changedExtents.empty()) {
            m_what = "give --changed-bitmap or --changed-extents, not both";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        if (!Tracked()) break;
        if (request.kind == BackupKind::Full) {
            m_what = TrackerOption() + " needs --kind incremental or differential: a full backup reads every block";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // FindChanges reads changedExtents[i] for volume i, so the lists must be equally long:
        // with 2 files for 3 volumes, index 2 would have no entry.
        if (!request.changedExtents.empty() && request.changedExtents.size() != request.volumes.size()) {
            m_what = "--changed-extents is given once for every --volume, in the same order (" +
                     std::to_string(request.changedExtents.size()) + " for " + std::to_string(request.volumes.size()) +
                     " volumes)";
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        for (const std::string& volume : request.volumes) {
            if (!request.changedBitmap.empty() && !IVolumeSource::IsNbdUri(volume)) {
                m_what = "--changed-bitmap reads the dirty bitmap of an NBD export, and the volume " + volume +
                         " is not one (nbd://HOST[:PORT]/EXPORT or nbd+unix:///EXPORT?socket=PATH)";
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
        }
    } while (false);
    return nRet;
}

Result CBackupJob::CheckVolumesUnchanged() {
    Result nRet = RC_OK;
    // Each volume was checked when its last block was read; one that changed
    // while a later one was read is caught here, before the version is finished.
    for (size_t i = 0; i < m_volumes.size() && Succeeded(nRet); ++i) nRet = m_volumes[i].source->CheckSize(&m_what);
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        // Reported as damage rather than a plain failure. m_finished is not set yet, so Run still
        // removes the files made so far.
        m_damaged = true;
        m_what += "; the new version is not kept";
    }
    return nRet;
}

std::string CBackupJob::TrackerOption() const {
    // Supplies the option's name for messages. With neither option given it would still answer
    // --changed-extents, so callers use it once a tracker is known to be in play.
    return m_request.changedBitmap.empty() ? "--changed-extents" : "--changed-bitmap";
}

// Tells three cases apart by the result of Open: a set to extend, no set yet (RC_FILE_NOT_FOUND),
// and a set that cannot be read, which ends the backup. Leftover files are looked for before that,
// because they stop the backup in any of the cases. On success the folder, the name, the set
// record and the new version's number are known.
Result CBackupJob::FindSet() {
    Result nRet = RC_OK;
    do {
        const Result opened = m_view.Open(m_request.set);
        const CImageSetScan& scan = m_view.Scan();
        CLeftoverFiles leftovers;
        leftovers.Find(scan);
        if (!leftovers.Empty()) {
            m_what = leftovers.Description() + "; " + leftovers.Advice(scan.Folder());
            VO_FAIL(nRet, RC_VERSION_OUT_OF_RANGE);
        }
        if (Succeeded(opened)) {
            m_newSet = false;
            m_folder = scan.Folder();
            m_name = scan.Name();
            m_setRecord = scan.Record();
            // Versions count from 0, so the number of versions present is the number of the new
            // one: a set with versions 0, 1 and 2 gets version 3.
            m_version = static_cast<uint32_t>(m_view.Versions().size());
            VO_CHECK(nRet, CheckFileLengths());
            // The new version's tail copies the newest records too: built
            // on a chain whose files disagree, it would seal the wrong ones in.
            if (m_view.ChainDamaged()) {
                const std::vector<std::string> texts = m_view.ChainDamageTexts();
                // The first text goes into the failure message below; the others are given as
                // notes here, so that none is lost.
                for (size_t i = 1; i < texts.size(); ++i) m_report.Note(texts[i]);
                m_what = texts.front() + "; a new version would build on it (run imgmerge verify): nothing was written";
                m_damaged = true;
                VO_FAIL(nRet, RC_BAD_DATA);
            }
            for (const ImageSetRejectedFile& r : scan.Rejected())
                if (r.namedLikeSet)
                    m_report.Warning("the file " + Utf8(r.path) + " of the set cannot be read (" +
                                     CHostReport::CodeText(r.result) + "); run imgmerge verify");
            VO_CHECK(nRet, CSetFolder::EnsureWritable(Utf8(m_folder), false, &m_what));
            break;
        }
        if (ResultCode(opened) != RC_FILE_NOT_FOUND) {
            nRet = opened;
            m_what = "cannot read the image set " + m_request.set;
            break;
        }
        // A new set: SET is DIR/NAME.
        m_newSet = true;
        m_version = 0;
        std::u16string leaf;
        CImageSetScan::SplitPath(plat::Utf8ToUtf16(m_request.set), &m_folder, &leaf);
        m_name = leaf;
        // Accepts SET written as a file name and takes its last four units off. The length test
        // keeps a name that is nothing but the extension from becoming empty.
        if (m_name.size() > 4 && m_name.ends_with(kImageFileExtension)) m_name.resize(m_name.size() - 4);
        // The limit is exclusive: by the message at most 79 units pass, which take 158 bytes in
        // the set record.
        if (!CImageSetScan::IsUsableSetName(m_name) || m_name.size() >= kImageSetNameUnits) {
            m_what = "the set name '" + Utf8(m_name) +
                     "' cannot name image files (empty, '.', '..', a '/' or "
                     "a control character, or longer than 79 characters)";
            m_misuse = true;
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        for (const ImageSetRejectedFile& r : scan.Rejected()) {
            if (r.namedLikeSet) {
                m_what = "the folder holds " + Utf8(r.path) +
                         ", which is named like a file of the set but cannot "
                         "be read; move it away or choose another set name";
                VO_FAIL(nRet, RC_CANNOT_MAKE);
            }
        }
        // A VO_FAIL inside the loop leaves just the loop, so its failure is carried out of the
        // method here.
        if (Failed(nRet)) break;
        // Asked before MakeFolder, so a refused incremental or differential does not leave a new
        // folder behind.
        if (m_request.kind != BackupKind::Full) {
            m_what = "the set " + m_request.set + " has no version yet: its first backup must be --kind full";
            m_misuse = true;
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        VO_CHECK(nRet, MakeFolder());
        // Item 0x200000: a random identifier, then the set's name.
        m_setRecord.fill(0);
        size_t got = 0;
        // getrandom may return fewer bytes than asked for, so the loop goes on where the last call
        // stopped. A result of 0 or below ends it, and the count test after it fails the backup.
        while (got < 16) {
            const ssize_t n = getrandom(m_setRecord.data() + got, 16 - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < 16) VO_FAIL(nRet, RC_SYSTEM_CALL_FAILED);
        // The record was zeroed above, so the units after a shorter name stay 0. HashKey later
        // takes the set's identifier from the start of this same record.
        std::memcpy(m_setRecord.data() + kImageSetNameOffset, m_name.data(), m_name.size() * sizeof(char16_t));
    } while (false);
    return nRet;
}

// Whether the folder exists is noted before EnsureWritable, which may create it; afterwards the
// two cases would look alike. m_madeFolder is what later lets LeaveFolderAsFound remove the folder
// again.
Result CBackupJob::MakeFolder() {
    Result nRet = RC_OK;
    do {
        const std::string folder = Utf8(m_folder);
        std::error_code ec;
        const bool there = std::filesystem::exists(folder, ec);
        VO_CHECK(nRet, CSetFolder::EnsureWritable(folder, true, &m_what));
        m_madeFolder = !there;
        if (m_entry.Locked()) break;
        // The folder did not exist when the locks were taken: they are taken now.
        m_entryStatus = m_entry.Enter(m_request.set);
        // Run returns m_entryStatus as it is, because the entry has already reported the reason.
        // RC_BUSY serves here to end the steps.
        if (m_entryStatus != CSetEntry::kProceed) VO_FAIL(nRet, RC_BUSY);
    } while (false);
    return nRet;
}

Result CBackupJob::BeginIntent() {
    Result nRet = RC_OK;
    do {
        // File numbers run on through the whole set: if the newest version ends with file 7, this
        // one starts at 8. A new set starts at 0.
        const uint32_t firstFile = m_newSet ? 0 : m_view.NewestLastFile().zone.fileNumber + 1;
        nRet = m_intent.Begin(Utf8(m_folder), Utf8(m_name), m_version, firstFile);
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            const std::string path = CBackupIntent::RecordPath(Utf8(m_folder), Utf8(m_name));
            m_what = ResultCode(nRet) == RC_CANNOT_MAKE
                         ? "the backup record " + path + " exists already and is not this backup's; nothing was written"
                         : "cannot write the backup record " + path;
            break;
        }
    } while (false);
    return nRet;
}

// Runs after FinishVersion, or from the end of Run when the version was finished but could not be
// read back. Both failures set m_intentStuck, which keeps Run from trying a second time and makes
// it report the stuck record.
Result CBackupJob::EndIntent() {
    Result nRet = RC_OK;
    do {
        // The hash file's new name is a folder entry too: durable before the record goes.
        if (!plat::SyncFolder(m_folder.c_str())) {
            nRet = VO_ERR(RC_WRITE_FAILED);
            m_intentStuck = true;
            m_what = "cannot sync the folder " + Utf8(m_folder);
            break;
        }
        nRet = m_intent.End();
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            m_intentStuck = true;
            m_what = "version " + std::to_string(m_version) + " was written, but its backup record " +
                     CBackupIntent::RecordPath(Utf8(m_folder), Utf8(m_name)) +
                     " cannot be removed, so the version counts as unfinished: the next backup or imgmerge recover "
                     "removes its files";
            break;
        }
    } while (false);
    return nRet;
}

// Undoes things in the reverse order of their making: record, lock files, folder. If the record
// cannot be removed, the lock files and the folder stay as well. rmdir refuses a folder that is
// not empty, so files of others are not touched.
void CBackupJob::LeaveFolderAsFound(size_t kept) {
    // Files that could not be removed stay named by the record.
    if (kept) return;
    if (m_intent.Active() && Failed(m_intent.End())) return;
    m_entry.RemoveMadeLockFiles();
    // Empty once the locks are gone, unless another command put something there.
    if (m_madeFolder) rmdir(Utf8(m_folder).c_str());
}

// Compares the newest file's list of data lengths with the image files the view knows. For lengths
// 100, 250 and 40, files 0, 1 and 2 must start at 0, 100 and 350. A number without a known file is
// passed over in the comparison, but its length still moves the position on.
Result CBackupJob::CheckFileLengths() {
    Result nRet = RC_OK;
    do {
        // The new version's tail copies this list: a wrong length in it would
        // leave every version unreadable, so the backup refuses instead.
        const ImageSetFile& newest = m_view.NewestLastFile();
        ComPtr<CVoFile> file(new (std::nothrow) CVoFile());
        ComPtr<CVoImgReader> reader(new (std::nothrow) CVoImgReader());
        if (!file || !reader) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, file->Open(newest.path.c_str(), VO_OPEN_READ));
        VO_CHECK(nRet, reader->Init(file.Get()));
        uint32_t length = 0;
        // Called without a buffer to learn the item's length. Its result is not looked at: a
        // length left at 0 fails the comparison below, because count is at least 1.
        reader->GetItem(kItemFileLengths, nullptr, 0, &length, 0);
        // Widened before the addition, so that the highest 32-bit file number cannot wrap to a
        // count of 0.
        const uint64_t count = uint64_t{newest.zone.fileNumber} + 1;
        std::vector<uint64_t> lengths;
        // The list has one 64-bit entry per file from 0 on: with newest file number 2 it must be
        // exactly 24 bytes long.
        bool sound = length == count * sizeof(uint64_t);
        if (sound) {
            lengths.resize(static_cast<size_t>(count));
            VO_CHECK(nRet, reader->GetItem(kItemFileLengths, lengths.data(), length, &length, 0));
        }
        uint64_t position = 0;
        for (size_t k = 0; sound && k < lengths.size(); ++k) {
            const ImageSetFile* f = m_view.FileByNumber(static_cast<uint32_t>(k));
            if (f && (f->zone.dataLength != lengths[k] || f->zone.firstPosition != position)) sound = false;
            position += lengths[k];
            if (position < lengths[k]) sound = false;  // the sum wrapped
        }
        if (!sound) {
            m_what = "the list of file data lengths in " + Utf8(newest.path) +
                     " disagrees with the set's files; a new version would build on it: nothing was written";
            m_damaged = true;
            VO_FAIL(nRet, RC_BAD_DATA);
        }
    } while (false);
    return nRet;
}

// Settles the compression, the sizes and the version to compare with. m_maxFileSize is what
// SetHeadItems records, and m_sizeLimit is what MakerEvent gives each new file. They differ when a
// new set gets no --max-file-size: the default is recorded while the limit stays 0.
Result CBackupJob::ChooseOptions() {
    Result nRet = RC_OK;
    do {
        if (m_newSet) {
            const std::string name = m_request.compression.value_or(kDefaultCompression);
            for (const Compression& c : kCompressions)
                if (name == c.name) m_compressionSetting = c.setting;
            m_compressionName = name;
            m_blockSize = static_cast<uint32_t>(m_request.blockSize.value_or(kDefaultBlockSize));
            m_maxFileSize = m_request.maxFileSize.value_or(kDefaultMaxFileSize);
            m_sizeLimit = m_request.maxFileSize.value_or(0);
            break;
        }
        // The set fixes compression, password and (for a version that builds
        // on an earlier one) the block layout; the maker takes the compression
        // from the previous version itself.
        m_compressionName = m_view.HasCompression() ? CompressionNameOfMethod(m_view.CompressionMethod()) : "none";
        if (m_request.compression && *m_request.compression != m_compressionName)
            m_report.Warning("the set is compressed with " + m_compressionName + "; --compress " +
                             *m_request.compression + " is not used");
        if (m_request.maxFileSize) {
            m_maxFileSize = *m_request.maxFileSize;
            m_sizeLimit = *m_request.maxFileSize;
        } else {
            // A set without a recorded maximum gives 0 here, and the default takes its place.
            m_maxFileSize = m_view.MaxFileSize() ? m_view.MaxFileSize() : kDefaultMaxFileSize;
            m_sizeLimit = m_view.FileSizeLimit();
        }
        if (m_request.kind == BackupKind::Full) {
            m_blockSize = static_cast<uint32_t>(m_request.blockSize.value_or(0));  // 0: the set's, found later
        } else {
            // With a full version 0 and incrementals 1 and 2, the new version 3 compares with 2
            // when it is incremental and with 0 when it is differential.
            const uint32_t previous = m_version - 1;
            m_referenceVersion =
                m_request.kind == BackupKind::Incremental ? previous : m_view.LastFullAtOrBefore(previous);
        }
    } while (false);
    return nRet;
}

// Gets a password when a new set is to be encrypted or an existing one is protected; a password
// given without need brings a warning and is dropped. Nothing is tried against the set here: a
// wrong password shows when OpenReference opens the data or when StartMaker starts the version.
Result CBackupJob::GetPassword() {
    Result nRet = RC_OK;
    do {
        // Protection is chosen at a set's first backup, and only by --encrypt.
        if (!m_newSet && !m_view.IsProtected() && m_request.encrypt) {
            m_what = "the set " + Utf8(m_name) +
                     " is not password-protected, and --encrypt cannot protect an "
                     "existing set: protection is chosen at its first backup (start a new set to have one)";
            m_misuse = true;
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        const bool wanted = m_newSet ? m_request.encrypt : m_view.IsProtected();
        if (!wanted && m_passwords.Given())
            m_report.Warning(m_newSet ? "the new set is not password-protected (only --encrypt protects it); the "
                                        "password given is not used"
                                      : "the set has no password; the password given is not used");
        if (!wanted) break;
        const std::string prompt = "Password of the image set " + Utf8(m_name);
        nRet = m_passwords.Get(prompt, m_newSet, &m_password);
        if (!m_passwords.Warning().empty()) m_report.Warning(m_passwords.Warning());
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            m_what = m_passwords.Problem();
            m_misuse = ResultCode(nRet) == RC_INVALID_ARG;
            break;
        }
    } while (false);
    return nRet;
}

// Opens the sources, checks their sizes and fills in their geometry. A later full without
// --block-size still has block size 0 at this point; the check of the block count is then passed
// over, and OpenReference puts the settled size into each geometry.
Result CBackupJob::OpenVolumes() {
    Result nRet = RC_OK;
    do {
        m_volumes.clear();
        m_volumes.resize(m_request.volumes.size());
        m_totalBytes = 0;
        for (size_t i = 0; i < m_volumes.size(); ++i) {
            Volume& v = m_volumes[i];
            IVolumeSource::Options options;
            // 0 threads stands for the default number. A request above kMaxNbdConnections is cut
            // to that limit for the connections, while WriteBlocks still passes the full number to
            // the stages.
            options.connections =
                std::min(kMaxNbdConnections, m_request.threads ? m_request.threads : CBlockPipeline::DefaultThreads());
            options.bitmap = m_request.changedBitmap;
            nRet = IVolumeSource::Open(m_request.volumes[i], options, &v.source, &m_what);
            if (Failed(nRet)) {
                VO_TRACE_RET(nRet);
                // Neither a file nor a device, an NBD URI libnbd does not
                // take, or an export without the bitmap asked for.
                m_misuse = ResultCode(nRet) == RC_INVALID_ARG;
                break;
            }
            const uint64_t size = v.source->Size();
            // Size 0 has to be refused as well: WriteVolume computes the last sector as size / 512
            // - 1, which would wrap.
            if (size == 0 || size % kSectorSize != 0) {
                m_what = "the volume " + m_request.volumes[i] + " is " + std::to_string(size) +
                         " bytes long; a volume is a whole number of 512-byte sectors, at least one";
                m_misuse = true;
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            // Block numbers are 32-bit (the data index's key).
            if (m_blockSize && (size + m_blockSize - 1) / m_blockSize > UINT32_MAX) {
                // The count tested is rounded up, so a partial last block takes a number too: 1
                // MiB and 512 bytes in blocks of 64 KiB are 17 blocks.
                m_what = "the volume " + m_request.volumes[i] +
                         " has more blocks than a version can number; give a "
                         "larger --block-size";
                m_misuse = true;
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            v.geometry.sizeBytes = size;
            v.geometry.sectorSize = kSectorSize;
            v.geometry.unitSize = kUnitSize;
            v.geometry.blockSize = m_blockSize;
            m_totalBytes += size;
        }
    } while (false);
    return nRet;
}

// Opens the version the new one is measured against and pairs the volumes by position. An
// incremental or differential takes over the reference's layout and compares block for block, so
// number, size and layout must match. A later full reads from the previous version just each
// volume's identity and layout. The data stays open for WriteVolume.
Result CBackupJob::OpenReference() {
    Result nRet = RC_OK;
    do {
        if (m_newSet) break;
        const uint32_t previous = m_version - 1;
        const bool inherits = m_request.kind != BackupKind::Full;
        VO_CHECK(nRet, m_view.OpenData(m_password, false, inherits ? m_referenceVersion : previous));
        VO_CHECK(nRet, m_view.ShowVersion(inherits ? m_referenceVersion : previous));
        uint32_t count = 0;
        VO_CHECK(nRet, m_view.VolumeCount(&count));
        if (inherits && count != m_volumes.size()) {
            m_what = "version " + std::to_string(m_referenceVersion) + " of the set has " + std::to_string(count) +
                     " volume(s) and " + std::to_string(m_volumes.size()) + " were given; " +
                     BackupKindWithArticle(m_request.kind) + " backup needs the same volumes in the same order";
            m_misuse = true;
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        for (uint32_t i = 0; i < m_volumes.size(); ++i) {
            Volume& v = m_volumes[i];
            // Reached in a full backup alone: for the other kinds the check above has made count
            // equal to the number of volumes.
            if (i >= count) continue;  // a volume the set did not have before
            ComPtr<IVoVolNorAccessor> accessor;
            VO_CHECK(nRet, m_view.VolumeAccessor(i, &accessor));
            std::vector<VoBlockZoneInfo> zones;
            // A later full takes only the set's layout: the records tell it, without the data index.
            VO_CHECK(nRet, inherits ? CImageSetView::VolumeZones(accessor.Get(), &zones)
                                    : CImageSetView::VolumeGeometry(accessor.Get(), &zones));
            uint32_t length = 0;
            // Kept for MakeIdentities, which leaves it as it is or renews it, depending on the
            // kind of backup.
            VO_CHECK(nRet, accessor->GetInfo(kItemVolumeInfo, v.identity.data(), kVolumeIdentitySize, &length));
            const VoBlockZoneInfo& zone = zones[0];
            // lastSector is inclusive: 2047 with sectors of 512 bytes means 2048 sectors, which is
            // 1 MiB.
            const uint64_t setSize = (zone.lastSector + 1) * zone.sectorSize;
            if (!inherits) {
                // The first volume with an earlier layout decides. Its block size then holds for
                // the whole version, since m_blockSize is no longer 0 when the next volume is
                // looked at.
                if (m_blockSize == 0) m_blockSize = zone.blockSize;  // a later full keeps the set's layout
                continue;
            }
            // The blocks are compared one for one: the layout must be the one
            // this host writes, and the volume as large as it was.
            if (zones.size() != 1 || zone.firstSector != 0 || zone.unitSize != kUnitSize ||
                zone.sectorSize != kSectorSize || zone.blockSize % kUnitSize != 0) {
                m_what = "volume " + std::to_string(i) +
                         " of the set has a block layout this program does not "
                         "write; make a full backup";
                VO_FAIL(nRet, RC_UNSUPPORTED);
            }
            if (setSize != v.geometry.sizeBytes) {
                m_what = "the volume " + m_request.volumes[i] + " has " + std::to_string(v.geometry.sizeBytes) +
                         " bytes and volume " + std::to_string(i) + " of the set " + std::to_string(setSize) + "; " +
                         BackupKindWithArticle(m_request.kind) +
                         " backup needs the same size: make a full "
                         "backup";
                m_misuse = true;
                VO_FAIL(nRet, RC_INVALID_ARG);
            }
            // The reference's block size is binding when blocks are compared one for one, so a
            // different request is answered with a warning and passed over.
            if (m_request.blockSize && *m_request.blockSize != zone.blockSize)
                m_report.Warning("the set's blocks are " + CSizeText::Format(zone.blockSize) + "; --block-size " +
                                 "is not used");
            m_blockSize = zone.blockSize;
            // The table of stored blocks comes through this second interface. An accessor that
            // does not offer it gives the comparison nothing to work from, so the backup stops.
            auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor.Get());
            VoBlockZoneInfo info{};
            if (!source) VO_FAIL(nRet, RC_NO_OBJECT);
            VO_CHECK(nRet, source->GetZoneTable(0, &info, &v.referenceTable));
            // Set last, once all checks have passed: WriteVolume takes a reference that is present
            // as the sign to inherit the layout instead of describing a new one.
            v.reference = accessor;
        }
        // The checks inside the loop leave the loop and not the method's steps, so their failure
        // has to be caught before the hash file is opened.
        if (Failed(nRet)) break;
        // Missing or describing another version: blocks are compared by
        // decoding, and the new version's file is made from what is read.
        // An incremental builds on the newest version, a differential on the last
        // full: each has a hash file of its own, with one entry per block the version holds.
        if (inherits) {
            // Summed over all volumes because one hash file covers the whole version: tables with
            // 100 and 50 records make 150 entries.
            uint64_t blocks = 0;
            for (const Volume& v : m_volumes)
                if (v.referenceTable) blocks += v.referenceTable->Count();
            // Identifies the version compared with. KeepBlockHashes stores learnt hashes under
            // this same key, because they describe the last full version and not the new one.
            m_referenceKey = HashKey(m_view.Versions()[m_referenceVersion]);
            (void)m_knownHashes.Open(m_request.kind == BackupKind::Differential
                                         ? FullBlockHashPath(Utf8(m_folder), Utf8(m_name))
                                         : BlockHashPath(Utf8(m_folder), Utf8(m_name)),
                                     m_referenceKey, blocks);
            // A merge into the full leaves its hashes unknown: the first
            // differential after it decodes, and keeps what it learnt.
            m_learnFullHashes = m_request.kind == BackupKind::Differential && !m_knownHashes.Usable();
        }
        // Still 0 when a later full was given no block size and found no earlier volume to take
        // one from.
        if (m_blockSize == 0) m_blockSize = kDefaultBlockSize;
        // OpenVolumes stored the block size it had at the time, so the settled one is written over
        // it in every geometry.
        for (Volume& v : m_volumes) v.geometry.blockSize = m_blockSize;
    } while (false);
    if (Failed(nRet) && m_what.empty()) m_what = "cannot read version " + std::to_string(m_version - 1) + " of the set";
    return nRet;
}

// Gives each volume the identity that WriteVolume stores. Incrementals and differentials keep the
// bytes read from the set. A full renews an identity that IsOurs accepts and makes a new one
// otherwise: with two such volumes in the set and three given, 0 and 1 are renewed and 2 gets a
// new one.
Result CBackupJob::MakeIdentities() {
    Result nRet = RC_OK;
    do {
        const uint32_t known = m_newSet ? 0 : [&] {
            uint32_t count = 0;
            m_view.VolumeCount(&count);
            return count;
        }();
        for (uint32_t i = 0; i < m_volumes.size(); ++i) {
            Volume& v = m_volumes[i];
            if (i < known && m_request.kind != BackupKind::Full) continue;  // copied as it is
            if (i < known && CVolumeIdentity::IsOurs(v.identity)) {
                // Copied first because Renew writes to the very identity it is given to start
                // from.
                const VolumeInfoItem previous = v.identity;
                CVolumeIdentity::Renew(previous, m_request.volumes[i], v.geometry, &v.identity);
                continue;
            }
            // A new volume: a number no other volume of the set has.
            for (bool unique = false; !unique;) {
                // Made again while its number equals that of another volume, later ones with an
                // identity from the set included. A failure leaves this inner loop, and the test
                // after it ends the outer one.
                VO_CHECK(nRet, CVolumeIdentity::MakeNew(i, m_request.volumes[i], v.geometry, &v.identity));
                unique = true;
                for (uint32_t j = 0; j < m_volumes.size(); ++j)
                    if (j != i && CVolumeIdentity::Number(m_volumes[j].identity) == CVolumeIdentity::Number(v.identity))
                        unique = false;
            }
            if (Failed(nRet)) break;
        }
    } while (false);
    return nRet;
}

// Collects for each volume the tracker's marks and a random pick of blocks outside them. It needs
// the block size settled by OpenReference, and it runs before BeginIntent, so an unusable tracker
// stops the backup before a record or an image file is made.
Result CBackupJob::FindChanges() {
    Result nRet = RC_OK;
    do {
        if (!Tracked()) break;
        std::random_device seed;
        // Two 32-bit draws are combined into one 64-bit seed, the first in the upper half, so the
        // pick of unmarked blocks varies from run to run.
        std::mt19937_64 random((uint64_t{seed()} << 32) ^ seed());
        for (uint32_t i = 0; i < m_volumes.size() && Succeeded(nRet); ++i) {
            Volume& v = m_volumes[i];
            v.changed.Reset(v.geometry.sizeBytes, v.geometry.blockSize);
            if (m_request.changedBitmap.empty()) {
                nRet =
                    CChangedExtentsFile::Read(m_request.changedExtents[i], v.geometry.sizeBytes, &v.changed, &m_what);
                m_misuse = ResultCode(nRet) == RC_INVALID_ARG;
                if (Failed(nRet)) {
                    VO_TRACE_RET(nRet);
                    m_what += "; nothing was written";
                    break;
                }
            } else {
                VO_CHECK(nRet, v.source->MarkChanged(&v.changed, &m_what));
            }
            const VoDataIndexRecord* records = v.referenceTable ? v.referenceTable->Records() : nullptr;
            const uint32_t count = v.referenceTable ? v.referenceTable->Count() : 0;
            // These blocks are compared although the tracker does not mark them. A difference in
            // one shows that the tracker missed a change, which WriteBlocks turns into its own
            // refusal. Without a reference table the pick is given no records.
            VO_CHECK(nRet, v.changed.PickUnmarked(m_request.checkUnchanged, records, count, random, &v.checked));
            v.stats.markedBlocks = v.changed.Count();
            v.stats.checkedBlocks = v.checked.size();
        }
    } while (false);
    return nRet;
}

// Receives the maker's events. The image service's handler is called first, because it names the
// next file; for other events its result is passed on unchanged. For a next file the size limit is
// set, the number is noted in the record and the path is added to the list, in that order. A
// failure goes back to the maker as the result.
Result CBackupJob::MakerEvent(uintptr_t context, uint32_t kind, void* data) {
    auto* self = reinterpret_cast<CBackupJob*>(context);
    Result nRet = RC_OK;
    do {
        if (!self || !data) VO_FAIL(nRet, RC_INVALID_ARG);
        nRet = self->m_helpFn(self->m_helpContext, kind, data);
        if (kind != kImgCallbackNextFile) {
            if (Failed(nRet)) VO_TRACE_RET(nRet);
            break;
        }
        auto* request = static_cast<VoFileRequest*>(data);
        // No file follows in this case, so nothing is noted and the handler's result is returned.
        if (request->fileNumber == kNoMoreFiles) break;
        const std::u16string path = CImageSetScan::ImageFilePath(self->m_folder, self->m_name, request->fileNumber);
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            self->m_what = ResultCode(nRet) == RC_CANNOT_MAKE
                               ? "the file " + Utf8(path) +
                                     " exists already; a new image file is never written "
                                     "over another file"
                               : "cannot name the new image file " + Utf8(path);
            break;
        }
        request->sizeLimit = self->m_sizeLimit;
        // Named in the record before it is made: a kill from here on leaves it named.
        nRet = self->m_intent.NoteFile(request->fileNumber);
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            self->m_what = "cannot note " + Utf8(path) + " in the backup record";
            break;
        }
        // An exception must not pass through the maker that called this, so it becomes a result
        // code. RemoveCreatedFiles works through this list, and FinishVersion reads the version
        // back from its last entry.
        try {
            self->m_created.emplace_back(request->path);
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

// Answers every event with RC_DISK_FULL, but sets the message for the disk-full event alone.
Result CBackupJob::DiskEvent(uintptr_t context, uint32_t kind, void*) {
    auto* self = reinterpret_cast<CBackupJob*>(context);
    // Nobody is at hand to free space while a backup runs: give up, and the
    // files made so far are removed.
    if (self && kind == kImgCallbackDiskFull) self->m_what = "the disk of the image set is full";
    return VO_ERR(RC_DISK_FULL);
}

// Connects the image service, the maker and this job, then starts the version. The callbacks are
// in place before CreateImage or CreateNextImage, so a file request raised there already goes
// through MakerEvent and into the record. BeginIntent must therefore have run.
Result CBackupJob::StartMaker() {
    Result nRet = RC_OK;
    do {
        m_steward.Reset(CreateComponent<ISteward>("Steward", kTypeIdSteward));
        if (!m_steward) {
            m_what = "the image service libSteward.so cannot be loaded";
            VO_FAIL(nRet, RC_NOT_READY);
        }
        // Empty for a new set, whose path is put together from folder and name: /backups and disk
        // give /backups/disk and the extension. The root folder gets no second slash.
        const std::u16string previous = m_newSet ? std::u16string() : m_view.NewestLastFile().path;
        // The image service names the files after the folder of this path.
        const std::u16string helpPath =
            m_newSet ? (m_folder == u"/" ? u"/" : m_folder + u"/") + m_name + kImageFileExtension : previous;
        VO_CHECK(nRet, m_steward->InitImgHelp(helpPath.c_str(), m_setRecord.data(), 0));
        // MakerEvent calls m_helpFn at once for each event, so it has to be filled before the
        // maker is given its callback.
        VO_CHECK(nRet, m_steward->GetImgHelpCallBack(&m_helpFn, &m_helpContext));
        VO_CHECK(nRet, m_steward->SetDiskImgCallBack(&CBackupJob::DiskEvent, reinterpret_cast<uintptr_t>(this)));
        m_maker.Reset(new (std::nothrow) CVoImgMaker());
        if (!m_maker) VO_FAIL(nRet, RC_NO_MEMORY);
        VO_CHECK(nRet, m_maker->SetCallback(&CBackupJob::MakerEvent, reinterpret_cast<uintptr_t>(this)));
        // The writer of the stages fills the next piece of the file while the
        // disk takes the last one.
        m_maker->SetWriteAheadFiles(true);
        // Having no password is passed as null and not as an empty text. The length counts bytes,
        // two for each UTF-16 unit: a password of 8 units has length 16.
        const char16_t* pw = m_password.empty() ? nullptr : m_password.c_str();
        const auto pwBytes = static_cast<uint32_t>(m_password.size() * sizeof(char16_t));
        if (m_newSet) {
            nRet = m_maker->CreateImage(m_compressionSetting, pw, pwBytes, pw ? 1 : 0);
        } else {
            nRet = m_maker->CreateNextImage(previous.c_str(), pw, pwBytes);
        }
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            m_what = ResultCode(nRet) == RC_PASSWORD_MISMATCH ? "the password is not the set's"
                                                              : "cannot start the new version";
            break;
        }
        VO_CHECK(nRet, SetHeadItems());
        (void)m_newHashes.Create(BlockHashPath(Utf8(m_folder), Utf8(m_name)));  // a failure shows at the end
        // Needed when a differential found no usable hashes of its full version; what this run
        // learns by decoding goes into the file that later differentials open.
        if (m_learnFullHashes) (void)m_learnedHashes.Create(FullBlockHashPath(Utf8(m_folder), Utf8(m_name)));
    } while (false);
    if (Failed(nRet) && m_what.empty()) m_what = "cannot start the new version";
    return nRet;
}

// Writes what the new version states about itself. The set record is set here for a new set alone.
// A full has no base, so it stops after the maximum file size; the other kinds add their type and
// the version they build on.
Result CBackupJob::SetHeadItems() {
    Result nRet = RC_OK;
    do {
        uint32_t written = 0;
        if (m_newSet)
            VO_CHECK(nRet, m_maker->SetImgItem(kItemImageSet, m_setRecord.data(), kImageSetRecordSize, &written));
        VO_CHECK(nRet, m_maker->SetImgItem(kItemMaxFileSize, &m_maxFileSize, sizeof m_maxFileSize, &written));
        if (m_request.kind == BackupKind::Full) break;
        const uint32_t type =
            m_request.kind == BackupKind::Incremental ? kBackupTypeIncremental : kBackupTypeDifferential;
        VO_CHECK(nRet, m_maker->SetImgItem(kItemBackupType, &type, sizeof type, &written));
        // The base is named by its last image file, the number by which a
        // merge finds and renumbers it.
        const uint32_t baseLastFile = m_view.Versions()[m_referenceVersion].lastFileNumber;
        // If version 2 ends with image file 5, a backup based on it stores 5 here, not 2.
        VO_CHECK(nRet, m_maker->SetImgItem(kItemBaseVersion, &baseLastFile, sizeof baseLastFile, &written));
    } while (false);
    return nRet;
}

// Every core for zlib, whose encoding is the work; a few for the codecs that
// leave a backup waiting for the disk.
uint32_t CBackupJob::DefaultWorkers() const {
    // The maker is asked because ChooseOptions leaves an existing set's setting to it, so it must
    // have been started. A setting that OfSetting does not accept is treated as not zlib.
    VoCompression compression;
    const bool zlib =
        VoCompression::OfSetting(m_maker->CompressionSetting(), &compression) && compression.method == VO_COMPRESS_ZLIB;
    return zlib ? CBlockPipeline::DefaultThreads() : CBlockPipeline::DefaultCheapCodecThreads();
}

// Hands one volume to the stages and turns their outcome into m_what and the flags Run looks at.
// The plan mostly points at this job's members and at the volume, so these must stay in place
// until the stages return.
Result CBackupJob::WriteBlocks(Volume& volume, IVoVolNorCreator* creator, uint32_t zone) {
    Result nRet = RC_OK;
    BackupBlockPlan plan;
    plan.sizeBytes = volume.geometry.sizeBytes;
    plan.blockSize = volume.geometry.blockSize;
    plan.unitSize = kUnitSize;
    plan.creator = creator;
    plan.zone = zone;
    plan.reference = volume.reference.Get();
    plan.referenceTable = volume.referenceTable;
    plan.knownHashes = m_knownHashes.Usable() ? &m_knownHashes : nullptr;
    plan.newHashes = &m_newHashes;
    plan.learnedHashes = m_learnFullHashes ? &m_learnedHashes : nullptr;
    // The volume must be an element of m_volumes, because its index is computed as the distance
    // from the first element.
    plan.volumeIndex = static_cast<uint32_t>(&volume - m_volumes.data());
    plan.compressionSetting = m_maker->CompressionSetting();
    plan.password = m_password.empty() ? nullptr : m_password.c_str();
    plan.passwordBytes = static_cast<uint32_t>(m_password.size() * sizeof(char16_t));
    plan.source = volume.source.get();
    if (Tracked()) {
        plan.changed = &volume.changed;
        plan.checked = &volume.checked;
    }
    // m_doneBytes runs on from volume to volume, to match the total over all volumes given to the
    // progress line. The counts go into the volume's own stats, which ReportDone adds up.
    CBackupStages stages(m_progress, &m_doneBytes, &volume.stats);
    nRet = stages.Run(plan, m_request.threads ? m_request.threads : DefaultWorkers());
    if (Failed(nRet)) {
        VO_TRACE_RET(nRet);
        m_what = stages.Problem();
        // What was read is no volume that ever existed: nothing of it stays.
        m_damaged = volume.source->Changed();
        if (m_damaged) m_what += "; the new version is not kept";
    }
    // Comes after the general failure so that its text replaces the stages' own. The byte shown is
    // block number times block size: block 10 with 64 KiB blocks starts at byte 655360.
    if (stages.MissedChange()) {
        const uint64_t at = stages.MissedBlock() * volume.geometry.blockSize;
        m_missed = true;
        m_what = "the change tracker missed changes: block " + std::to_string(stages.MissedBlock()) + " of volume " +
                 std::to_string(plan.volumeIndex) + " (from byte " + std::to_string(at) + ") differs from version " +
                 std::to_string(m_referenceVersion) + " but is not marked; a backup without " + TrackerOption() +
                 " is needed";
    }
    if (Failed(nRet) && m_what.empty())
        m_what = ResultCode(nRet) == RC_STOPPED ? "the backup was stopped" : "cannot write the new version";
    return nRet;
}

// Adds one volume to the maker and takes it through to Finish: identity, block layout, blocks,
// then the index. The layout is inherited when OpenReference left a reference and is described
// afresh otherwise.
Result CBackupJob::WriteVolume(uint32_t index) {
    Result nRet = RC_OK;
    Volume& volume = m_volumes[index];
    do {
        volume.stats.sizeBytes = volume.geometry.sizeBytes;
        uint32_t added = 0;
        VO_CHECK(nRet, m_maker->AddVolume(&added));
        IVOCommon* object = nullptr;
        VO_CHECK(nRet, m_maker->GetVolCreator(added, kVolKindNor, &object));
        ComPtr<IVoVolNorCreator> creator(static_cast<IVoVolNorCreator*>(object));
        uint32_t written = 0;
        VO_CHECK(nRet, creator->SetInfo(kItemVolumeInfo, volume.identity.data(), kVolumeIdentitySize, &written));
        // Stays 0 when the layout is inherited. That is the right zone, because OpenReference
        // refuses a reference with more than one.
        uint32_t zone = 0;
        if (volume.reference) {
            // The version compared with is read no more once the volume is
            // written: its data index becomes the new one's, not copied.
            auto* plain = dynamic_cast<CVoVolNorCreator*>(creator.Get());
            // Taking the index over is offered by CVoVolNorCreator itself and not through the
            // interface, so a creator of another class gets the ordinary inheritance.
            VO_CHECK(nRet, plain ? plain->InheritBlockZonesTakenAtFinish(volume.reference.Get())
                                 : creator->InheritBlockZones(volume.reference.Get()));
        } else {
            VoBlockZoneInfo info{};
            info.blockSize = volume.geometry.blockSize;
            info.unitSize = kUnitSize;
            // One bit for each unit of a block, rounded up to whole bytes: 64 KiB blocks have 16
            // units and get 2 bytes, a 4 KiB block has one unit and gets 1.
            info.headerSize = (volume.geometry.blockSize / kUnitSize + 7) / 8;
            info.sectorSize = kSectorSize;
            info.firstSector = 0;
            // The last sector is inclusive: 1 MiB has 2048 sectors, so this is 2047. OpenVolumes
            // has made sure that the size is a whole number of sectors and not 0.
            info.lastSector = volume.geometry.sizeBytes / kSectorSize - 1;
            VO_CHECK(nRet, creator->AddBlockZone(&info, &zone));
        }
        VO_CHECK(nRet, WriteBlocks(volume, creator.Get(), zone));
        // The pipeline's buffers are freed; their pages go back before the
        // data index is encoded beside itself.
        plat::ReturnFreeMemory();
        VO_CHECK(nRet, creator->Finish());
        volume.referenceTable = nullptr;  // taken over by the new version's index
    } while (false);
    if (Failed(nRet) && m_what.empty())
        m_what = "cannot write volume " + std::to_string(index) + " (" + volume.source->Path() + ")";
    return nRet;
}

// Completes the version and then reads it back through a new view. A failure before m_finished is
// set lets Run remove the files; after that the files stay and the failure is reported as damage.
Result CBackupJob::FinishVersion() {
    Result nRet = RC_OK;
    do {
        // A stop asked for now still leaves nothing behind; after Finish the
        // version is complete and stays.
        VO_CHECK(nRet, CInterruptFlag::Check(__LINE__));
        nRet = m_maker->Finish();
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            if (m_what.empty()) m_what = "cannot finish the new version";
            break;
        }
        m_finished = true;  // complete: whatever reading it back gives, it stays
        // The maker, the references and the old view's data are released before the set is opened
        // again from its last new file.
        m_maker.Reset();
        for (Volume& v : m_volumes) v.reference.Reset();
        m_view.CloseData();
        CImageSetView made;
        const std::u16string last = m_created.empty() ? std::u16string() : m_created.back();
        VO_CHECK(nRet, made.Open(Utf8(last)));
        // Numbers start at 0, so after version 3 was written the set must show 4 versions.
        if (made.Versions().size() != m_version + 1u) VO_FAIL(nRet, RC_BAD_DATA);
        m_dataSize = made.VersionDataSize(m_version);
        // The hashes are stored under the version's record as it was read back, so this has to
        // wait for the reopening.
        KeepBlockHashes(made.Versions()[m_version]);
    } while (false);
    if (Failed(nRet) && m_what.empty()) m_what = "the new version cannot be read back";
    return nRet;
}

// Ties a hash file to one set and one version record, so hashes of another set, or of a version
// whose record has changed, do not match the key.
BlockHashKey CBackupJob::HashKey(const VoVersionRecord& version) const {
    BlockHashKey key{};
    std::memcpy(key.setId, m_setRecord.data(), sizeof key.setId);
    key.version = version;
    return key;
}

// A hash file that cannot be kept never fails the backup. The known hashes are closed first,
// because in an incremental the new file takes the path they were opened from. A full also copies
// its hashes to the second path, where later differentials look for them.
void CBackupJob::KeepBlockHashes(const VoVersionRecord& version) {
    m_knownHashes.Close();
    // The version stands either way: without the file the next incremental
    // compares by decoding, once.
    const std::string path = BlockHashPath(Utf8(m_folder), Utf8(m_name));
    if (m_newHashes.Broken() || !m_newHashes.Commit(HashKey(version), static_cast<uint32_t>(m_volumes.size()))) {
        m_report.Warning("cannot keep the block hashes in " + path +
                         "; the next incremental compares the blocks by decoding them");
    } else if (m_request.kind == BackupKind::Full &&
               !CopyBlockHashes(path, FullBlockHashPath(Utf8(m_folder), Utf8(m_name)))) {
        m_report.Warning("cannot keep the block hashes of the full version in " +
                         FullBlockHashPath(Utf8(m_folder), Utf8(m_name)) +
                         "; the next differential compares the blocks by decoding them");
    }
    // Only a speed-up: a file that cannot be kept leaves the next differential decoding, as this one did.
    if (m_learnFullHashes &&
        (m_learnedHashes.Broken() || !m_learnedHashes.Commit(m_referenceKey, static_cast<uint32_t>(m_volumes.size()))))
        m_learnedHashes.Abandon();
}

// Takes back an unfinished version. What may still hold its files is let go first: the hash files,
// the maker, the references and the view's data. Image files are then removed newest first. The
// result counts the files removed, and kept, which the caller starts at 0, those that could not
// be.
size_t CBackupJob::RemoveCreatedFiles(size_t* kept) {
    m_newHashes.Abandon();
    m_learnedHashes.Abandon();
    // The maker finishes what it holds when released; then its files go.
    m_maker.Reset();
    for (Volume& v : m_volumes) v.reference.Reset();
    m_view.CloseData();
    size_t removed = 0;
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
        // A name the image service gave us may have been taken by another
        // creator first; that file is theirs and stays.
        if (!plat::WasCreatedHere(it->c_str())) continue;
        std::error_code ec;
        // A file the maker named but never made is not one left behind.
        if (std::filesystem::remove(Utf8(*it), ec)) ++removed;
        if (ec) {
            m_report.Warning("cannot remove " + Utf8(*it) + ": " + ec.message());
            ++*kept;
        }
    }
    if (!m_created.empty()) {
        // Syncs the removals before LeaveFolderAsFound deletes the record that names these files;
        // in the other order a power loss could bring files back that no record names.
        const int fd = open(Utf8(m_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    return removed;
}

// Adds up the counts of all volumes and reports them twice, as one line of text and as a
// structured result with the figures for each volume. Marked blocks are null rather than 0 without
// a tracker, so that nothing marked and not tracked can be told apart.
int CBackupJob::ReportDone() {
    BackupVolumeStats all;
    nlohmann::json volumes = nlohmann::json::array();
    for (size_t i = 0; i < m_volumes.size(); ++i) {
        const BackupVolumeStats& s = m_volumes[i].stats;
        all.sizeBytes += s.sizeBytes;
        all.blocks += s.blocks;
        all.storedBlocks += s.storedBlocks;
        all.storedBytes += s.storedBytes;
        all.unchangedBlocks += s.unchangedBlocks;
        all.zeroBlocks += s.zeroBlocks;
        all.decodedBlocks += s.decodedBlocks;
        all.bytesRead += s.bytesRead;
        all.markedBlocks += s.markedBlocks;
        all.comparedBlocks += s.comparedBlocks;
        all.checkedBlocks += s.checkedBlocks;
        volumes.push_back({{"index", i},
                           {"source", m_request.volumes[i]},
                           {"size", s.sizeBytes},
                           {"blocks", s.blocks},
                           {"stored_blocks", s.storedBlocks},
                           {"stored_bytes", s.storedBytes},
                           {"unchanged_blocks", s.unchangedBlocks},
                           {"zero_blocks", s.zeroBlocks},
                           {"decoded_blocks", s.decodedBlocks},
                           {"bytes_read", s.bytesRead},
                           {"marked_blocks", Tracked() ? nlohmann::json(s.markedBlocks) : nlohmann::json()},
                           {"checked_blocks", s.checkedBlocks},
                           {"compared_blocks", s.comparedBlocks}});
    }
    nlohmann::json files = nlohmann::json::array();
    for (const std::u16string& f : m_created) files.push_back(Utf8(f));
    std::string reading =
        CSizeText::Format(all.bytesRead) + " read, " + std::to_string(all.comparedBlocks) + " blocks compared";
    if (Tracked())
        reading += ", " + std::to_string(all.markedBlocks) + " marked by " + TrackerOption() + " and " +
                   std::to_string(all.checkedBlocks) + " outside the marks checked";
    // snprintf cuts the text at 767 characters, which long names could reach; the structured
    // result below is not cut.
    char line[768];
    std::snprintf(line, sizeof line,
                  "version %u (%s) of %s: %zu file(s), data %s; %llu of %llu blocks stored (%s of %s), %llu "
                  "unchanged; %s; %s",
                  m_version, BackupKindName(m_request.kind), Utf8(m_name).c_str(), m_created.size(),
                  CSizeText::Format(m_dataSize).c_str(), static_cast<unsigned long long>(all.storedBlocks),
                  static_cast<unsigned long long>(all.blocks), CSizeText::Format(all.storedBytes).c_str(),
                  CSizeText::Format(all.sizeBytes).c_str(), static_cast<unsigned long long>(all.unchangedBlocks),
                  reading.c_str(), m_password.empty() ? "not password-protected" : "password-protected");
    m_report.Line(line);
    m_report.Result(
        {{"set", Utf8(m_name)},
         {"folder", Utf8(m_folder)},
         {"version", m_version},
         {"kind", BackupKindName(m_request.kind)},
         {"base_version", m_request.kind == BackupKind::Full ? nlohmann::json() : nlohmann::json(m_referenceVersion)},
         {"compression", m_compressionName},
         {"encrypted", !m_password.empty()},
         {"protected", !m_password.empty()},
         {"block_size", m_blockSize},
         {"files", files},
         {"data_size", m_dataSize},
         {"stored_blocks", all.storedBlocks},
         {"stored_bytes", all.storedBytes},
         {"unchanged_blocks", all.unchangedBlocks},
         {"decoded_blocks", all.decodedBlocks},
         {"bytes_read", all.bytesRead},
         {"marked_blocks", Tracked() ? nlohmann::json(all.markedBlocks) : nlohmann::json()},
         {"checked_blocks", all.checkedBlocks},
         {"compared_blocks", all.comparedBlocks},
         {"blocks", all.blocks},
         {"volumes", volumes}});
    return kExitSuccess;
}

// Takes the steps in order, each using what earlier ones stored, and leaves at the first failure.
// What follows depends on how far it came: a finished version is kept whatever happened
// afterwards, while an unfinished one is removed together with its record, its lock files and a
// folder made for it.
int CBackupJob::Run(const BackupRequest& request) {
    // Stored before the first check, because TrackerOption and the later steps read the request
    // from this member.
    m_request = request;
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, CheckRequest(request));
        VO_CHECK(nRet, GuardVolumes());
        VO_CHECK(nRet, FindSet());
        VO_CHECK(nRet, ChooseOptions());
        VO_CHECK(nRet, GetPassword());
        VO_CHECK(nRet, OpenVolumes());
        // Tested by hand and not with VO_CHECK, so that a password mismatch can replace the
        // general text about an unreadable version.
        nRet = OpenReference();
        if (Failed(nRet)) {
            VO_TRACE_RET(nRet);
            if (ResultCode(nRet) == RC_PASSWORD_MISMATCH) m_what = "the password is not the set's";
            break;
        }
        VO_CHECK(nRet, MakeIdentities());
        VO_CHECK(nRet, FindChanges());
        // The last step before image files can appear. It has to come before StartMaker, because
        // MakerEvent notes each file in the record and NoteFile fails without an open one.
        VO_CHECK(nRet, BeginIntent());
        VO_CHECK(nRet, StartMaker());
        m_progress.Begin("backup", m_totalBytes, "bytes");
        // Volumes are written one after another in the order of the request, which is also the
        // order by which a later version pairs them. The loop ends at the first failure, and the
        // test after it leaves the steps.
        for (uint32_t i = 0; i < m_volumes.size() && Succeeded(nRet); ++i) nRet = WriteVolume(i);
        if (Failed(nRet)) break;
        VO_CHECK(nRet, CheckVolumesUnchanged());
        VO_CHECK(nRet, FinishVersion());
        VO_CHECK(nRet, EndIntent());
    } while (false);
    // Reached on every path, including those that stopped before the progress line was begun.
    m_progress.End();
    if (Succeeded(nRet)) return ReportDone();
    if (m_entryStatus != CSetEntry::kProceed) return m_entryStatus;  // reported by the entry
    if (m_finished) {
        // The version stays, so its record must go; a record that stays makes it unfinished.
        if (m_intentStuck) return m_report.Fail(nRet, m_what);
        if (const Result ended = EndIntent(); Failed(ended)) return m_report.Fail(ended, m_what);
        // The version is complete on disk: it is kept, and what could not be
        // read back is damage for verify to look at.
        return m_report.Damaged(nRet, "version " + std::to_string(m_version) + " of " + Utf8(m_name) +
                                          " was written completely, but reading it back failed; it stays in the "
                                          "set: run imgmerge verify " +
                                          m_request.set);
    }
    // The files go before the record that names them, and the number kept decides whether that
    // record may be removed at all.
    size_t kept = 0;
    const size_t removed = RemoveCreatedFiles(&kept);
    LeaveFolderAsFound(kept);
    // Asked in this order, so misuse comes before damage, and damage before missed changes, when
    // more than one flag is set.
    if (m_misuse) return m_report.Misuse(m_what);
    if (m_damaged) return m_report.Damage(nRet, m_what);
    if (m_missed)
        return m_report.Refuse("missed-changes", kExitDamage,
                               m_what + (kept ? "; " + std::to_string(kept) +
                                                    " of the new version's file(s) could "
                                                    "not be removed (named above)"
                                              : "; the set is as it was"));
    std::string what = m_what.empty() ? "backup failed" : m_what;
    // The step that noticed the stop may have left a text of its own, so a stop is worded the same
    // way here wherever it came.
    if (ResultCode(nRet) == RC_STOPPED) what = "the backup was stopped";
    if (removed) what += "; the unfinished version's " + std::to_string(removed) + " file(s) were removed";
    if (kept)
        what += "; " + std::to_string(kept) +
                " of its file(s) could not be removed (named above): run imgmerge "
                "recover " +
                Utf8(m_folder) + " once the cause is gone";
    return m_report.Fail(nRet, what);
}

}  // namespace imgmerge::host
