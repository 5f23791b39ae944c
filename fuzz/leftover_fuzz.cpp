// Clears what backups that never finished left in a small set's folder that
// the input laid out, as `recover` does for every set of the folder and a
// backup's entry for its own set.  The folder holds a real set's files, moved
// and edited by the input, extra files named like the set's, links to a file
// outside, and an intent record the input crafts.  The oracle: no file of a
// complete version (the chain check accepts it and it restores) is removed,
// unless a sound record names that newest version and all of its files (a
// backup killed after its last file); nothing is changed, only removed, and
// only image files and records; nothing outside the folder changes.
//
// Input:
//   byte 0   bit 0 run the recover clean-up, else the backup entry's; bit 1
//            then the other one too; bits 2-3 the record: 0 none, 1 made by
//            the writer from (version, first, last: 0xFF none), 2 two slots
//            of 20 bytes from the input with their CRCs computed, 3 a length
//            byte (at most 80) and that many bytes as they are
//   byte 1   the number of folder steps (low 3 bits), 3 bytes each: kind,
//            file (modulo the files laid out so far), argument n:
//            0 rename to mz_<n%16>.kzi, 1 rename to x<n%4>.kzi, 2 copy to
//            mz_<n%16>.kzi, 3 copy of its first 64*n bytes to mz_<n%16>.kzi,
//            4 a symbolic link mz_<n%16>.kzi to the outside file, 5 a hard
//            link to it, 6 a folder of that name, 7 the record as a symbolic
//            link to the outside file
//   then     the record's bytes (modes 1 to 3)
//   then     edits of the laid-out files in the layout of ImgUserFuzzSet.h.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imagelib/format/VoCrc32.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/ImgUserFuzzSet.h"
#include "support/RestoredVersions.h"
#include "support/TempFolder.h"
#include "support/VolumeReadFuzz.h"
#include "tools/imgmerge/engine/BackupIntent.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/LeftoverCleanup.h"

using namespace imgmerge;
namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "mz";
constexpr size_t kRecordSize = 64, kSlotSize = 20;

struct Pristine {
    test::TempFolder folder;
    std::vector<std::vector<uint8_t>> files;    // by file number
    std::vector<uint32_t> firstFile, lastFile;  // by version
    uint64_t firstSector = 0, sectors = 0;
};

const Pristine& ThePristine() {
    static const Pristine* made = [] {
        auto* p = new Pristine();
        test::CImageChainBuilder chain(p->folder.Path(), fuzz::MergeFuzzOptions());
        if (Failed(fuzz::BuildLeftoverFuzzChain(chain))) return static_cast<Pristine*>(nullptr);
        for (uint32_t v = 0; v < fuzz::kLeftoverFuzzVersions; ++v) {
            p->firstFile.push_back(chain.FirstFileOfVersion(v));
            p->lastFile.push_back(chain.LastFileOfVersion(v));
        }
        for (const std::string& path : chain.Files()) {
            const std::string bytes = test::ReadWholeFile(path);
            p->files.emplace_back(bytes.begin(), bytes.end());
        }
        uint64_t last = 0;
        chain.SectorRange(0, &p->firstSector, &last);
        p->sectors = last - p->firstSector + 1;
        return p;
    }();
    fuzz::Require(made != nullptr, "the set could not be made");
    return *made;
}

struct Layout {
    struct File {
        std::string name;
        std::vector<uint8_t> bytes;
        int origin = -1;  // the set's file number it is, -1 for a copy
    };
    std::vector<File> files;
    std::map<std::string, int> specials;  // name -> kind 4..7
};

std::string SetFileName(uint32_t n) { return std::string(kName) + "_" + std::to_string(n) + ".kzi"; }
std::string RecordName() { return std::string(".") + kName + ".backup"; }

void Replace(Layout* layout, const std::string& name) {
    auto& files = layout->files;
    files.erase(std::remove_if(files.begin(), files.end(), [&](const Layout::File& f) { return f.name == name; }),
                files.end());
    layout->specials.erase(name);
}

