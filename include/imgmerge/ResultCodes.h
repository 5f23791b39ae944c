// Result codes of the image-merge library.
//
// A result code is a u32: bits 31..20 hold the source line that detected the
// failure, bits 19..12 the module number, bits 11..0 the error code. Success is
// tested on the low twelve bits only.
#pragma once

#include <cstdint>

namespace imgmerge {

using Result = uint32_t;

// Module numbers that appear in result codes (and in traces).
enum Module : uint32_t {
    MODULE_MERGE = 0xF3,    // all of the library's own code
    MODULE_TEMPDIR = 0xF2,  // the recovery-folder class
    MODULE_CRYPTO = 0x06,   // MD5 and AES routines
    MODULE_INIFILE = 0x55,  // trace argument of the language-file reader only
};

// One list of the error codes: name, value, meaning.  It generates the
// constants below and the texts that hosts print.
#define IMGMERGE_RESULT_CODES(X)                                                       \
    X(RC_OK, 0x000, "success")                                                         \
    X(RC_FAILED, 0x001, "object used in the wrong state, or damaged image data")       \
    X(RC_UNAVAILABLE, 0x002, "interface version or sibling component not available")   \
    X(RC_NOT_READY, 0x005, "not initialised or opened, or a required part is missing") \
    X(RC_UNSUPPORTED, 0x006, "request not supported by this object or selection")      \
    X(RC_BUSY, 0x007, "object busy or already open")                                   \
    X(RC_NO_MEMORY, 0x008, "out of memory, or a short read into a fresh buffer")       \
    X(RC_INVALID_ARG, 0x009, "invalid argument")                                       \
    X(RC_NO_OBJECT, 0x00A, "required object missing or of the wrong class")            \
    X(RC_DISK_FULL, 0x00B, "disk full")                                                \
    X(RC_BAD_DATA, 0x00C, "inconsistent data in an image, index or track log")         \
    X(RC_BAD_PATH, 0x00D, "file name too long")                                        \
    X(RC_BUFFER_TOO_SMALL, 0x00E, "buffer too small")                                  \
    X(RC_NET_NAME_DELETED, 0x00F, "network name no longer available")                  \
    X(RC_OUT_OF_RANGE, 0x017, "position, count or index out of range")                 \
    X(RC_STOPPED, 0x01A, "stopped on request")                                         \
    X(RC_CANNOT_MAKE, 0x01E, "cannot make the file")                                   \
    X(RC_DUPLICATE, 0x027, "duplicate entry")                                          \
    X(RC_TARGET_LOST, 0x02D, "file lost while writing")                                \
    X(RC_PASSWORD_MISMATCH, 0x030, "wrong password")                                   \
    X(RC_DIGEST_FAILED, 0x031, "digest computation failed")                            \
    X(RC_NOT_FOUND, 0x037, "volume or block not present")                              \
    X(RC_NO_FULL_BACKUP, 0x080, "first version is not a full backup")                  \
    X(RC_VERSION_OUT_OF_RANGE, 0x081, "image file of an unknown version")              \
    X(RC_BAD_FILE_SIZE, 0x084, "image file size not a multiple of its sector size")    \
    X(RC_SYSTEM_CALL_FAILED, 0x100, "file-system call failed")                         \
    X(RC_FILE_NOT_FOUND, 0x104, "file not found")                                      \
    X(RC_OPEN_FAILED, 0x105, "cannot open, create or rename the file")                 \
    X(RC_READ_FAILED, 0x106, "read failed")                                            \
    X(RC_WRITE_FAILED, 0x107, "write failed")                                          \
    X(RC_POSITION_MISMATCH, 0x109, "seek or size change ended elsewhere")              \
    X(RC_DELETE_FAILED, 0x10D, "cannot delete the file")                               \
    X(RC_POSITION_NOT_FOUND, 0x10E, "data stream position beyond the last image file") \
    X(RC_CREATE_DIR_FAILED, 0x111, "cannot create the recovery folder")                \
    X(RC_BAD_CONVERTER, 0x245, "unknown data converter or parameter")                  \
    X(RC_REMOVE_DIR_FAILED, 0x354, "cannot remove the recovery folder")                \
    X(RC_EVENT_NOT_HANDLED, 0x703, "event not handled / wait and retry")               \
    X(RC_NOT_PRESENT, 0x970, "listed image file not present")                          \
    X(RC_FILE_IN_USE, 0x971, "file in use")

enum ErrorCode : uint32_t {
#define IMGMERGE_RC_ENUM(name, value, text) name = value,
    IMGMERGE_RESULT_CODES(IMGMERGE_RC_ENUM)
#undef IMGMERGE_RC_ENUM
};

constexpr uint32_t kLineBits = 12, kModuleBits = 8, kCodeBits = 12;
static_assert(kLineBits + kModuleBits + kCodeBits == 32, "result code fields fill a u32");

constexpr Result MakeResult(uint32_t line, uint32_t module, uint32_t code) {
    return ((line & 0xFFFu) << 20) | ((module & 0xFFu) << 12) | (code & 0xFFFu);
}
constexpr uint32_t ResultCode(Result r) { return r & 0xFFFu; }
constexpr uint32_t ResultModule(Result r) { return (r >> 12) & 0xFFu; }
constexpr uint32_t ResultLine(Result r) { return r >> 20; }
constexpr bool Succeeded(Result r) { return ResultCode(r) == 0; }
constexpr bool Failed(Result r) { return ResultCode(r) != 0; }

static_assert(ResultCode(MakeResult(4095, 0xF3, 0x009)) == 0x009);
static_assert(ResultModule(MakeResult(4095, 0xF3, 0x009)) == 0xF3);
static_assert(ResultLine(MakeResult(4095, 0xF3, 0x009)) == 4095);
static_assert(Succeeded(0xFFF00000u), "upper bits alone do not make a failure");

// The constant name of an error code ("RC_INVALID_ARG"), or nullptr when unknown.
constexpr const char* ResultCodeName(uint32_t code) {
    switch (code & 0xFFFu) {
#define IMGMERGE_RC_NAME(name, value, text) \
    case value: return #name;
        IMGMERGE_RESULT_CODES(IMGMERGE_RC_NAME)
#undef IMGMERGE_RC_NAME
    default: return nullptr;
    }
}

// A short English meaning of an error code, or nullptr when unknown.
constexpr const char* ResultCodeMeaning(uint32_t code) {
    switch (code & 0xFFFu) {
#define IMGMERGE_RC_TEXT(name, value, text) \
    case value: return text;
        IMGMERGE_RESULT_CODES(IMGMERGE_RC_TEXT)
#undef IMGMERGE_RC_TEXT
    default: return nullptr;
    }
}

}  // namespace imgmerge
