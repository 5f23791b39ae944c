// CVoDiskImgInfo: the image-set information reader of the current image
// format, the inner reader CDiskImgInfo tries first.
//
// Open reads the file's head and tail; a file of another format is refused
// with 0x001, which sends CDiskImgInfo to the older format.  SetPassword
// checks the password against head item 0x200002 before anything else of the
// set is read, then opens an image user over the file, which GetVersionList
// reads the versions and volumes through.
#pragma once

#include <cstdint>
#include <vector>

#include "ImgMerge/PnImgMerge/setinfo/IDiskImgInfo.h"
#include "frame/InterfaceImpl.h"

namespace imgmerge {

class CVoFile;
class CVoImgReader;
class CVoImgUser;

// Flags of the image set information block (offset 44).
constexpr uint32_t kImgInfoFlagFileLengths = 0x1;  // item 0x200202 present
constexpr uint32_t kImgInfoFlagAlways = 0x2;
constexpr uint32_t kImgInfoFlagPassword = 0x8;  // item 0x200002 present
constexpr uint32_t kImgInfoFlagBackup = 0x100;  // head item 0x200005 non-zero

// Makes a CVoDiskImgInfo (one reference), or nullptr when out of memory.
IDiskImgInfo* CreateVoDiskImgInfo();

// Plain count: the last Release closes the image set first.
class CVoDiskImgInfo : public CPlainCountImpl<IDiskImgInfo> {
public:
    CVoDiskImgInfo() = default;

    // Null out pointer: 0x001; otherwise success, out untouched.
    Result QueryInterface(uint32_t interfaceId, void** out) override;

    // 0x005 when open, 0x009 for a null path; a file of another format: 0x001.
    Result Open(const char16_t* path) override;
    // The 260-byte block; 0x001 when not open, for a null block, or when the
    // file lacks its identity, backup information, data zone or version records.
    Result GetImgInfo(void* block) override;
    // 32-byte version records, oldest first; 0x001 when not open, before a
    // successful SetPassword, or when the versions do not fit `capacity`.
    Result GetVersionList(void* records, uint32_t capacity) override;
    Result Reserved7() override;
    Result Reserved8() override;
    Result Reserved9() override;
    Result Reserved10() override;
    Result Reserved11() override;
    Result Reserved12() override;
    // length in bytes, terminator excluded.  0x030 for a wrong or missing
    // password, or a password for a set without one.
    Result SetPassword(const char16_t* password, uint32_t length) override;
    Result Close() override;
    Result Reserved15() override;
    Result Reserved16() override;

protected:
    ~CVoDiskImgInfo() override;
    void CloseBeforeDelete() override;

private:
    Result CheckPassword(const char16_t* password, uint32_t length);
    Result OpenImageUser();
    Result ReadItem(uint32_t identifier, bool fromHead, std::vector<uint8_t>* bytes, bool* present);
    void CloseAll();

    bool m_open = false;
    CVoFile* m_file = nullptr;  // one reference each while open
    CVoImgReader* m_reader = nullptr;
    CVoImgUser* m_user = nullptr;
    std::vector<uint8_t> m_password;  // the accepted password's bytes, wiped on close
};

}  // namespace imgmerge
