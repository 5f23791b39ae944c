// Finds the image files of one image set in its folder.
//
// A set is named either by the path of one of its image files or as
// DIR/NAME (the set called NAME in folder DIR).  Its files are the ".kzi"
// files of the folder (never a symbolic link) whose image set record (head
// item 0x200000, 176 bytes) equals that of the reference file.  Files that cannot be read as image
// files are traced and left out; so are duplicates of a file number and the
// files an unfinished version left behind (numbered beyond the newest
// version's last file).  All of them are kept in Rejected() so that a host
// can report them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/file/VoImgFileSet.h"
#include "imagelib/format/VoImgFormat.h"
#include "imgmerge/ResultCodes.h"

namespace imgmerge {

constexpr uint32_t kImageSetNameOffset = 16;
constexpr uint32_t kImageSetNameUnits = 80;
constexpr char16_t kImageFileExtension[] = u".kzi";

using ImageSetRecord = std::array<uint8_t, kImageSetRecordSize>;

// One readable image file of the set.
struct ImageSetFile {
    std::u16string path;
    VoDataZone zone{};           // tail item 0x200103: file and version number, data slice
    bool lastOfVersion = false;  // its tail holds the version records (item 0x200100)
    uint32_t backupType = 0;     // head item 0x600015, 0 for a full backup
    bool hasUtcOffset = false;   // head item 0x200006 of 4 bytes is there
    int32_t utcOffset = 0;       // its value: seconds east of UTC of the version time
    uint64_t fileSize = 0;
};

// A ".kzi" file of the folder that is not part of the set's list, and why.
struct ImageSetRejectedFile {
    enum Reason : uint32_t {
        kUnreadable = 1,  // not an image file, or a damaged one
        kDuplicate = 2,   // a second file with a file number already listed
        kUnfinished = 3,  // numbered beyond the newest complete version: left by an unfinished backup
                          // (or its version's last file is lost)
    };
    std::u16string path;
    Reason reason = kUnreadable;
    Result result = RC_OK;      // what reading it gave (kUnreadable; kUnfinished when it could not be read)
    bool namedLikeSet = false;  // the file name is NAME_<n>.kzi of this set
    uint32_t fileNumber = 0;    // kDuplicate, kUnfinished
};

class CImageSetScan {
public:
    // Scans the folder of `setPath` (a file of the set, or DIR/NAME).  Fails
    // with 0x104 when no file of the set is found, 0x00D for paths that do not
    // fit, and with the reading code when a named file cannot be read.
    Result Scan(const char16_t* setPath);

    // Files of the set, ascending by file number.
    const std::vector<ImageSetFile>& Files() const { return m_files; }
    const std::vector<ImageSetRejectedFile>& Rejected() const { return m_rejected; }
    const std::u16string& Folder() const { return m_folder; }
    // The set's name as its image set record holds it.
    const std::u16string& Name() const { return m_name; }
    const ImageSetRecord& Record() const { return m_record; }
    // The last image file of the newest version (nullptr when the set has none).
    const ImageSetFile* NewestLastFile() const;

    // Splits a path into folder (without the last separator, "." when there is
    // none) and last component.
    static void SplitPath(const std::u16string& path, std::u16string* folder, std::u16string* leaf);
    // "FOLDER/NAME_n.kzi".
    static std::u16string ImageFilePath(const std::u16string& folder, const std::u16string& name, uint32_t n);
    // The name held in an image set record (up to its first zero unit).
    static std::u16string RecordName(const uint8_t* record);
    // Whether a set name may become part of file names.
    static bool IsUsableSetName(const std::u16string& name);
    // Whether `leaf` is NAME_<decimal>.kzi; the number goes to *n.
    static bool IsImageFileName(const std::u16string& leaf, const std::u16string& name, uint32_t* n);
    // Reads what the scan needs of one image file.
    static Result ReadImageFile(const std::u16string& path, ImageSetFile* file, ImageSetRecord* record);

private:
    struct Candidate {
        ImageSetFile file;
        ImageSetRecord record;
    };

    Result ListFolder(std::vector<std::u16string>* leaves);
    Result ChooseReference(const std::u16string& setPath, const std::vector<Candidate>& readable, bool* found);
    void KeepMembers(std::vector<Candidate>* readable);
    void DropUnfinished();
    void MarkUnfinishedUnreadable();

    std::u16string m_folder;
    std::u16string m_name;
    ImageSetRecord m_record{};
    std::vector<ImageSetFile> m_files;
    std::vector<ImageSetRejectedFile> m_rejected;
};

}  // namespace imgmerge
