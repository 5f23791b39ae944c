// A volume read from an NBD export through libnbd.
//
// The first connection learns the export's size, the metadata contexts the
// server answers and whether it lets several connections serve one export
// (multi-conn).  Where it does, up to Options::connections are opened, each
// given a short while only: a server that takes fewer clients at once
// (qemu-nbd without -e N) leaves a further one waiting for good, and the
// backup goes on with those that answered.  Lanes are spread over the
// connections; libnbd serves one command of a connection at a time, so
// workers on connections of their own read in parallel.
//
// Block status "base:allocation" stands for SEEK_DATA: an extent the server
// calls zero is neither read nor scanned (a hole the server does not call
// zero is read: its bytes are not promised to be zeros).  The change tracker
// is the context "qemu:dirty-bitmap:NAME" of a dirty bitmap the server exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/imgmerge/engine/VolumeSource.h"

struct nbd_handle;

namespace imgmerge::host {

struct CNbdLibrary;

class CNbdVolumeSource final : public IVolumeSource {
public:
    // How long a further connection may take to be ready.
    static constexpr int kFurtherConnectionMs = 1000;
    // The most a lane asks the server in one block status request.
    static constexpr uint64_t kStatusBytes = (4ull << 30) - (1u << 20);
    // The most extents one answer is taken from; a server that cuts an export
    // finer is asked again from there.
    static constexpr size_t kMaxExtents = 1u << 16;

    CNbdVolumeSource() = default;
    ~CNbdVolumeSource() override;
    CNbdVolumeSource(const CNbdVolumeSource&) = delete;
    CNbdVolumeSource& operator=(const CNbdVolumeSource&) = delete;

    // Connects to the export at `uri`.  RC_INVALID_ARG for a URI libnbd does
    // not take or a bitmap the export does not have (misuse), RC_OPEN_FAILED
    // when the server cannot be reached; Problem() says which.
    Result Open(const std::string& uri, const Options& options);
    const std::string& Problem() const { return m_problem; }
    uint32_t Connections() const { return static_cast<uint32_t>(m_handles.size()); }

    uint64_t Size() const override { return m_size; }
    const std::string& Path() const override { return m_uri; }
    std::unique_ptr<IVolumeLane> NewLane(uint32_t index) override;
    Result MarkChanged(CChangedBlocks* changed, std::string* problem) override;
    // An export's size is fixed for the life of its connections.
    Result CheckSize(std::string*) const override { return RC_OK; }
    bool Changed() const override { return false; }

    // An extent of one metadata context.
    struct Extent {
        uint64_t from;
        uint64_t to;
        uint32_t flags;
    };
    // The extents of `context` from `offset` on, as one block status request
    // answers them, within the export; RC_READ_FAILED when it fails or
    // answers nothing.
    Result Status(nbd_handle* handle, const std::string& context, uint64_t offset, std::vector<Extent>* extents,
                  std::string* problem) const;
    // Reads [offset, offset + length) of the export into `into`, in requests
    // the server takes.
    Result Read(nbd_handle* handle, uint64_t offset, uint8_t* into, uint64_t length, std::string* problem) const;
    bool AnswersAllocation() const { return m_allocation; }

private:
    void Close();
    nbd_handle* NewHandle(bool withBitmap);
    void OpenFurther(uint32_t connections);

    const CNbdLibrary* m_nbd = nullptr;  // loaded by the first Open
    std::vector<nbd_handle*> m_handles;
    std::string m_uri;
    std::string m_bitmapContext;  // "" without a tracker
    std::string m_problem;
    uint64_t m_size = 0;
    uint64_t m_maxRequest = 32u << 20;
    bool m_allocation = false;  // the server answers base:allocation
};

}  // namespace imgmerge::host
