// One view of an image set's chain of versions, checked before anything
// trusts it.
//
// The newest last file's version records and file-length table are the
// authority.  Every other file must agree with them: a last file of an
// earlier version holds the same records for the versions they share and the
// same file lengths for the files its table covers; each file's data zone
// belongs to the version whose file range holds its number, begins where the
// files before it end, holds the number of bytes the table gives it and lies
// in bytes the file really has.  The versions' file ranges run on without gap
// or overlap, and each version's stream end is where its last file's data end.
// Any disagreement is damage: a host must not read, restore or merge what it
// touches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imgmerge/ResultCodes.h"
#include "imagelib/format/VoImgFormat.h"

namespace imgmerge {

// One field that disagrees with the rest of the chain.
struct VoChainDamage {
    std::u16string path;  // the file that holds the field
    uint32_t fileNumber = 0;
    const char* field = "";     // the item, as kFieldVersionRecords and the like name it
    std::string text;           // what disagrees, as a plain sentence
    uint32_t firstVersion = 0;  // the oldest version it touches; every later one is touched too
};

class CVoChainCheck {
public:
    static constexpr const char* kFieldVersionRecords = "version records (item 0x200100)";
    static constexpr const char* kFieldFileLengths = "file-length table (item 0x200202)";
    static constexpr const char* kFieldDataZone = "data zone (item 0x200103)";
    // Enough to show what is wrong; a crafted set could name millions.
    static constexpr size_t kMaxDamages = 32;

    // Reads the tail of every file (in any order) and checks the chain they
    // form.  0x00C when a field disagrees (Damages() names it); a file that
    // cannot be read as an image file passes its reading code up.
    Result Check(const std::vector<std::u16string>& paths);

    // The newest last file's version records and file lengths: the records
    // every other file was checked against.
    const std::vector<VoVersionRecord>& Versions() const { return m_versions; }
    const std::vector<uint64_t>& FileLengths() const { return m_lengths; }
    const std::vector<VoChainDamage>& Damages() const { return m_damages; }
    // Whether damage touches `version` (reading it, or any version after the
    // oldest one a damaged field belongs to).
    bool Touches(uint32_t version) const;
    // The version whose file range holds `fileNumber` by the newest
    // records; Versions().size() when none does.
    uint32_t VersionOfFile(uint32_t fileNumber) const;
    // "PATH: FIELD: TEXT".
    static std::string Describe(const VoChainDamage& damage);

private:
    struct File {
        std::u16string path;
        uint64_t size = 0;
        VoDataZone zone{};
        bool last = false;  // holds version records
        bool recordsWhole = true;
        bool lengthsWhole = true;
        std::vector<VoVersionRecord> versions;
        std::vector<uint64_t> lengths;
    };

    static Result ReadFile(const std::u16string& path, File* file);
    void CheckNewest(const File& newest);
    void CheckZone(const File& file, const File& newest);
    void CheckEarlierLast(const File& file);
    void Note(const File& file, const char* field, std::string text, uint32_t firstVersion);

    std::vector<VoVersionRecord> m_versions;
    std::vector<uint64_t> m_lengths;
    std::vector<uint64_t> m_starts;  // stream position where each file of the table begins
    bool m_recordsSound = false;     // the newest records themselves hold together
    std::vector<VoChainDamage> m_damages;
};

}  // namespace imgmerge
