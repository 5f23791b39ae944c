#include "ImgMerge/PnImgMerge/rebase/VoMergeSubVersion.h"

#include <cstring>
#include <new>
#include <numeric>
#include <string>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/rebase/MergeGlobalParams.h"
#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "ImgMerge/PnImgMerge/rebase/CalcDataIndexRange.h"
#include "ImgMerge/PnImgMerge/rebase/MergeDataIndex.h"
#include "ImgMerge/PnImgMerge/rebase/RebaseStreamMap.h"
#include "ImgMerge/PnImgMerge/rebase/VoMergeSubImg.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

// The uint64_t start value makes the sum 64-bit; a plain 0 would add up in an int. Lengths of 4096
// and 1024 give 5120, the stream position right after them.
uint64_t TotalOf(const std::vector<uint64_t>& lengths) {
    return std::accumulate(lengths.begin(), lengths.end(), uint64_t{0});
}

uint32_t PasswordBytes(const char16_t* password) {
    return static_cast<uint32_t>(plat::U16Length(password) * sizeof(char16_t));
}

std::u16string RecoveryFolder(const MergeGlobalParams& params) {
    return std::u16string(params.imageFolder) + u"/" + CImgMergeTempDir::kFolderName;
}

}  // namespace

Result CVoMergeSubVersion::Init(MergeGlobalParams* params, const ImgRecordList& group, const RebaseRunContext& run) {
    Result nRet = RC_OK;
    do {
        Uninit();
        if (!params || !params->journal || group.empty() || !run.streamMap || !run.mergedAway || !run.namer.function ||
            !run.superseded)
            VO_FAIL(nRet, RC_INVALID_ARG);
        if (!params->fileIndexManager || !params->fileListManager) VO_FAIL(nRet, RC_NOT_READY);
        m_params = params;
        m_group = group;
        m_run = run;
        VO_CHECK(nRet, InitOldImgInfo());
        m_initialised = true;
    } while (false);
    if (Failed(nRet)) Uninit();
    return nRet;
}

// Runs from the destructor and from Init, also after a partial Init, so it has to cope with
// members that were not set. The reader goes before the file, because InitEx was handed the file
// as a bare pointer.
void CVoMergeSubVersion::Uninit() {
    if (m_main) VO_TRACE_TEMP(m_main->UninitEx());
    m_main.Reset();
    m_mainFile.Reset();
    if (m_user && m_user->IsOpen()) VO_TRACE_TEMP(m_user->Close());
    m_user.Reset();
    m_dataIndex.reset();
    m_files.clear();
    m_group.clear();
    m_names.clear();
    m_params = nullptr;
    m_run = RebaseRunContext{};
    m_ownBegin = m_ownEnd = m_cut = m_newBase = 0;
    m_newFirstFile = 0;
    m_lastCopy = VoVersionRecord{};
    m_copied = 0;
    m_initialised = false;
}

Result CVoMergeSubVersion::InitOldImgInfo() {
    Result nRet = RC_OK;
    do {
        m_user.Reset(new (std::nothrow) CVoImgUserEx());
        if (!m_user) VO_FAIL(nRet, RC_NO_OBJECT);
        for (const ImageRecord* record : m_group) {
            char16_t temporary[kPathUnits] = {};
            VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(record, temporary, kPathUnits));
            VO_CHECK(nRet, m_user->AddImageFile(temporary));
        }
        if (Failed(nRet)) break;
        VO_CHECK(nRet, m_user->Open(m_params->password, PasswordBytes(m_params->password)));
        // A version's own indexes are mostly small: held in memory, they need
        // no temporary file, and so no journalled creation and its syncs.
        CDataIndexManager* manager = nullptr;
        VO_CHECK(nRet,
                 CDataIndexManager::GetImgUserDataIndexManager(RecoveryFolder(*m_params).c_str(), *m_params->journal,
                                                               m_params->hostLink, m_user.Get(), &manager,
                                                               CDataIndexManager::FileWhen::Needed));
        m_dataIndex.reset(manager);
        VO_CHECK(nRet, InitOldFiles());
        // Everything the rewrite needs of the version is read: its files may move now.
        VO_CHECK(nRet, m_user->Close());
        m_user.Reset();
        VO_CHECK(nRet, InitOldImgInfoFromMainImg());
    } while (false);
    return nRet;
}

