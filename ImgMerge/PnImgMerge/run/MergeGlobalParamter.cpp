/*
 * Fills the parameter record that the rebasing of later versions works from, taking part of it
 * from the merge run and part from the newly created image, which it opens and queries.
 * InitGlobalParamter runs the steps in a fixed order and stops at the first failure. The steps
 * share m_run, m_params and m_user, and several of them read fields of the record that an earlier
 * step has set. The finished record holds pointers obtained from the run (journal, host link,
 * image records), so the run has to outlive it.
 */
#include "ImgMerge/PnImgMerge/run/MergeGlobalParamter.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "ImgMerge/PnImgMerge/journal/ImgMergeTempDir.h"
#include "ImgMerge/PnImgMerge/image/MergerPublicFunc.h"
#include "ImgMerge/PnImgMerge/run/MergeRun.h"
#include "ImgMerge/PnImgMerge/image/VoImgUserEx.h"
#include "frame/Trace.h"
#include "platform/Platform.h"

namespace imgmerge {

namespace {

// Reads a list of tail records: the count first (null buffer), which must
// equal `expected`, then the records.
template <class T, class Query>
Result ReadCountedRecords(Query query, uint32_t expected, std::vector<T>* out) {
    Result nRet = RC_OK;
    do {
        uint32_t count = 0;
        VO_CHECK(nRet, query(nullptr, &count));
        // Checked before anything is allocated, so a count that contradicts the image's own
        // numbering never sizes the vector.
        if (count != expected) VO_FAIL(nRet, RC_BAD_DATA);
        try {
            out->assign(count, T{});
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        VO_CHECK(nRet, query(out->data(), &count));
        // The second query takes count as input and may write it back; a different number would
        // mean that the vector, sized from the first answer, does not match what was delivered.
        if (count != expected) VO_FAIL(nRet, RC_BAD_DATA);
    } while (false);
    return nRet;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// CVoImgUserEx, and ComPtr needs the complete type to release it.
CMergeGlobalParamter::CMergeGlobalParamter() = default;
CMergeGlobalParamter::~CMergeGlobalParamter() = default;

Result CMergeGlobalParamter::Build(const CMergeRun* run, MergeGlobalParams* params) {
    CMergeGlobalParamter builder;
    return builder.InitGlobalParamter(run, params);
}

Result CMergeGlobalParamter::InitGlobalParamter(const CMergeRun* run, MergeGlobalParams* params) {
    Result nRet = RC_OK;
    do {
        if (!run || !params) VO_FAIL(nRet, RC_INVALID_ARG);
        m_run = run;
        m_params = params;
        VO_CHECK(nRet, OpenMergedImage());
        uint32_t first = 0;
        // Must come before InitImgNameNo and InitFileDataLen, which both derive their expected
        // record count from lastFileNumber.
        VO_CHECK(nRet, m_user->GetImgFileNo(&first, &m_params->lastFileNumber));
        VO_CHECK(nRet, InitImgNameNo());
        VO_CHECK(nRet, InitMediaInfo());
        VO_CHECK(nRet, InitFileDataLen());
        // InitImgCopy expects versionNumber + 1 records, so the number is read first.
        VO_CHECK(nRet, m_user->GetVersionNo(&m_params->versionNumber));
        VO_CHECK(nRet, InitImgCopy());
        // Has to precede the data index step, which uses the copied folder, journal and host link,
        // and InitLastFullBackupFile, which tests resultType.
        VO_CHECK(nRet, CopyMergeSettings());
        VO_CHECK(nRet, InitMergeDataIndexManager());
        VO_CHECK(nRet, InitFileIndexManager());
        VO_CHECK(nRet, InitFileListManager());
        VO_CHECK(nRet, InitLastFullBackupFile());
        VO_CHECK(nRet, InitSelectedRecords());
    } while (false);
    // Reached on success and on failure alike. The result of Close is only traced, so it cannot
    // replace the outcome held in nRet.
    if (m_user) {
        VO_TRACE_TEMP(m_user->Close());
        m_user.Reset();
    }
    return nRet;
}

Result CMergeGlobalParamter::OpenMergedImage() {
    Result nRet = RC_OK;
    do {
        const std::vector<VoFileRequest>& created = m_run->createdFiles;
        if (created.empty()) VO_FAIL(nRet, RC_INVALID_ARG);
        m_user.Reset(new (std::nothrow) CVoImgUserEx());
        if (!m_user) VO_FAIL(nRet, RC_NOT_READY);
        for (const VoFileRequest& request : created) {
            char16_t path[kPathUnits];
            // The request block is packed, so its path may not be aligned for char16_t; the bytes
            // are copied to a local array instead of being read through a pointer to the field.
            std::memcpy(path, reinterpret_cast<const uint8_t*>(&request) + offsetof(VoFileRequest, path), sizeof path);
            VO_CHECK(nRet, m_user->AddImageFile(path));
        }
        // A failing AddImageFile only leaves the for loop; without this test Open would run on an
        // incomplete file list and overwrite the error.
        if (Failed(nRet)) break;
        const char16_t* password = m_run->request.password;
        // Open takes the password length in bytes, not units: 8 characters are passed as 16.
        VO_CHECK(nRet, m_user->Open(password, static_cast<uint32_t>(plat::U16Length(password) * sizeof(char16_t))));
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::InitImgNameNo() {
    CVoImgUserEx* user = m_user.Get();
    // File numbers count from 0, so a last file number of 3 requires exactly 4 name records; any
    // other count ends in RC_BAD_DATA.
    return VO_TRACED(ReadCountedRecords<VoFilePositionRecord>(
        [user](void* buffer, uint32_t* count) { return user->GetImgNameInfo(buffer, count); },
        m_params->lastFileNumber + 1, &m_params->imgNameRecords));
}

Result CMergeGlobalParamter::InitMediaInfo() {
    Result nRet = RC_OK;
    do {
        // As many as the new image has: one per media its files lie on.
        uint32_t count = 0;
        VO_CHECK(nRet, m_user->GetMediaInfo(nullptr, &count));
        // No media records is a valid answer: the step succeeds and mediaRecords is left as it
        // was.
        if (count == 0) break;
        CVoImgUserEx* user = m_user.Get();
        VO_CHECK(nRet, ReadCountedRecords<VoMediaRecord>([user](void* buffer,
                                                                uint32_t* n) { return user->GetMediaInfo(buffer, n); },
                                                         count, &m_params->mediaRecords));
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::InitFileDataLen() {
    CVoImgUserEx* user = m_user.Get();
    return VO_TRACED(
        ReadCountedRecords<uint64_t>([user](uint64_t* buffer,
                                            uint32_t* count) { return user->GetFileDataLen(buffer, count); },
                                     m_params->lastFileNumber + 1, &m_params->fileDataLengths));
}

Result CMergeGlobalParamter::InitImgCopy() {
    CVoImgUserEx* user = m_user.Get();
    return VO_TRACED(
        ReadCountedRecords<VersionRecord>([user](void* buffer,
                                                 uint32_t* count) { return user->GetImgCopyInfo(buffer, count); },
                                          m_params->versionNumber + 1, &m_params->versionRecords));
}

Result CMergeGlobalParamter::CopyMergeSettings() {
    // Only the addresses are stored; the journal belongs to the run and goes away with it.
    m_params->journal = &m_run->Journal();
    m_params->hostLink = &m_run->Host();
    m_params->resultType = m_run->request.backupKind;
    // Each text fits its field: the merger refused longer ones at Init.
    std::memcpy(m_params->password, m_run->request.password, sizeof m_params->password);
    // Each copy takes as many bytes as the destination field has, so the source field must be at
    // least that large; changing the size of one means changing the other.
    std::memcpy(m_params->imageFolder, m_run->request.saveFolder, sizeof m_params->imageFolder);
    std::memcpy(m_params->imageSetName, m_run->request.imagePath, sizeof m_params->imageSetName);
    std::memcpy(m_params->mergedBackupInfo, m_run->mergedBackupInfo, sizeof m_params->mergedBackupInfo);
    return RC_OK;
}

Result CMergeGlobalParamter::InitMergeDataIndexManager() {
    Result nRet = RC_OK;
    do {
        std::u16string folder;
        try {
            folder = std::u16string(m_params->imageFolder) + u"/" + CImgMergeTempDir::kFolderName;
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        CDataIndexManager* manager = nullptr;
        VO_CHECK(nRet, CDataIndexManager::GetImgUserDataIndexManager(folder.c_str(), *m_params->journal,
                                                                     m_params->hostLink, m_user.Get(), &manager,
                                                                     CDataIndexManager::FileWhen::Needed));
        // The raw pointer is handed over only after the call has succeeded; from here on the
        // parameter record owns the manager.
        m_params->mergeDataIndexManager.reset(manager);
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::GetPrevVerGroups(ImgGroupList* groups) {
    Result nRet = RC_OK;
    do {
        VO_CHECK(nRet, CMergerPublicFunc::GroupImgByVersion(groups, m_run->set.allImages));
        // Relies on the groups being non-empty and in ascending version order, since counting
        // stops at the first group that is not below beginVersion. With versions 0, 1, 2, 3 and
        // beginVersion 2, before ends at 2 and the resize keeps versions 0 and 1. A beginVersion
        // of 0 leaves no groups, and the callers then add nothing.
        size_t before = 0;
        while (before < groups->size() && (*groups)[before].front()->version < m_run->request.beginVersion) ++before;
        groups->resize(before);
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::InitFileIndexManager() {
    Result nRet = RC_OK;
    do {
        // Filled as a local object and moved into the record at the end, so a failure half way
        // never leaves a partly filled manager there.
        std::unique_ptr<CFileIndexManager> manager(new (std::nothrow) CFileIndexManager());
        if (!manager) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, AddPrevVerToFileIndexManager(manager.get()));
        VO_CHECK(nRet, AddMergedVerToFileIndexManager(manager.get()));
        m_params->fileIndexManager = std::move(manager);
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::AddPrevVerToFileIndexManager(CFileIndexManager* manager) {
    Result nRet = RC_OK;
    do {
        ImgGroupList groups;
        VO_CHECK(nRet, GetPrevVerGroups(&groups));
        // Earlier versions keep their numbers.
        for (const ImgRecordList& group : groups) {
            // Only a version's last file number becomes a key. If version 0 has files 0 and 1 and
            // version 1 has file 2, the pairs are 1 to 1 and 2 to 2.
            const uint32_t last = group.back()->fileNumber;
            VO_CHECK(nRet, manager->Add(last, last));
        }
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::AddMergedVerToFileIndexManager(CFileIndexManager* manager) {
    Result nRet = RC_OK;
    do {
        uint32_t first = 0, last = 0;
        VO_CHECK(nRet, m_user->GetImgFileNo(&first, &last));
        ImgGroupList groups;
        // Several old numbers may lead to one new one: if the selected versions ended at files 4
        // and 5 and the new image's last file is 3, both 4 and 5 map to 3.
        VO_CHECK(nRet, CMergerPublicFunc::GroupImgByVersion(&groups, m_run->set.selectedImages));
        // Every merged version is reached through the new image's last file.
        for (const ImgRecordList& group : groups) VO_CHECK(nRet, manager->Add(group.back()->fileNumber, last));
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::InitFileListManager() {
    Result nRet = RC_OK;
    do {
        std::unique_ptr<CFileListManager> manager(new (std::nothrow) CFileListManager());
        if (!manager) VO_FAIL(nRet, RC_NO_OBJECT);
        VO_CHECK(nRet, AddPrevVerToFileListManager(manager.get()));
        // The new files form one more list, keyed by the last block's file number. AddFileList
        // refuses a key that is present, so a number already used by an earlier version fails the
        // whole step.
        VO_CHECK(nRet, manager->AddToFileListManager(m_run->createdFiles));
        m_params->fileListManager = std::move(manager);
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::AddPrevVerToFileListManager(CFileListManager* manager) {
    Result nRet = RC_OK;
    do {
        ImgGroupList groups;
        VO_CHECK(nRet, GetPrevVerGroups(&groups));
        for (const ImgRecordList& group : groups) VO_CHECK(nRet, manager->AddToFileListManager(group));
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::InitLastFullBackupFile() {
    Result nRet = RC_OK;
    do {
        // Cleared first, so that an incremental or differential result ends with an empty list and
        // RC_OK.
        m_params->lastFullBackupRecords.clear();
        if (m_params->resultType != BACKUP_FULL) break;
        ImgGroupList groups;
        VO_CHECK(nRet, CMergerPublicFunc::GroupImgByVersion(&groups, m_run->set.selectedImages));
        bool found = false;
        // Searched from the newest group backwards, so the last full backup in the range wins: for
        // full, incremental, full, incremental it is the third group.
        for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
            uint32_t type = 0;
            VO_CHECK(nRet, CMergerPublicFunc::GetBackupType(*group, &type));
            if (type != BACKUP_FULL) continue;
            try {
                m_params->lastFullBackupRecords = *group;
            } catch (const std::exception&) {
                // Sets the error without leaving the loop by itself; the break below does that,
                // and the test after the loop then returns this code.
                nRet = VO_ERR(RC_NO_MEMORY);
            }
            found = true;
            break;
        }
        if (Failed(nRet)) break;
        // A full result needs at least one full backup among the selected versions; a range
        // without one ends in RC_OUT_OF_RANGE.
        if (!found) VO_FAIL(nRet, RC_OUT_OF_RANGE);
    } while (false);
    return nRet;
}

Result CMergeGlobalParamter::InitSelectedRecords() {
    Result nRet = RC_OK;
    do {
        try {
            // Copies the list of pointers, not the image records, which stay in the run's analysed
            // set.
            m_params->selectedRecords = m_run->set.selectedImages;
        } catch (const std::exception&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
    } while (false);
    return nRet;
}

}  // namespace imgmerge
