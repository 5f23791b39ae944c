// Merges versions of a small chain whose files the input edited, through the
// merger object as a host drives it, and rolls a failed merge back.  Byte 0
// chooses the range and the kind of the result (kRanges); the edits follow
// from byte 1 in the layout of support/ImgUserFuzzSet.h.  The oracle: every
// version that verified before the merge (its chain, its blocks' CRCs, its
// sectors) restores to the same bytes after it, or the merge refused or was
// rolled back and every file is exactly as it was.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ImgMerge/PnImgMerge/run/ImgMergeParts.h"
#include "ImgMerge/PnImgMerge/VoImgMerger.h"
#include "components/Steward/Steward.h"
#include "frame/InterfaceImpl.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/ImgUserFuzzSet.h"
#include "support/RestoredVersions.h"
#include "support/TempFolder.h"
#include "support/VolumeReadFuzz.h"

using namespace imgmerge;
namespace fs = std::filesystem;

namespace {

struct Range {
    uint32_t begin, end, kind;
};
constexpr Range kRanges[] = {{0, 1, BACKUP_FULL},        {1, 2, BACKUP_INCREMENTAL}, {2, 3, BACKUP_INCREMENTAL},
                             {1, 3, BACKUP_INCREMENTAL}, {0, 3, BACKUP_FULL},        {2, 3, BACKUP_FULL}};

struct Chain {
    test::TempFolder folder;
    std::unique_ptr<test::CImageChainBuilder> builder;
    std::vector<std::vector<uint8_t>> files;  // by file number
    std::vector<std::string> names;           // leaf names, by file number
    uint64_t firstSector = 0, sectors = 0;
};

const Chain& TheChain() {
    static const Chain* chain = [] {
        auto* made = new Chain();
        made->builder = std::make_unique<test::CImageChainBuilder>(made->folder.Path(), fuzz::MergeFuzzOptions());
        if (Failed(fuzz::BuildMergeFuzzChain(*made->builder))) return static_cast<Chain*>(nullptr);
        for (const std::string& path : made->builder->Files()) {
            const std::string bytes = test::ReadWholeFile(path);
            made->files.emplace_back(bytes.begin(), bytes.end());
            made->names.push_back(fs::path(path).filename().string());
        }
        uint64_t last = 0;
        made->builder->SectorRange(0, &made->firstSector, &last);
        made->sectors = last - made->firstSector + 1;
        return made;
    }();
    fuzz::Require(chain != nullptr, "the chain to merge could not be made");
    return *chain;
}

const std::string& WorkFolder() {
    static const test::TempFolder folder;
    return folder.Path();
}

// Every name in the work folder (folders with a trailing slash) with its bytes.
std::map<std::string, std::string> FolderState() {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(WorkFolder())) {
        const std::string name = fs::relative(entry.path(), WorkFolder()).string();
        if (entry.is_directory()) state[name + "/"] = "";
        else state[name] = test::ReadWholeFile(entry.path().string());
    }
    return state;
}

std::vector<std::u16string> ImageFiles() {
    std::vector<std::u16string> paths;
    for (const auto& entry : fs::directory_iterator(WorkFolder()))
        if (entry.path().extension() == ".kzi") paths.push_back(plat::Utf8ToUtf16(entry.path().string()));
    return paths;
}

std::vector<fuzz::RestoredVersion> VerifiedVersions(const Chain& chain) {
    return fuzz::RestoredVersions(ImageFiles(), chain.firstSector, chain.sectors);
}

ISteward* NewSteward() { return new CSteward(); }

// The image service in this process, the library's own parts otherwise.
void InstallParts() {
    static const bool installed = [] {
        ImgMergePartsTable table = CImgMergeParts::Defaults();
        table.createSteward = &NewSteward;
        CImgMergeParts::Replace(table);
        return true;
    }();
    (void)installed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Chain& chain = TheChain();
    InstallParts();
    const Range& range = kRanges[data[0] % std::size(kRanges)];
    bool edited = false;
    const fuzz::EditedSet files = fuzz::EditedFiles(chain.files, data, size, 1, &edited);

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(WorkFolder())) fs::remove_all(entry.path(), ec);
    for (size_t n = 0; n < files.size(); ++n)
        if (files[n]) fuzz::Require(fuzz::WriteBytes(WorkFolder() + "/" + chain.names[n], *files[n]), "writing a file");
    const std::map<std::string, std::string> before = FolderState();
    const auto verified = VerifiedVersions(chain);
    const bool allVerified = std::all_of(verified.begin(), verified.end(), [](const auto& v) { return v.has_value(); });
    fuzz::Require(edited || (verified.size() == fuzz::kMergeFuzzVersions && allVerified), "an intact chain verifies");

    ComPtr<CVoImgMerger> merger(new CVoImgMerger());
    const std::u16string anyFile = plat::Utf8ToUtf16(WorkFolder() + "/" + chain.names.front());
    Result merged = merger->Init(anyFile.c_str(), u"", range.kind, range.begin, range.end);
    if (Succeeded(merged)) merged = merger->Merge();
    merger->Uninit();
    if (Failed(merged)) {
        // What a host does after a failed merge: roll it back.
        ComPtr<CVoImgMerger> recoverer(new CVoImgMerger());
        fuzz::Require(Succeeded(recoverer->Recovery(plat::Utf8ToUtf16(WorkFolder()).c_str())), "rolling back");
        fuzz::Require(FolderState() == before, "a refused or failed merge changed the set");
        return 0;
    }
    fuzz::Require(edited || Succeeded(merged), "an intact chain merges");
    const auto after = VerifiedVersions(chain);
    const uint32_t removed = range.end - range.begin;
    for (uint32_t v = 0; v < verified.size(); ++v) {
        if (!verified[v] || (v >= range.begin && v < range.end)) continue;  // merged away: the last one stays
        const uint32_t now = v < range.begin ? v : v - removed;
        fuzz::Require(now < after.size() && after[now] == verified[v],
                      "a version that verified before the merge restores differently after it");
    }
    return 0;
}
