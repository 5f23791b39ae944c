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
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/ImageSetView.h"
#include "tools/imgmerge/engine/PasswordSource.h"
#include "tools/imgmerge/engine/ProgressLine.h"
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
                        const VersionCheck* precomputed = nullptr);
    Result FindDamagedBlocks(CImageSetView& view, uint32_t version, std::vector<DamagedBlock>* damaged,
                             uint64_t* count);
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
    std::vector<std::string> m_problems;  // one line per damage found
    nlohmann::json m_damagedFiles = nlohmann::json::array();
    nlohmann::json m_leftovers;  // files of no complete version (null when none)
    nlohmann::json m_backup;     // the backup record's backup, at work or cut short (null when none)
};

}  // namespace imgmerge::host
