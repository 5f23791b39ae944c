// Test doubles of the merge control's collaborators: a described image set, an
// image service and an image-set information object serving it, a scratch
// folder, and the installation of doubles into the merger's parts table.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/IDiskImgInfo.h"
#include "ImgMerge/PnImgMerge/model/ImageRecords.h"
#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"
#include "frame/InterfaceImpl.h"
#include "imgmerge/sibling/ISteward.h"
#include "support/StewardDouble.h"
#include "platform/Platform.h"

namespace imgmerge::test {

// Lets the merger run against an image set that exists only in memory. FakeImageSet turns a list
// of version layouts into version and image records; a FakeScript points at that set, carries
// forced results and collects the arguments seen. ScopedParts publishes the script in a static
// slot and swaps the creation functions of the parts table, so objects the merger creates through
// them are FakeSteward and FakeDiskImgInfo reading that script. The set and the script are
// borrowed throughout and must outlive the scope and the doubles made in it.
inline std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }
inline std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }
inline std::string U8(const char16_t* s) { return s ? plat::Utf16ToUtf8(s) : std::string(); }

constexpr uint32_t F = 0;                        // full backup
constexpr uint32_t I = kBackupFlagIncremental;   // incremental
constexpr uint32_t D = kBackupFlagDifferential;  // differential

