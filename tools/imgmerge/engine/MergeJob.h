// imgmerge merge: versions B to E of a set become one version B, through
// libImgMerge.so hosted as any host hosts it (VOCreateObject, SetCallback with
// this program's message function, Init, Merge on a thread of its own while
// this one polls GetProgressInfo and calls Stop on Ctrl-C or SIGTERM).
//
// Before anything changes the job checks the request (versions that exist, a
// kind the range can have), that every file the merge reads is there, that
// the folder has room for what the merge writes, and (unless --no-check) that
// every block it is about to copy decodes and matches its CRC: the merge
// deletes the only other copy of those blocks.  A merge that fails or is
// stopped is rolled back at once from its journal; only when even that cannot
// finish is the journal left for `imgmerge recover DIR`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imgmerge/ImgMerge.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"

namespace imgmerge::host {

struct MergeRequest {
    std::string set;
    uint32_t begin = 0;
    uint32_t end = 0;
    std::optional<BackupKind> kind;  // default: the strongest kind in the range
    bool check = true;               // read and check every block to copy first
    bool inPlace = false;            // keep the range's stored blocks where they lie when the merge can
    uint32_t compactPercent = 25;    // ... unless the range's files would hold more dead bytes than this share
    bool verify = false;             // verify the merged and every later version after
};

// One file of the range: its data bytes and the stored blocks the merged version reads in it.
struct MergeFileShare {
    std::string name;
    uint64_t dataBytes = 0;
    uint64_t liveBytes = 0;
    uint64_t DeadBytes() const { return dataBytes > liveBytes ? dataBytes - liveBytes : 0; }
};

// What the merge will copy and write, found before anything changes.
struct MergePlan {
    BackupKind kind = BackupKind::Full;
    uint32_t firstRead = 0;  // the oldest version whose blocks the result copies
    uint64_t copyBlocks = 0;
    uint64_t copyBytes = 0;        // in stored form
    uint64_t indexBytes = 0;       // data indexes of the merged version
    uint64_t laterIndexBytes = 0;  // data indexes of the later versions (rewritten, journalled)
    uint32_t laterFiles = 0;
    uint64_t needBytes = 0;  // all of it, with the margin
    uint64_t freeBytes = 0;
    // The range's files; what no version reads in them (superseded blocks,
    // earlier indexes and data entries) counts as dead.
    std::vector<MergeFileShare> rangeFiles;
    bool inPlace = false;   // the range's stored blocks stay where they lie
    bool compacts = false;  // in place was asked, but the dead share passes the threshold: it copies
    uint64_t RangeData() const;
    uint64_t RangeDead() const;
};

class CMergeJob {
public:
    static constexpr uint64_t kFileOverhead = 64 * 1024;  // head and tail of an image file, generously
    static constexpr uint64_t kMarginBytes = 1 << 20;
    static constexpr uint32_t kMarginPercent = 10;
    static constexpr unsigned kPollMs = 50;

    CMergeJob(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords)
        : m_report(report), m_progress(progress), m_passwords(passwords) {}
    ~CMergeJob();
    CMergeJob(const CMergeJob&) = delete;
    CMergeJob& operator=(const CMergeJob&) = delete;

    // Returns the exit status.
    int Run(const MergeRequest& request);
    // Only the checks and the plan, changing nothing (a dry run); then Plan()
    // and View() (versions and files, its data closed) tell what a Run would do.
    int PlanOnly(const MergeRequest& request);
    const MergePlan& Plan() const { return m_plan; }
    const CImageSetView& View() const { return m_view; }
    const MergeRequest& Request() const { return m_request; }

    // The kind a range becomes without --kind: full when it holds a full
    // backup, else differential when it holds one, else incremental.
    static BackupKind DefaultKind(const CImageSetView& view, uint32_t begin, uint32_t end);
    // The sentence that refuses the request, or "" when it can be merged.
    static std::string RangeProblem(const CImageSetView& view, uint32_t begin, uint32_t end, BackupKind kind);
    // The oldest version whose blocks a merge of begin..end into `kind` reads.
    static uint32_t FirstReadVersion(const CImageSetView& view, uint32_t begin, uint32_t end, BackupKind kind);

private:
    struct Damaged {
        uint32_t volume, zone, block, version;
        std::string file;
        Result result;
    };
    struct Listed {
        uint64_t size = 0;
        uint64_t inode = 0;  // a file made anew under an old name is another file
    };
    using Listing = std::map<std::string, Listed>;  // image file name -> what is there

    int Prepare();
    Result PlanCopy();
    // Whether the library keeps the range's files for this merge (the kinds it takes).
    bool MayKeepInPlace() const;
    void ChooseInPlace();
    // Counts a block the merge would copy that failed its check; names the first few.
    void NoteDamaged(uint32_t volume, uint32_t zone, const VoDataIndexRecord& r, Result failure);
    Result PlanLater();
    int CheckSpace();
    int RunMerger();
    int Finish(double seconds);
    void KeepBlockHashes(CImageSetView& merged);
    void DeriveFullBlockHashes(CImageSetView& merged, const std::string& folder, const std::string& name);
    int Verify();
    void ShowSteps();
    Listing ListFiles() const;

    static uint32_t HostMessage(const void* message, uint32_t messageSize, void* reply, uint32_t replySize,
                                uintptr_t context);

    CHostReport& m_report;
    CProgressLine& m_progress;
    CPasswordSource& m_passwords;
    MergeRequest m_request;
    CImageSetView m_view;
    std::u16string m_password;
    MergePlan m_plan;
    std::vector<Damaged> m_damaged;
    uint64_t m_damagedCount = 0;
    std::string m_what;
    Listing m_before;
    uint32_t m_versionsBefore = 0;

    std::mutex m_stepLock;
    std::vector<std::string> m_steps;  // step texts the merge sent, not shown yet
    uint64_t m_shownBytes = 0;         // what the progress line shows as done
    std::atomic<bool> m_diskFull{false};
};

}  // namespace imgmerge::host