Result CVoMergeSubVersion::InitOldFiles() {
    Result nRet = RC_OK;
    do {
        // The user read every file's data zone when the file was added: each
        // file of the group under its own number, none besides.
        if (m_user->FileCount() != m_group.size()) VO_FAIL(nRet, RC_BAD_DATA);
        // A file at position 5000 with 300 bytes must be followed by one starting at 5300; a gap
        // or an overlap is bad data. Later steps rely on this when they treat the version as the
        // single range from m_ownBegin to m_ownEnd.
        for (const ImageRecord* record : m_group) {
            VoDataZone zone{};
            VO_CHECK(nRet, m_user->GetFileDataZone(record->fileNumber, &zone));
            // The files of a version hold one run of its stream, in file order.
            if (!m_files.empty()) {
                const VoDataZone& before = m_files.back().zone;
                if (zone.firstPosition != before.firstPosition + before.dataLength) VO_FAIL(nRet, RC_BAD_DATA);
            }
            m_files.push_back(OldFile{record, zone});
        }
        if (Failed(nRet)) break;
        // Init refused an empty group, so front and back exist. m_ownEnd is the position just past
        // the last byte.
        m_ownBegin = m_files.front().zone.firstPosition;
        m_ownEnd = m_files.back().zone.firstPosition + m_files.back().zone.dataLength;
    } while (false);
    return nRet;
}

Result CVoMergeSubVersion::InitOldImgInfoFromMainImg() {
    Result nRet = RC_OK;
    do {
        char16_t temporary[kPathUnits] = {};
        VO_CHECK(nRet, CMergerPublicFunc::GetImgRenamedFileName(m_group.back(), temporary, kPathUnits));
        m_mainFile.Reset(new (std::nothrow) CVoFileEx(m_params->hostLink));
        m_main.Reset(new (std::nothrow) CVoImgReaderEx());
        if (!m_mainFile || !m_main) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, m_mainFile->Open(temporary, VO_OPEN_READ));
        VO_CHECK(nRet, m_main->InitEx(m_mainFile.Get(), m_params->password, true));
        DataIndexRange range{};
        nRet = CCalcDataIndexRange::GetLastIndexRange(m_main.Get(), &range);
        if (ResultCode(nRet) == RC_OUT_OF_RANGE) {
            // No zone holds a block: only the data entry is written anew.
            VoDataEntry entry{};
            uint32_t length = 0;
            nRet = VO_TRACED(m_main->GetItem(kItemDataEntry, &entry, sizeof entry, &length, 0));
            range.start = entry.position;
        }
        VO_CHECK(nRet, nRet);
        m_cut = range.start;
        uint32_t length = 0;
        m_main->GetItem(kItemVersionRecords, nullptr, 0, &length, 0);
        if (length < sizeof(VoVersionRecord) || length % sizeof(VoVersionRecord) != 0) VO_FAIL(nRet, RC_BAD_DATA);
        std::vector<uint8_t> records(length);
        VO_CHECK(nRet, m_main->GetItem(kItemVersionRecords, records.data(), length, &length, 0));
        std::memcpy(&m_lastCopy, records.data() + length - sizeof m_lastCopy, sizeof m_lastCopy);
    } while (false);
    return nRet;
}

// Finds the file whose range holds m_cut. Subtracting the start first avoids a sum that could
// overflow. With a file at 1000 holding 500 bytes, a cut of 1499 is inside and 1500 is not; a file
// without data matches no cut.
Result CVoMergeSubVersion::CheckLastDataIndexRange(size_t* endImage) {
    Result nRet = RC_OK;
    do {
        size_t found = m_files.size();
        for (size_t i = 0; i < m_files.size(); ++i) {
            const VoDataZone& zone = m_files[i].zone;
            if (m_cut >= zone.firstPosition && m_cut - zone.firstPosition < zone.dataLength) {
                found = i;
                break;
            }
        }
        // The old indexes begin in none of the version's files.
        if (found == m_files.size()) VO_FAIL(nRet, RC_OUT_OF_RANGE);
        *endImage = found;
    } while (false);
    return nRet;
}

