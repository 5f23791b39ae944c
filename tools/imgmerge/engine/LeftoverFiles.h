// The files of a set that belong to no complete version, in file-number
// order, and what they probably are.
//
// A backup writes its files one after the other and the version records
// only into its last one, so a backup that was cut short (a crash, kill -9)
// leaves finished files and, last, one that has no tail yet.  A newest
// version whose last file was damaged or lost leaves the same files behind,
// but its last file, when there, ends in a tail trailer.  Either way no
// version reads these files, and the set shows one version fewer than was
// made: that is damage, and the next backup refuses to go on until they are
// gone.  Nothing tells these two apart for sure, so none of them is ever
// removed: they are named with what to move.
//
// The files that the intent record of a backup (DIR/.NAME.backup) names are
// different: that backup never finished, whatever they look like.  They are
// kept apart, as the files of a cut-short (or, while its lock is held,
// running) backup, and are no damage.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imagelib/image/ImageSetScan.h"
#include "tools/imgmerge/engine/BackupIntent.h"

namespace imgmerge::host {

struct LeftoverFile {
    std::u16string path;
    uint32_t fileNumber = 0;
    bool readable = false;  // a finished image file of the set
    Result result = RC_OK;  // what reading it gave when it is not
};

class CLeftoverFiles {
public:
    enum class Cause {
        None,
        InterruptedBackup,  // the last of them was never finished
        DamagedNewest,      // the newest version's last file is damaged or lost
    };

    // Collects the leftovers a scan found (rejected as unfinished), and
    // reads the set's intent record to put the files it names apart.
    void Find(const CImageSetScan& scan);
    // No leftover that the intent record does not explain.
    bool Empty() const { return m_files.empty(); }
    const std::vector<LeftoverFile>& Files() const { return m_files; }
    Cause ProbableCause() const { return m_cause; }
    static const char* CauseName(Cause cause);  // "interrupted-backup", "damaged-newest-version"

    // "the files A, B and C belong to no complete version: probably ...".
    std::string Description() const;
    // What to do about them, for the set in `folder`: which files to move,
    // and what the set then holds.
    std::string Advice(const std::u16string& folder) const;
    nlohmann::json Json() const;

    // The intent record of the set, and the files it names.
    CBackupIntent::State IntentState() const { return m_intentState; }
    const BackupIntentRecord& Intent() const { return m_intent; }
    const std::vector<LeftoverFile>& CutShort() const { return m_cutShort; }
    // "A and B" of the files the record names.
    std::string CutShortNames() const;
    // What the record tells, for `list` and `verify`: a backup in progress
    // (`alive`: its lock is taken) or one that was cut short; "" without a record.
    std::string IntentText(bool alive) const;
    // {"version", "files", "in_progress"} of the record's backup; null without one.
    nlohmann::json IntentJson(bool inProgress) const;

    // Whether a file ends (behind its padding) in a tail trailer: it was
    // finished once.
    static bool EndsInTrailer(const std::u16string& path);

private:
    // Moves the files the intent record names from m_files to m_cutShort.
    void PutCutShortApart(const CImageSetScan& scan);

    std::vector<LeftoverFile> m_files;
    Cause m_cause = Cause::None;
    uint32_t m_completeVersions = 0;
    CBackupIntent::State m_intentState = CBackupIntent::State::Absent;
    BackupIntentRecord m_intent;
    std::vector<LeftoverFile> m_cutShort;
};

}  // namespace imgmerge::host