size_t ApplySteps(const uint8_t* data, size_t size, size_t at, Layout* layout) {
    const uint32_t steps = at < size ? data[at++] & 7 : 0;
    for (uint32_t s = 0; s < steps && at + 3 <= size && !layout->files.empty(); ++s, at += 3) {
        const uint8_t kind = data[at] & 7, arg = data[at + 2];
        const Layout::File source = layout->files[data[at + 1] % layout->files.size()];
        const std::string name = kind == 1   ? "x" + std::to_string(arg % 4) + ".kzi"
                                 : kind == 7 ? RecordName()
                                             : SetFileName(arg % 16);
        if (name == source.name) continue;
        Replace(layout, name);
        if (kind <= 1) {
            for (Layout::File& f : layout->files)
                if (f.name == source.name) f.name = name;
        } else if (kind <= 3) {
            Layout::File copy{name, source.bytes, -1};
            if (kind == 3) copy.bytes.resize(std::min<size_t>(copy.bytes.size(), size_t{arg} * 64));
            layout->files.push_back(copy);
        } else {
            layout->specials[name] = kind;
        }
    }
    return at;
}

// The intent record the input asks for.
struct RecordPlan {
    uint32_t mode = 0;
    uint8_t version = 0, first = 0, last = 0;  // mode 1
    std::vector<uint8_t> bytes;                // modes 2 and 3
};

size_t ParseRecord(const uint8_t* data, size_t size, size_t at, RecordPlan* plan) {
    plan->mode = (data[0] >> 2) & 3;
    if (plan->mode == 1 && at + 3 <= size) {
        plan->version = data[at];
        plan->first = data[at + 1];
        plan->last = data[at + 2];
        return at + 3;
    }
    if (plan->mode == 2 && at + 2 * kSlotSize <= size) {
        plan->bytes.assign(kRecordSize, 0);
        const uint32_t head[2] = {0x49424D49, 1};  // "IMBI", format 1
        std::memcpy(plan->bytes.data(), head, sizeof head);
        for (size_t slot = 0; slot < 2; ++slot) {
            uint8_t* out = plan->bytes.data() + 8 + slot * 24;
            std::memcpy(out, data + at + slot * kSlotSize, kSlotSize);
            const uint32_t crc = VoCrc32(out, kSlotSize, VoCrc32(plan->bytes.data(), 8));
            std::memcpy(out + kSlotSize, &crc, 4);
        }
        return at + 2 * kSlotSize;
    }
    if (plan->mode == 3 && at < size) {
        const size_t length = std::min<size_t>({data[at], 80, size - at - 1});
        plan->bytes.assign(data + at + 1, data + at + 1 + length);
        return at + 1 + length;
    }
    plan->mode = 0;
    return at;
}

void WriteRecord(const RecordPlan& plan, const std::string& folder) {
    if (plan.mode == 1) {
        host::CBackupIntent intent;  // left open: its record stays
        fuzz::Require(Succeeded(intent.Begin(folder, kName, plan.version, plan.first)), "making a record");
        if (plan.last != 0xFF) intent.NoteFile(plan.last);
    } else if (plan.mode != 0) {
        fuzz::Require(fuzz::WriteBytes(folder + "/" + RecordName(), plan.bytes), "writing a record");
    }
}

const std::string& Root() {
    static const test::TempFolder folder;
    return folder.Path();
}
std::string SetFolder() { return Root() + "/set"; }
std::string Outside() { return Root() + "/outside"; }
std::string OutsideFile() { return Outside() + "/victim.kzi"; }

// Every name under `folder` with what it is: a file's bytes, a link's target.
std::map<std::string, std::string> State(const std::string& folder) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) state[name] = "link:" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) state[name] = "folder";
        else state[name] = "file:" + test::ReadWholeFile(entry.path().string());
    }
    return state;
}

// The versions of the laid-out files that are complete: the files of every
// version up to it are there under image file names, and it restores.
std::vector<bool> CompleteVersions(const Pristine& p, const Layout& layout) {
    std::vector<bool> complete(p.lastFile.size(), false);
    std::vector<std::u16string> paths;
    for (uint32_t v = 0; v < p.lastFile.size(); ++v) {
        for (uint32_t n = p.firstFile[v]; n <= p.lastFile[v]; ++n) {
            const auto it = std::find_if(layout.files.begin(), layout.files.end(),
                                         [&](const Layout::File& f) { return f.origin == static_cast<int>(n); });
            if (it == layout.files.end() || !it->name.ends_with(".kzi")) return complete;
            paths.push_back(plat::Utf8ToUtf16(SetFolder() + "/" + it->name));
        }
        const auto restored = fuzz::RestoredVersions(paths, p.firstSector, p.sectors);
        complete[v] = v < restored.size() && restored[v].has_value();
    }
    return complete;
}