// The order matters: the end image must be known before files are rewritten, and MergeFinish takes
// the file number and lengths from the parameters as they stand after rewriting.
Result CVoMergeSubVersion::Merge() {
    Result nRet = RC_OK;
    do {
        if (!m_initialised) VO_FAIL(nRet, RC_NOT_READY);
        size_t endImage = 0;
        VO_CHECK(nRet, CheckLastDataIndexRange(&endImage));
        VO_CHECK(nRet, MergeSubImg(endImage));
        VO_CHECK(nRet, MergeFinish());
    } while (false);
    return nRet;
}

Result CVoMergeSubVersion::MergeSubImg(size_t endImage) {
    Result nRet = RC_OK;
    do {
        const uint64_t newBase = TotalOf(m_params->fileDataLengths);
        m_newBase = newBase;
        m_newFirstFile = m_params->lastFileNumber + 1;
        CMergeDataIndex dataIndex(*m_params->journal, m_params->hostLink);
        VO_CHECK(nRet, dataIndex.Init(m_params->imageFolder, m_run.streamMap, m_dataIndex.get(), m_ownBegin, m_ownEnd,
                                      newBase));
        const CVoItemSet* tail = nullptr;
        const CVoItemSet* volumes = nullptr;
        VO_CHECK(nRet, m_main->GetDataExt(&tail, 0));
        VO_CHECK(nRet, m_main->GetVolList(&volumes));
        RebaseVersionContext context;
        context.dataIndex = &dataIndex;
        context.streamMap = m_run.streamMap;
        context.mergedAway = m_run.mergedAway;
        context.namer = m_run.namer;
        context.versionNumber = m_params->versionNumber + 1;
        context.versionFirstFile = m_params->lastFileNumber + 1;
        context.ownBegin = m_ownBegin;
        context.newBase = newBase;
        context.cutPosition = m_cut;
        context.lastTail = tail;
        context.volumes = volumes;
        for (size_t i = 0; i <= endImage; ++i) {
            CVoMergeSubImg file;
            const Result initRet =
                VO_TRACED(file.Init(m_params, LaterImgInit{m_files[i].record, i == endImage, &context}));
            m_names.insert(m_names.end(), file.WrittenNames().begin(), file.WrittenNames().end());
            VO_CHECK(nRet, initRet);
            const size_t before = file.WrittenNames().size();
            VO_CHECK(nRet, file.Merge());
            // Files the writer went on into.
            m_names.insert(m_names.end(), file.WrittenNames().begin() + before, file.WrittenNames().end());
            m_copied += file.CopiedBlocks();
        }
        if (Failed(nRet)) break;
        // What follows the end image is the old indexes and entry, now written anew.
        for (size_t i = endImage + 1; i < m_files.size(); ++i)
            m_run.superseded->push_back(const_cast<ImageRecord*>(m_files[i].record));
    } while (false);
    return nRet;
}

Result CVoMergeSubVersion::MergeFinish() {
    Result nRet = RC_OK;
    do {
        // The next later version resolves this one's copies at their new places.
        VO_CHECK(nRet, m_run.streamMap->AddRelocated(m_ownBegin, m_ownEnd, m_newBase));
        // Keeps the version's other fields and replaces the three that depend on its place in the
        // merged set. The streamEnd set here equals the newBase of the next version.
        VoVersionRecord own = m_lastCopy;
        own.firstFileNumber = m_newFirstFile;
        own.lastFileNumber = m_params->lastFileNumber;
        own.streamEnd = TotalOf(m_params->fileDataLengths);
        VersionRecord record;
        static_assert(sizeof record == sizeof own);
        // The record is carried over byte for byte, so the two types must agree in layout, of
        // which the assertion checks only the size.
        std::memcpy(&record, &own, sizeof record);
        m_params->versionRecords.push_back(record);
        ++m_params->versionNumber;
        VO_CHECK(nRet, m_params->fileIndexManager->Add(m_group.back()->fileNumber, m_params->lastFileNumber));
        VO_CHECK(nRet, m_params->fileListManager->AddFileList(m_params->lastFileNumber, m_names));
    } while (false);
    return nRet;
}

}  // namespace imgmerge
