/*
 * Reads back the sector contents of each version in an image set and describes how two such
 * results differ. RestoreEveryVersion finds the numbered files, takes the version records from the
 * highest-numbered one, adds the files to one image user and opens it. For each record it then
 * selects that version's last file and has ReadVolumeSectors fetch the volumes one by one. The
 * first failure ends the work, and DiffRestores only compares results already in memory.
 */
#include "support/SetRestore.h"

#include <dirent.h>

#include <algorithm>
#include <map>

#include "frame/InterfaceImpl.h"
#include "imagelib/volume/IVoVolNorAccessor.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/format/VoImgFormat.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/format/VoVolDataFormat.h"
#include "platform/Platform.h"

namespace imgmerge::test {
namespace {

// File number -> path of every "NAME_<n>.kzi" in the folder.
std::map<uint32_t, std::string> SetFiles(const std::string& folder, const std::string& name) {
    // The map keeps the files sorted by number, not by directory order, and the caller relies on
    // that to find the newest with rbegin(). A folder that can't be opened gives an empty map, the
    // same as one without matching files.
    std::map<uint32_t, std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    const std::string prefix = name + "_", suffix = ".kzi";
    while (const dirent* e = readdir(dir)) {
        const std::string leaf = e->d_name;
        // The length test comes first so that at least one character lies between prefix and
        // suffix and neither compare starts out of range. For the name "set", "set_12.kzi" has 10
        // characters against 4 + 4, which leaves "12".
        if (leaf.size() <= prefix.size() + suffix.size() || leaf.compare(0, prefix.size(), prefix) != 0 ||
            leaf.compare(leaf.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = leaf.substr(prefix.size(), leaf.size() - prefix.size() - suffix.size());
        // Nine digits at most keep the number within 32 bits, since 999999999 is below 4294967295,
        // and so std::stoul can't throw.
        if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
        files[static_cast<uint32_t>(std::stoul(digits))] = folder + "/" + leaf;
    }
    closedir(dir);
    return files;
}

Result VersionRecordsOf(const std::string& path, std::vector<VoVersionRecord>* records) {
    ComPtr<CVoFile> file(new CVoFile());
    ComPtr<CVoImgReader> reader(new CVoImgReader());
    Result r = file->Open(plat::Utf8ToUtf16(path).c_str(), VO_OPEN_READ);
    if (Succeeded(r)) r = reader->Init(file.Get());
    if (Failed(r)) return r;
    uint32_t length = 0;
    // The first call only asks for the length, and its result is not looked at: a length still 0
    // is caught by the next test. That test also refuses a partial record, so the resize below
    // matches the payload exactly.
    reader->GetItem(kItemVersionRecords, nullptr, 0, &length, 0);
    if (length == 0 || length % sizeof(VoVersionRecord) != 0) return MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
    records->resize(length / sizeof(VoVersionRecord));
    return reader->GetItem(kItemVersionRecords, records->data(), length, &length, 0);
}

}  // namespace

Result ReadVolumeSectors(CVoImgUser* user, uint32_t volume, std::vector<uint8_t>* bytes) {
    IVoVolNorAccessor* raw = nullptr;
    Result r = user->GetVolAccessor(volume, kVolKindNor, &raw);
    if (Failed(r)) return r;
    // From here the smart pointer holds the accessor, so the early returns below need no release
    // of their own.
    ComPtr<IVoVolNorAccessor> accessor(raw);
    uint32_t count = 0;
    // This asks only for the number of zones; the array is sized from it and filled by the second
    // call. A volume without zones is reported as bad data, which also makes zones[0] valid below.
    accessor->GetBlockZones(nullptr, 0, &count);
    if (count == 0) return MakeResult(__LINE__, MODULE_MERGE, RC_BAD_DATA);
    std::vector<VoBlockZoneInfo> zones(count);
    if (Failed(r = accessor->GetBlockZones(zones.data(), count, &count))) return r;
    const uint32_t sectorSize = zones[0].sectorSize;
    uint64_t sectors = 0;
    // The zones need not be in order, because the highest last sector decides: zones ending at 99
    // and 299 give 300 sectors. The sector size of the first zone is used for the whole volume.
    for (const VoBlockZoneInfo& z : zones) sectors = std::max<uint64_t>(sectors, z.lastSector + 1);
    // The buffer starts as zeros, so a sector the accessor leaves unwritten reads as zero in the
    // comparison.
    bytes->assign(sectors * sectorSize, 0);
    constexpr uint32_t kChunk = 256;
    for (uint64_t s = 0; s < sectors; s += kChunk) {
        // The last chunk is cut to what remains, so the read stays inside the buffer: 300 sectors
        // are read as 256 and then 44.
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, sectors - s));
        uint32_t found = 0;
        if (Failed(r = accessor->ReadSectors(s, bytes->data() + s * sectorSize, n, &found))) return r;
    }
    return RC_OK;
}

Result RestoreEveryVersion(const std::string& folder, const std::u16string& name, const std::u16string& password,
                           std::vector<RestoredVersion>* versions, std::string* error) {
    versions->clear();
    const std::map<uint32_t, std::string> files = SetFiles(folder, plat::Utf16ToUtf8(name));
    if (files.empty()) {
        *error = "no image file of the set in " + folder;
        return MakeResult(__LINE__, MODULE_MERGE, RC_FILE_NOT_FOUND);
    }
    std::vector<VoVersionRecord> records;
    Result r = VersionRecordsOf(files.rbegin()->second, &records);
    if (Failed(r)) {
        *error = "version records of " + files.rbegin()->second;
        return r;
    }
    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (const auto& [number, path] : files) {
        if (Failed(r = user->AddImageFile(plat::Utf8ToUtf16(path).c_str()))) {
            *error = "adding " + path;
            return r;
        }
    }
    // An empty password is passed as a null pointer with length 0. The length is in bytes, so 4
    // characters count as 8.
    const char16_t* pw = password.empty() ? nullptr : password.c_str();
    if (Failed(r = user->Open(pw, static_cast<uint32_t>(password.size() * sizeof(char16_t))))) {
        *error = "opening the set";
        return r;
    }
    for (uint32_t v = 0; v < records.size() && Succeeded(r); ++v) {
        RestoredVersion restored;
        restored.backupType = records[v].identity.backupType;
        // Both ends belong to the version: files 3 to 5 make 3.
        restored.fileCount = records[v].lastFileNumber - records[v].firstFileNumber + 1;
        uint32_t volumes = 0;
        // The file is selected before the volumes are counted, because the count and the reads
        // below refer to the version the user currently shows.
        if (Succeeded(r = user->SelectLastFile(records[v].lastFileNumber))) r = user->GetVolumeCount(&volumes);
        for (uint32_t i = 0; i < volumes && Succeeded(r); ++i) {
            restored.volumes.emplace_back();
            r = ReadVolumeSectors(user.Get(), i, &restored.volumes.back());
            if (Failed(r)) *error = "version " + std::to_string(v) + ", volume " + std::to_string(i);
        }
        // The empty test keeps the more exact message that names a volume. It works only if the
        // caller passes in an empty error string.
        if (Failed(r) && error->empty()) *error = "version " + std::to_string(v);
        // A version that failed midway is appended too, so after a failure the last entry may be
        // incomplete and the result has to be checked first.
        versions->push_back(std::move(restored));
    }
    user->Close();
    return r;
}

std::string DiffRestores(const std::vector<RestoredVersion>& expected, const std::vector<RestoredVersion>& actual) {
    std::string d;
    if (expected.size() != actual.size())
        d += std::to_string(actual.size()) + " versions, expected " + std::to_string(expected.size()) + "\n";
    // Only versions present on both sides are compared; the difference in count is already in the
    // text.
    for (size_t v = 0; v < std::min(expected.size(), actual.size()); ++v) {
        const RestoredVersion &e = expected[v], &a = actual[v];
        const std::string at = "version " + std::to_string(v) + ": ";
        if (e.backupType != a.backupType)
            d += at + "backup type " + std::to_string(a.backupType) + ", expected " + std::to_string(e.backupType) +
                 "\n";
        if (e.volumes.size() != a.volumes.size()) {
            d +=
                at + std::to_string(a.volumes.size()) + " volumes, expected " + std::to_string(e.volumes.size()) + "\n";
            continue;
        }
        for (size_t i = 0; i < e.volumes.size(); ++i) {
            const auto &x = e.volumes[i], &y = a.volumes[i];
            if (x == y) continue;
            // The comparison stops at the end of the shorter volume. If 512 expected bytes are a
            // prefix of 1024 actual ones, the first difference is reported at byte 512.
            const auto m = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
            d += at + "volume " + std::to_string(i) + " has " + std::to_string(y.size()) + " bytes (expected " +
                 std::to_string(x.size()) + "), first difference at byte " + std::to_string(m.first - x.begin()) + "\n";
        }
    }
    return d;
}

}  // namespace imgmerge::test
