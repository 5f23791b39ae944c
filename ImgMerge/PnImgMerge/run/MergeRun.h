// CMergeRun: one merge request and what belongs to it alone: the request as
// the host gave it, the records the analysis of the set found for it, what
// the merge of the selected versions made, the run's journal, its host link
// and the stop flag the host sets.  The merger makes one at each Init and
// drops it at Uninit; the parts of the run get what they need of it handed
// down, and nothing of a run is shared with another merger.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/hostlink/IHostLink.h"
#include "ImgMerge/PnImgMerge/model/IJournal.h"
#include "imagelib/file/VoImgCallback.h"
#include "imgmerge/VoImgMerger.h"
#include "imgmerge/sibling/ISteward.h"

namespace imgmerge {

// The request of Init; each text fits its field (longer ones are refused).
struct MergeRequest {
    char16_t imagePath[kPathUnits] = {};   // with its folder resolved
    char16_t saveFolder[kPathUnits] = {};  // the folder of the set's files
    char16_t password[kPasswordUnits] = {};
    uint32_t backupKind = 0;  // of the result: 0 full, 1 incremental, 2 differential
    uint32_t beginVersion = 0;
    uint32_t endVersion = 0;
    bool keepStoredRunsInPlace = false;  // where the merge can, it keeps the range's files
};

// What the analysis found: every record of the set, and the lists that point
// into them (by file number, or by version number for the versions).
struct AnalysedSet {
    std::vector<ImageRecord> imageRecords;
    std::vector<VersionRecord> versionRecords;
    ImgRecordList allImages;            // sorted by file number
    VersionRecordList presentVersions;  // versions with image files, by version number
    ImgRecordList dependencyImages;     // what an incremental or differential result depends on
    ImgRecordList earlierImages;        // before the range
    ImgRecordList selectedImages;       // the range
    ImgRecordList laterImages;          // after the range: rebased onto the result
};

class CMergeRun {
public:
    // The journal is the run's own; the host link and the stop flag outlive it.
    CMergeRun(std::unique_ptr<IJournal> journal, const IHostLink& host, const std::atomic<uint32_t>& stop)
        : m_journal(std::move(journal)), m_host(host), m_stop(stop) {}
    ~CMergeRun() { std::memset(request.password, 0, sizeof request.password); }  // no secret outlives the run
    CMergeRun(const CMergeRun&) = delete;
    CMergeRun& operator=(const CMergeRun&) = delete;

    MergeRequest request;
    AnalysedSet set;
    // Made by the merge of the selected versions: the request block of each
    // new file, and the new version's backup information.
    std::vector<VoFileRequest> createdFiles;
    uint8_t mergedBackupInfo[kBackupInfoSize] = {};

    IJournal& Journal() const { return *m_journal; }
    const IHostLink& Host() const { return m_host; }
    // Set by the host's Stop, from any thread; seen at the next progress report.
    bool IsStopRequested() const { return m_stop.load(std::memory_order_relaxed) != 0; }

private:
    std::unique_ptr<IJournal> m_journal;  // never null
    const IHostLink& m_host;
    const std::atomic<uint32_t>& m_stop;
};

}  // namespace imgmerge