// A scratch folder removed with everything in it at the end of the test.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/imgmerge-test-XXXXXX";
        // mkdtemp writes the final name into pattern itself, which is why that is a local array
        // and not a literal; the name is copied to m_path before the array goes away.
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~ScratchFolder() {
        // Errors are collected here instead of thrown, because an exception leaving a destructor
        // would end the test program. Permissions are added to an entry before the iterator moves
        // on, so a closed subfolder is opened up before it is entered.
        std::error_code ec;
        // Read-only files are made writable again so that everything goes.
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::u16string Path16() const { return U16(m_path); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline bool Exists(const std::string& path) {
    // With the error code overload a path that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

inline void WriteFile(const std::string& path, const std::string& content = "image") {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// An image set described by the backup kind and file count of each version.
struct VersionLayout {
    uint32_t flags;
    uint32_t files;
};

struct FakeImageSet {
    std::vector<VersionRecord> versions;
    std::vector<ImageRecord> images;  // in file-number order
    std::u16string folder;

    FakeImageSet(const std::vector<VersionLayout>& layout, const std::u16string& setFolder) : folder(setFolder) {
        // File numbers run on across versions and do not restart. A layout of {F, 2}, {I, 1} gives
        // version 0 firstFile 0 with files 0 and 1, and version 1 firstFile 2 with file 2.
        uint32_t fileNumber = 0;
        for (uint32_t v = 0; v < layout.size(); ++v) {
            VersionRecord version{};
            version.version = v;
            version.firstFile = fileNumber;
            version.fileCount = layout[v].files;
            version.backupFlags = layout[v].flags;
            versions.push_back(version);
            for (uint32_t f = 0; f < layout[v].files; ++f, ++fileNumber) {
                ImageRecord image{};
                image.version = v;
                image.fileNumber = fileNumber;
                image.backupFlags = 0xDEAD;  // the analysis must overwrite it
                const std::u16string path = PathOf(fileNumber);
                // The extra unit copies the terminator. The set folder must be short enough for
                // the whole path to fit image.path.
                std::memcpy(image.path, path.c_str(), (path.size() + 1) * sizeof(char16_t));
                images.push_back(image);
            }
        }
    }
    std::u16string PathOf(uint32_t fileNumber) const {
        // The number is not padded: folder /t and file 10 give /t/set_10.kzi.
        return folder + u"/set_" + U16(std::to_string(fileNumber)) + u".kzi";
    }
    std::u16string FirstPath() const { return PathOf(0); }
};

// Scripted failures and the calls seen, shared by the doubles of one test.
struct FakeScript {
    const FakeImageSet* set = nullptr;
    bool stewardMissing = false;  // the image service cannot be created
    bool infoMissing = false;     // the image-set information object cannot be created
    // Image service.
    Result getImagePathResult = RC_OK;
    Result enumResult = RC_OK;
    uint32_t enumCountOverride = 0xFFFFFFFFu;   // count reported with a null array
    uint32_t enumFilledOverride = 0xFFFFFFFFu;  // count reported with the array
    bool reverseEnumOrder = false;              // hand the records out of order
    bool unterminatedPath = false;
    std::u16string getImagePathArgument;
    // The capacity the caller claimed for its buffer, kept for the test to check.
    uint32_t getImagePathUnits = 0;
    std::vector<std::u16string> enumNames;
    // Image-set information.
    Result openResult = RC_OK;
    Result passwordResult = RC_OK;
    uint32_t versionCountOverride = 0xFFFFFFFFu;
    std::u16string openedPath;
    std::u16string passwordSeen;
    // Starts at a value other than 0, so that a password of length 0 can be told from no call at
    // all.
    uint32_t passwordBytes = 0xFFFFFFFFu;
    uint32_t versionListCapacity = 0;
};

class FakeSteward : public CStewardDouble {
public:
    explicit FakeSteward(FakeScript* script) : m_script(script) {}

    // These calls have no scripted behaviour; the error makes an unexpected use visible to the
    // code under test.
    Result Reserved4() override { return RC_UNSUPPORTED; }
    Result SetDiskImgCallBack(ImgEventFn, uintptr_t) override { return RC_UNSUPPORTED; }
    Result GetImgHelpCallBack(ImgEventFn*, uintptr_t*) override { return RC_UNSUPPORTED; }
    Result InitImgHelp(const char16_t*, const void*, uint32_t) override { return RC_UNSUPPORTED; }

    Result EnumImages(const char16_t* name, void* records, uint32_t* count, uint32_t) override {
        m_script->enumNames.push_back(name ? name : u"");
        if (Failed(m_script->enumResult)) return m_script->enumResult;
        const auto& images = m_script->set->images;
        if (!records) {
            *count = m_script->enumCountOverride != 0xFFFFFFFFu ? m_script->enumCountOverride
                                                                : static_cast<uint32_t>(images.size());
            return RC_OK;
        }
        auto* out = static_cast<ImageRecord*>(records);
        const size_t n = std::min<size_t>(*count, images.size());
        for (size_t i = 0; i < n; ++i) out[i] = images[m_script->reverseEnumOrder ? images.size() - 1 - i : i];
        if (m_script->unterminatedPath && n > 0) std::fill(std::begin(out[0].path), std::end(out[0].path), u'x');
        if (m_script->enumFilledOverride != 0xFFFFFFFFu) *count = m_script->enumFilledOverride;
        return RC_OK;
    }
    Result GetImagePath(const char16_t* name, char16_t* buffer, uint32_t units, uint32_t) override {
        m_script->getImagePathArgument = name ? name : u"";
        m_script->getImagePathUnits = units;
        if (Failed(m_script->getImagePathResult)) return m_script->getImagePathResult;
        const std::u16string path = m_script->set->FirstPath();
        std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        return RC_OK;
    }

private:
    FakeScript* m_script;
};

class FakeDiskImgInfo : public CInterfaceImpl<IDiskImgInfo> {
public:
    explicit FakeDiskImgInfo(FakeScript* script) : m_script(script) {}

    Result Open(const char16_t* path) override {
        // Only the path is noted. Nothing is opened on disk, so the files of the set need not
        // exist.
        m_script->openedPath = path ? path : u"";
        return m_script->openResult;
    }
    Result GetImgInfo(void* block) override {
        auto* bytes = static_cast<uint8_t*>(block);
        // Only the size and the version count are written into the block; its other bytes stay as
        // the caller prepared them.
        const uint32_t size = imginfo::kSize;
        std::memcpy(bytes + imginfo::kBlockSize, &size, 4);
        const uint32_t count = m_script->versionCountOverride != 0xFFFFFFFFu
                                   ? m_script->versionCountOverride
                                   : static_cast<uint32_t>(m_script->set->versions.size());
        std::memcpy(bytes + imginfo::kVersionCount, &count, 4);
        return RC_OK;
    }
    Result GetVersionList(void* records, uint32_t capacity) override {
        m_script->versionListCapacity = capacity;
        const auto& versions = m_script->set->versions;
        // The capacity counts records, not bytes, hence the multiplication. When
        // versionCountOverride promises more versions than the set has, the surplus records are
        // left untouched.
        std::memcpy(records, versions.data(), std::min<size_t>(capacity, versions.size()) * sizeof(VersionRecord));
        return RC_OK;
    }
    Result Reserved7() override { return RC_UNSUPPORTED; }
    Result Reserved8() override { return RC_UNSUPPORTED; }
    Result Reserved9() override { return RC_UNSUPPORTED; }
    Result Reserved10() override { return RC_UNSUPPORTED; }
    Result Reserved11() override { return RC_UNSUPPORTED; }
    Result Reserved12() override { return RC_UNSUPPORTED; }
    Result SetPassword(const char16_t* password, uint32_t length) override {
        m_script->passwordSeen = password ? password : u"";
        // Stored as received, without being compared with the length of the password.
        m_script->passwordBytes = length;
        return m_script->passwordResult;
    }
    Result Close() override { return RC_OK; }
    Result Reserved15() override { return RC_UNSUPPORTED; }
    Result Reserved16() override { return RC_UNSUPPORTED; }

private:
    FakeScript* m_script;
};

// Installs doubles of the image service and the image-set information object
// serving `script`, plus whatever else the test fills in; restores the
// previous table at the end of the scope.
class ScopedParts {
public:
    explicit ScopedParts(FakeScript* script, ImgMergePartsTable table = CImgMergeParts::Defaults()) {
        Script() = script;
        table.createSteward = []() -> ISteward* {
            return Script() && !Script()->stewardMissing ? new FakeSteward(Script()) : nullptr;
        };
        table.createDiskImgInfo = []() -> IDiskImgInfo* {
            return Script() && !Script()->infoMissing ? new FakeDiskImgInfo(Script()) : nullptr;
        };
        // The doubles describe a set without files: its chain is what they say.
        table.checkChain = [](const ImgRecordList&, const std::vector<VersionRecord>&) -> Result { return RC_OK; };
        m_previous = CImgMergeParts::Replace(table);
    }
    ~ScopedParts() {
        CImgMergeParts::Replace(m_previous);
        Script() = nullptr;
    }
    ScopedParts(const ScopedParts&) = delete;
    ScopedParts& operator=(const ScopedParts&) = delete;

    static FakeScript*& Script() {
        // A local static of an inline function is one object for the whole program, so test
        // sources including this header share the slot.
        static FakeScript* s_script = nullptr;
        return s_script;
    }

private:
    ImgMergePartsTable m_previous;
};

// The version numbers of a list of image records, for compact expectations.
inline std::vector<uint32_t> FileNumbers(const ImgRecordList& list) {
    // Holds the fileNumber fields in list order, so a comparison checks the order as well as the
    // members.
    std::vector<uint32_t> numbers;
    for (const ImageRecord* r : list) numbers.push_back(r->fileNumber);
    return numbers;
}

}  // namespace imgmerge::test
