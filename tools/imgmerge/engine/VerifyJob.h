// imgmerge verify: checks an image set and says what is damaged.
//
// The set's files are checked first (files of the set that cannot be read,
// file numbers the versions name but the folder lacks, files that belong to
// no complete version), then every version (or the one asked for), in
// order, with the image user's CheckImage: every block the version reads is
// decoded and checked against its bitmap and CRC.  Each version is read
// through its own last file, so that damage in a later version's files does
// not hide an earlier one.  For a version that fails, every block is checked
// once more on its own, so that the report names each damaged block and the
// image file that holds it.
//
// A check of the whole set decodes each distinct stored block once, in
// stream order, and every version's walk of its index is checked against
// what was found (CStoredBlockMemo).  A staged check (CStagedVerify) decodes
// part of them, from where the run before stopped; the checks of the chain,
// the indexes and the file lengths run whole every time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"
#include "tools/imgmerge/engine/StagedVerify.h"
#include "tools/imgmerge/engine/StoredBlockMemo.h"
#include "tools/imgmerge/engine/VerifyStages.h"

namespace imgmerge::host {

class CVerifyJob {
public:
    // Damaged blocks named one by one per version, at most.
    static constexpr size_t kBlocksNamed = 10;

    CVerifyJob(CHostReport& report, CProgressLine& progress, CPasswordSource& passwords)
        : m_report(report), m_progress(progress), m_passwords(passwords) {}
    // 0 when nothing is damaged, 3 when something is, 1/4/130 when the check
    // itself could not run to its end.
    int Run(const std::string& set, std::optional<uint32_t> version);
    // Versions checked at once (0: one per core).
    void SetThreads(uint32_t threads) { m_threads = threads; }
    // Staged: part of the stored blocks, from where the last staged run stopped.
    void SetStaging(const CStagedVerify& staging) { m_staging = staging; }

private:
    struct DamagedBlock {
        uint32_t volume, zone, block;
        std::string file;
        Result result;
        bool zones;  // the volume's zone list could not be read, not one block
    };

    // With `oneVersion`, files that no complete version reads are only warned about.
    void CheckFiles(CImageSetView& view, bool oneVersion);
    // With `precomputed`, the version's CheckImage has run already (on a reader of its own).
    Result CheckVersion(CImageSetView& view, uint32_t version, nlohmann::json* record,
                        const VersionCheck* precomputed = nullptr, CStoredBlockMemo* memo = nullptr);
    // One record of a version's index, decoded unless `memo` knows it.
    Result CheckRecord(IVoVolNorAccessor* accessor, uint32_t zone, const VoBlockZoneInfo& info,
                       const VoDataIndexRecord& r, CStoredBlockMemo* memo, std::vector<uint8_t>* data,
                       std::vector<uint8_t>* header);
    // Whether the memo answers for record `r` without a read of its block.
    static bool AnsweredByMemo(CStoredBlockMemo* memo, const VoBlockZoneInfo& info, const VoDataIndexRecord& r);
    // With `memo`, blocks it knows are not decoded again.
    Result FindDamagedBlocks(CImageSetView& view, uint32_t version, CStoredBlockMemo* memo,
                             std::vector<DamagedBlock>* damaged, uint64_t* count);
    // The whole set's check through one memo: every distinct stored block
    // decoded once (or the staged part of them).  False when the workers
    // could not be opened: the versions are then checked one by one.
    Result CheckThroughMemo(const std::string& set, CImageSetView& view, const std::u16string& password, uint32_t last,
                            uint32_t threads, CVerifyStages* stages, bool* ran);
    // The staged run's line and record; keeps where the next run starts.
    void ReportStaged(CImageSetView& view, bool ran);
    static std::string StatePath(const CImageSetView& view);
    // Records a damage and shows it at once, so that versions are reported in order.
    void Damage(const std::string& text);
    // "version 2 (incremental, 2026-01-02 12:00:05 +01:00)".
    static std::string Label(const CImageSetView& view, uint32_t version);
    // A version whose own last file does not show it.
    void ReportUnreadable(const CImageSetView& view, uint32_t version, Result result, nlohmann::json* record);
    static Result CheckProgress(uint64_t done, uint64_t total);

    CHostReport& m_report;
    CProgressLine& m_progress;
    CPasswordSource& m_passwords;
    uint32_t m_threads = 0;
    CStagedVerify m_staging;
    CStoredBlockMemo m_memo;
    uint64_t m_decodeFrom = 0;     // memo index where this run's decoding began
    uint64_t m_decodedRun = 0;     // blocks this run's decoding took in order
    uint64_t m_startPosition = 0;  // stream position this run began at
    CStagedVerify::StateFound m_stateFound = CStagedVerify::StateFound::None;
    uint64_t m_ownDecodes = 0;            // blocks decoded here to name damage
    uint64_t m_decoded = 0;               // stored blocks decoded by the whole check
    nlohmann::json m_staged;              // the staged run's record (null when not staged)
    std::vector<std::string> m_problems;  // one line per damage found
    nlohmann::json m_damagedFiles = nlohmann::json::array();
    nlohmann::json m_leftovers;  // files of no complete version (null when none)
    nlohmann::json m_backup;     // the backup record's backup, at work or cut short (null when none)
};

}  // namespace imgmerge::host
