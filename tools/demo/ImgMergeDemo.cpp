// A small host of libImgMerge.so: it loads the library the way the backup
// product does, creates a merger, shows its progress record, installs a
// message callback, shows how refused requests are reported, runs Recovery on
// an empty folder and releases everything again.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "imgmerge/ImgMerge.h"

namespace {

using imgmerge::IVoCreator;
using imgmerge::IVoImgMerger;
using imgmerge::Result;

// Loads the merger library from a folder beside its own, gets a factory from it and a merger from
// the factory, and prints what the calls return. Results pass through Explain, which splits the
// number into code, module and line; text crosses the interface as UTF-16, so ToUtf16 and ToUtf8
// convert on the way in and out. The merger reports back through OnHostMessage, which counts into
// a variable of main. Refused requests do not change the exit status, which is 1 only when no
// merger could be made.
std::string OwnFolder() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    // readlink adds no terminator, so the string is built from the count it returns.
    const std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/'));
}

std::u16string ToUtf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the top bits and the number of bytes to follow. C3 A9 starts with cp
        // 0x03 and extra 1, then becomes (0x03 << 6) | 0x29 = 0xE9. The input is expected to be
        // valid UTF-8.
        uint32_t cp = c;
        size_t extra = 0;
        if (c >= 0xF0) cp = c & 0x07, extra = 3;
        else if (c >= 0xE0) cp = c & 0x0F, extra = 2;
        else if (c >= 0xC0) cp = c & 0x1F, extra = 1;
        for (size_t k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        i += 1 + extra;
        // Beyond 16 bits a surrogate pair is needed: 0x1F600 leaves 0xF600, which splits into
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string ToUtf8(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        uint32_t cp = *text;
        // text[1] can be read because text[0] is not the terminator. A surrogate without its
        // partner is not joined and goes out as three bytes of its own.
        if (cp >= 0xD800 && cp <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// "0x00C4F009 = RC_INVALID_ARG (invalid argument), module 243, line 12".
void Explain(const char* what, Result r) {
    const uint32_t code = imgmerge::ResultCode(r);
    const char* name = imgmerge::ResultCodeName(code);
    const char* meaning = imgmerge::ResultCodeMeaning(code);
    std::printf("%-40s 0x%08X", what, r);
    if (code == 0) {
        std::printf("  success\n");
        return;
    }
    // The two lookups are tested for null because %s must be given a real string.
    std::printf("  code 0x%03X %s (%s), module %u, line %u\n", code, name ? name : "?",
                meaning ? meaning : "unknown code", imgmerge::ResultModule(r), imgmerge::ResultLine(r));
}

// Copied and not cast, so the offset need not be aligned; the value is read in the machine's byte
// order.
uint32_t U32At(const uint8_t* block, size_t offset) {
    uint32_t v;
    std::memcpy(&v, block + offset, sizeof v);
    return v;
}

void ShowProgress(IVoImgMerger* merger) {
    uint8_t record[imgmerge::progress::kSize] = {};
    const Result r = merger->GetProgressInfo(record);
    if (imgmerge::Failed(r)) {
        Explain("GetProgressInfo", r);
        return;
    }
    namespace p = imgmerge::progress;
    const char* states[] = {"?", "?", "stopped", "idle", "running", "finished"};
    const uint32_t state = U32At(record, p::kState);
    // The precision in %.4s stops after four bytes, so the magic needs no terminator, and the
    // state is tested against 6 before it indexes the names.
    std::printf(
        "progress record (600 bytes): magic \"%.4s\", state %u (%s), elapsed %u ms, percent %u/%u, "
        "last result 0x%08X\n",
        reinterpret_cast<const char*>(record), state, state < 6 ? states[state] : "?", U32At(record, p::kElapsedMs),
        U32At(record, p::kPercent), U32At(record, p::kPercent2), U32At(record, p::kResult));
}

// The host's message function: step messages carry their text at offset 200.
uint32_t OnHostMessage(const void* message, uint32_t, void*, uint32_t, uintptr_t context) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    // The context is the address of main's counter, handed over through SetCallback; it has to
    // stay valid for as long as messages can arrive.
    ++*reinterpret_cast<int*>(context);
    const uint32_t kind = U32At(bytes, imgmerge::hostmsg::kKind);
    if (kind == imgmerge::hostmsg::kKindStep) {
        char16_t text[272] = {};
        // Copies 542 of the 544 bytes, so the last unit stays zero and ends the string even if the
        // message has no terminator.
        std::memcpy(text, bytes + imgmerge::hostmsg::kStepText, sizeof text - sizeof(char16_t));
        std::printf("host message: step \"%s\"\n", ToUtf8(text).c_str());
    } else {
        std::printf("host message: kind %u\n", kind);
    }
    return 0;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string library = OwnFolder() + "/../lib/libImgMerge.so";
    // RTLD_NOW makes a function that cannot be resolved fail here and not in a later call.
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    std::printf("loaded %s\n", library.c_str());
    auto createObject = reinterpret_cast<VOCreateObjectFn>(dlsym(module, "VOCreateObject"));
    auto canUnloadNow = reinterpret_cast<VOCanUnloadNowFn>(dlsym(module, "VOCanUnloadNow"));
    if (!createObject || !canUnloadNow) {
        std::fprintf(stderr, "the library lacks its exports\n");
        dlclose(module);
        return 1;
    }

    IVoCreator* factory = nullptr;
    const Result created = createObject(imgmerge::kInterfaceVersion, imgmerge::kTypeIdImgMerger, &factory);
    Explain("VOCreateObject", created);
    if (imgmerge::Failed(created) || !factory) {
        dlclose(module);
        return 1;
    }
    std::printf("factory type id 0x%X\n", factory->GetTypeId());
    auto* merger = static_cast<IVoImgMerger*>(factory->CreateInstance());
    // Released before the check below, so that neither path leaves a reference to the factory
    // behind.
    factory->Release();
    if (!merger) {
        std::fprintf(stderr, "the factory made no merger\n");
        dlclose(module);
        return 1;
    }
    std::printf("VOCanUnloadNow while a merger is held: %u\n", canUnloadNow());
    ShowProgress(merger);

    int messages = 0;
    uint32_t hostBlock[imgmerge::kHostBlockWords] = {};
    hostBlock[0] = 0x0D3E0000;
    Explain("SetCallback", merger->SetCallback(&OnHostMessage, reinterpret_cast<uintptr_t>(&messages), 0, hostBlock));

    // mkdtemp writes the final name into this array, so it must be writable, and folder points to
    // it.
    char scratch[] = "/tmp/imgmerge-demo-XXXXXX";
    const char* folder = mkdtemp(scratch);
    const std::u16string missingSet = ToUtf16(std::string(folder ? folder : "/tmp") + "/missing/set_0.kzi");

    std::printf("\nrefused requests:\n");
    Explain("Init begin 5 > end 4", merger->Init(missingSet.c_str(), nullptr, imgmerge::BACKUP_FULL, 5, 4));
    Explain("Init on a missing set", merger->Init(missingSet.c_str(), nullptr, imgmerge::BACKUP_FULL, 0, 0));
    Explain("Stop before a successful Init", merger->Stop(0));
    Explain("Merge before a successful Init", merger->Merge());
    ShowProgress(merger);

    std::printf("\nrecovery:\n");
    const std::u16string emptyFolder = ToUtf16(folder ? folder : "/tmp/imgmerge-demo-none");
    std::printf("Recovery of the empty folder %s\n", folder ? folder : "(none)");
    Explain("Recovery", merger->Recovery(emptyFolder.c_str()));
    // rmdir removes only an empty folder, so one in which Recovery left files would stay.
    if (folder) rmdir(folder);

    std::printf("\nhost messages received: %d\n", messages);
    // merger must not be used after this. The library is then asked again, to set its answer
    // beside the one given while the merger was held.
    merger->Release();
    std::printf("VOCanUnloadNow after the release: %u\n", canUnloadNow());
    // The library may be unloaded now, but like the backup product this host
    // keeps it: the logger it loaded lives as long as the process.
    return 0;
}
