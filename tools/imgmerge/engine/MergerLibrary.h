// libImgMerge.so as every host uses it: loaded with dlopen, its class factory
// from VOCreateObject, one merger made by the factory.  The library stays
// loaded for the process's life; the merger is released with this object.
#pragma once

#include <string>

#include "imgmerge/ImgMerge.h"

namespace imgmerge::host {

class CMergerLibrary {
public:
    CMergerLibrary() = default;
    ~CMergerLibrary();
    CMergerLibrary(const CMergerLibrary&) = delete;
    CMergerLibrary& operator=(const CMergerLibrary&) = delete;

    // Loads the library and makes a merger; on failure *problem says why.
    Result Load(std::string* problem);
    IVoImgMerger* Merger() const { return m_merger; }
    // Whether the merges keep the stored blocks of their range where they lie
    // when they can; false when the loaded library cannot.
    bool KeepStoredRunsInPlace(bool keep) const;

    // Where libImgMerge.so is looked for: ../lib beside this program's
    // folder, then this program's folder, then the dynamic loader's search.
    static std::string LibraryPath();

private:
    void* m_module = nullptr;
    IVoImgMerger* m_merger = nullptr;
};

}  // namespace imgmerge::host
