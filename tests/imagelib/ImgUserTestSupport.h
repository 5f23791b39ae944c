// Helpers of the image user and accessor tests: opening users over the
// files of a chain, the zones and data index records of a volume, where a
// stream position lies on disk, and byte edits of image files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/InterfaceImpl.h"
#include "imagelib/file/VoFile.h"
#include "imagelib/file/VoImgReader.h"
#include "imagelib/image/VoImgUser.h"
#include "imagelib/volume/VoVolDataUser.h"
#include "imagelib/volume/VoVolNorAccessor.h"
#include "platform/Platform.h"
#include "support/ImageChainBuilder.h"
#include "support/TempFolder.h"

namespace imgmerge::test {

inline std::u16string U16(const std::string& s) { return plat::Utf8ToUtf16(s); }

inline const char16_t* PasswordOf(const CImageChainBuilder& chain) {
    return chain.Options().password.empty() ? nullptr : chain.Options().password.c_str();
}
inline uint32_t PasswordBytes(const CImageChainBuilder& chain) {
    return static_cast<uint32_t>(chain.Options().password.size() * sizeof(char16_t));
}

// A user holding `files`, opened with the chain's password; `opened` is Open's result.
inline ComPtr<CVoImgUser> UserOver(const CImageChainBuilder& chain, const std::vector<std::string>& files,
                                   Result* opened = nullptr) {
    ComPtr<CVoImgUser> user(new CVoImgUser());
    for (const std::string& file : files) EXPECT_EQ(user->AddImageFile(U16(file).c_str()), RC_OK) << file;
    const Result r = user->Open(PasswordOf(chain), PasswordBytes(chain));
    if (opened) {
        *opened = r;
    } else {
        EXPECT_EQ(r, RC_OK);
    }
    return user;
}

inline ComPtr<IVoVolNorAccessor> AccessorOf(CVoImgUser* user, uint32_t volume, uint32_t kind = kVolKindNor) {
    IVoVolNorAccessor* accessor = nullptr;
    EXPECT_EQ(user->GetVolAccessor(volume, kind, &accessor), RC_OK) << "volume " << volume;
    return ComPtr<IVoVolNorAccessor>(accessor);
}

inline std::vector<VoBlockZoneInfo> ZonesOf(IVoVolNorAccessor* accessor) {
    uint32_t count = 0;
    accessor->GetBlockZones(nullptr, 0, &count);
    std::vector<VoBlockZoneInfo> zones(count);
    if (count) {
        EXPECT_EQ(accessor->GetBlockZones(zones.data(), count, &count), RC_OK);
    }
    return zones;
}

// The data index records of a zone in block order (the zone list must be loaded).
inline std::vector<VoDataIndexRecord> RecordsOf(IVoVolNorAccessor* accessor, uint32_t zone) {
    auto* source = dynamic_cast<IVoVolZoneTableSource*>(accessor);
    EXPECT_NE(source, nullptr);
    VoBlockZoneInfo info{};
    const CDataIndexTable* table = nullptr;
    if (!source || Failed(source->GetZoneTable(zone, &info, &table)) || !table) return {};
    return std::vector<VoDataIndexRecord>(table->Records(), table->Records() + table->Count());
}

inline std::vector<uint8_t> TailItemOf(CVoImgUser* user, uint32_t identifier) {
    uint32_t length = 0;
    user->GetTailItem(identifier, nullptr, 0, &length);
    std::vector<uint8_t> bytes(length);
    if (length) {
        EXPECT_EQ(user->GetTailItem(identifier, bytes.data(), length, &length), RC_OK);
    }
    return bytes;
}

template <class T>
std::vector<T> RecordsIn(const std::vector<uint8_t>& bytes) {
    std::vector<T> records(bytes.size() / sizeof(T));
    if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(T));
    return records;
}

// The data zone descriptor a file carries.
inline VoDataZone DataZoneOf(const std::string& path) {
    VoDataZone zone{};
    ComPtr<CVoFile> file(new CVoFile());
    ComPtr<CVoImgReader> reader(new CVoImgReader());
    EXPECT_EQ(file->Open(U16(path).c_str(), VO_OPEN_READ), RC_OK) << path;
    EXPECT_EQ(reader->Init(file.Get()), RC_OK) << path;
    EXPECT_EQ(reader->GetItem(kItemDataZone, &zone, sizeof(zone), nullptr, 0), RC_OK) << path;
    return zone;
}

// Where a stream position of the chain lies: the file and the byte offset in it.
struct DiskSpot {
    uint32_t fileNumber = 0;
    std::string path;
    uint64_t offset = 0;
};
inline DiskSpot SpotOf(const CImageChainBuilder& chain, uint64_t position) {
    for (uint32_t n = 0; n < chain.Files().size(); ++n) {
        const VoDataZone zone = DataZoneOf(chain.Files()[n]);
        if (position >= zone.firstPosition && position < zone.firstPosition + zone.dataLength)
            return {n, chain.Files()[n], zone.dataOffset + (position - zone.firstPosition)};
    }
    ADD_FAILURE() << "stream position " << position << " lies in no file";
    return {};
}

inline void FlipByte(const std::string& path, uint64_t offset) {
    std::string bytes = ReadWholeFile(path);
    ASSERT_LT(offset, bytes.size()) << path;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
    ASSERT_TRUE(WriteWholeFile(path, bytes));
}

inline void Truncate(const std::string& path, uint64_t size) {
    std::string bytes = ReadWholeFile(path);
    ASSERT_LT(size, bytes.size());
    bytes.resize(size);
    ASSERT_TRUE(WriteWholeFile(path, bytes));
}

// The name of the file the user's last read came from.
inline std::string LastReadFile(CVoImgUser* user) {
    char16_t name[300] = {};
    uint32_t size = sizeof(name);
    EXPECT_EQ(user->VolDataUser()->GetFileName(name, &size), RC_OK);
    return plat::Utf16ToUtf8(name);
}

}  // namespace imgmerge::test