void Clean(bool recover) {
    static std::FILE* const quiet = std::fopen("/dev/null", "w");
    host::CHostReport report(recover ? "recover" : "backup", false, quiet, quiet);
    host::CLeftoverCleanup cleanup(report);
    if (recover) {
        cleanup.Run(SetFolder());
    } else {
        host::CLeftoverFiles leftovers;
        std::string done;
        cleanup.ClearCutShort(SetFolder(), plat::Utf8ToUtf16(kName), &leftovers, &done);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Pristine& p = ThePristine();
    Layout layout;
    for (uint32_t n = 0; n < p.files.size(); ++n) layout.files.push_back({SetFileName(n), p.files[n], int(n)});
    RecordPlan plan;
    const size_t at = ParseRecord(data, size, ApplySteps(data, size, 1, &layout), &plan);
    std::vector<std::vector<uint8_t>> bytes;
    for (const Layout::File& f : layout.files) bytes.push_back(f.bytes);
    bool edited = false;
    const fuzz::EditedSet files = fuzz::EditedFiles(bytes, data, size, at, &edited);
    Layout laid;
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i]) laid.files.push_back({layout.files[i].name, *files[i], layout.files[i].origin});
    laid.specials = layout.specials;

    std::error_code ec;
    fs::remove_all(SetFolder(), ec);
    fs::remove_all(Outside(), ec);
    fuzz::Require(fs::create_directory(SetFolder()) && fs::create_directory(Outside()), "making the folders");
    fuzz::Require(fuzz::WriteBytes(OutsideFile(), p.files.back()), "writing the outside file");
    for (const Layout::File& f : laid.files)
        fuzz::Require(fuzz::WriteBytes(SetFolder() + "/" + f.name, f.bytes), "writing a file");
    for (const auto& [name, kind] : laid.specials) {
        const std::string path = SetFolder() + "/" + name;
        if (kind == 4 || kind == 7) fs::create_symlink(OutsideFile(), path, ec);
        else if (kind == 5) fs::create_hard_link(OutsideFile(), path, ec);
        else fs::create_directory(path, ec);
        fuzz::Require(!ec, "making a link or folder");
    }
    if (!laid.specials.count(RecordName())) WriteRecord(plan, SetFolder());

    const std::vector<bool> complete = CompleteVersions(p, laid);
    host::BackupIntentRecord record;
    const bool sound = host::CBackupIntent::Read(SetFolder(), kName, &record) == host::CBackupIntent::State::Sound;
    // The newest complete version is the record's own backup, killed after its
    // last file, when the record names it and its files from the first.
    int newest = -1;
    for (size_t v = 0; v < complete.size(); ++v)
        if (complete[v]) newest = static_cast<int>(v);
    const bool ownNewest = sound && newest >= 0 && record.version == static_cast<uint32_t>(newest) &&
                           record.firstFile == p.firstFile[newest] && record.Names(p.lastFile[newest]);

    const auto before = State(SetFolder());
    const auto outside = State(Outside());
    Clean(data[0] & 1);
    if (data[0] & 2) Clean(!(data[0] & 1));
    const auto after = State(SetFolder());

    fuzz::Require(State(Outside()) == outside, "the clean-up changed something outside the set's folder");
    for (const auto& [name, what] : after) {
        const auto it = before.find(name);
        fuzz::Require(it != before.end() && it->second == what, "the clean-up made or changed a file");
    }
    for (const auto& [name, what] : before) {
        if (after.count(name)) continue;
        const bool record = name.starts_with(".") && name.ends_with(".backup") && what != "folder";
        fuzz::Require(record || (name.ends_with(".kzi") && what.starts_with("file:")),
                      "the clean-up removed a link, a folder or a file that is no image file");
        for (const Layout::File& f : laid.files) {
            if (f.name != name || f.origin < 0) continue;
            uint32_t v = 0;
            while (static_cast<uint32_t>(f.origin) > p.lastFile[v]) ++v;
            fuzz::Require(!complete[v] || (ownNewest && static_cast<int>(v) == newest),
                          "the clean-up removed a file of a complete version");
        }
    }
    return 0;
}
