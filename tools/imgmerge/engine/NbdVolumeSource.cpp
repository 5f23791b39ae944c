/*
 * Presents an NBD export as a volume, with all libnbd calls made through the table from
 * CNbdLibrary. Open connects, learns the size and what the server can answer, and may add further
 * connections, which NewLane deals out to readers. A lane uses Status to find the extents worth
 * reading and Read to fetch them, while MarkChanged walks the dirty bitmap on the first
 * connection. Lanes borrow their connection and refer to the source, so none may be used after
 * Close, after another Open or after the source is gone.
 */
#include "tools/imgmerge/engine/NbdVolumeSource.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "tools/imgmerge/engine/ChangedBlocks.h"
#include "tools/imgmerge/engine/NbdLibrary.h"

namespace imgmerge::host {

namespace {

constexpr const char* kAllocation = "base:allocation";
constexpr const char* kBitmapPrefix = "qemu:dirty-bitmap:";
constexpr uint32_t kDirty = 1;  // the flag of a dirty bitmap's marked extent

// libnbd keeps the last error for each thread, so this has to be called before the same thread
// makes another libnbd call.
std::string LastError(const CNbdLibrary& nbd) {
    const char* text = nbd.get_error();
    return text ? text : "unknown error";
}

// What one block status request gathers of one context.
struct StatusReply {
    const std::string* context;
    uint64_t size;
    std::vector<CNbdVolumeSource::Extent>* extents;
    bool broken = false;
};

// libnbd calls this for each context the server answers about, and a connection may have
// negotiated two, so the others are passed over. An exception must not travel through the C
// library: running out of memory is noted in the reply, and Status turns it into a failure.
int TakeExtents(void* data, const char* context, uint64_t offset, uint32_t* entries, size_t count, int*) {
    auto* reply = static_cast<StatusReply*>(data);
    if (*reply->context != context) return 0;
    uint64_t at = offset;
    try {
        // Pairs of length and flags, one after another from `offset`.
        for (size_t i = 0; i + 1 < count && at < reply->size; i += 2) {
            // Stopping early loses nothing, since callers go on asking from the end of the last
            // extent taken.
            if (reply->extents->size() >= CNbdVolumeSource::kMaxExtents) break;
            // Cuts an extent at the end of the volume. From offset 4096, lengths 4096 and 8192
            // give [4096, 8192) and [8192, 16384); in a volume of 12288 bytes the second ends at
            // 12288.
            const uint64_t to = std::min(reply->size, at + entries[i]);
            if (to == at) break;  // an empty extent: the answer ends here
            reply->extents->push_back({at, to, entries[i + 1]});
            at = to;
        }
    } catch (const std::bad_alloc&) {
        reply->broken = true;
    }
    return 0;
}

// A reader of the export: the connection it asks and the data extents found
// last.
class CNbdLane final : public IVolumeLane {
public:
    CNbdLane(const CNbdVolumeSource& source, nbd_handle* handle) : m_source(source), m_handle(handle) {}

    // Finds the next run at or after offset that is not known to read as zeros; from and to both
    // equal to the size mean that none is left.
    void DataExtent(uint64_t offset, uint64_t* from, uint64_t* to) override {
        const uint64_t size = m_source.Size();
        // Without allocation answers the whole volume counts as one data extent, so from can lie
        // before offset.
        if (!m_source.AnswersAllocation()) {
            *from = offset >= size ? size : 0;
            *to = size;
            return;
        }
        for (uint64_t at = offset;;) {
            if (at >= size) {
                *from = *to = size;
                return;
            }
            if (at < m_knownFrom || at >= m_knownTo) {
                if (!Ask(at)) {
                    *from = at;  // the server cannot tell: the rest is read
                    *to = size;
                    return;
                }
            }
            while (m_next < m_extents.size() && m_extents[m_next].to <= at) ++m_next;
            // Only the zero flag lets a range be skipped. A hole without it is treated as data,
            // because its content is not promised to be zeros.
            size_t i = m_next;
            while (i < m_extents.size() && (m_extents[i].flags & LIBNBD_STATE_ZERO)) ++i;
            if (i == m_extents.size()) {
                at = m_knownTo;  // zeros up to where the answer ends
                continue;
            }
            *from = std::max(at, m_extents[i].from);
            // Joins neighbouring data extents: zeros to 4096, then data to 8192 and data to 12288,
            // give [4096, 12288) for offset 0. A run that goes on past the known answer is
            // reported in pieces, one for each answer.
            for (*to = m_extents[i].to; i + 1 < m_extents.size() && !(m_extents[i + 1].flags & LIBNBD_STATE_ZERO);)
                *to = m_extents[++i].to;
            return;
        }
    }

    Result ReadInto(uint64_t offset, iovec* parts, int count, std::string* problem) override {
        Result nRet = RC_OK;
        do {
            uint64_t total = 0;
            for (int i = 0; i < count; ++i) total += parts[i].iov_len;
            uint8_t* into = nullptr;
            if (count == 1) {
                into = static_cast<uint8_t*>(parts[0].iov_base);
            } else {
                // One request for the whole range, however its places lie.
                try {
                    m_bounce.resize(static_cast<size_t>(total));
                } catch (const std::bad_alloc&) {
                    VO_FAIL(nRet, RC_NO_MEMORY);
                }
                into = m_bounce.data();
            }
            const uint64_t size = m_source.Size();
            // The range may reach past the end of the volume, and that part is filled with zeros
            // instead of requested. With a size of 10000, 4096 bytes at 8192 become 1808 read and
            // 2288 zeroed.
            const uint64_t readable = offset < size ? std::min(total, size - offset) : 0;
            VO_CHECK(nRet, m_source.Read(m_handle, offset, into, readable, problem));
            std::memset(into + readable, 0, static_cast<size_t>(total - readable));
            if (count == 1) break;
            const uint8_t* from = m_bounce.data();
            for (int i = 0; i < count; ++i) {
                std::memcpy(parts[i].iov_base, from, parts[i].iov_len);
                from += parts[i].iov_len;
            }
        } while (false);
        return nRet;
    }

private:
    // The known range is emptied before the request, so after a failure the next DataExtent asks
    // again. The problem text is dropped because the caller falls back to reading everything.
    bool Ask(uint64_t at) {
        m_extents.clear();
        m_next = 0;
        m_knownFrom = m_knownTo = 0;
        std::string problem;
        if (Failed(m_source.Status(m_handle, kAllocation, at, &m_extents, &problem))) return false;
        m_knownFrom = at;
        // Status fails on an empty list, so there is a last extent here, and it ends past `at`;
        // this is what keeps the loop in DataExtent moving.
        m_knownTo = m_extents.back().to;
        return true;
    }

    const CNbdVolumeSource& m_source;
    // Borrowed: the source closes it, and several lanes may share it.
    nbd_handle* m_handle;
    std::vector<CNbdVolumeSource::Extent> m_extents;  // the last answer, [m_knownFrom, m_knownTo)
    // The first extent that ends after the last offset looked up. It only moves forward until the
    // next answer, so rising offsets do not scan the list again.
    size_t m_next = 0;
    uint64_t m_knownFrom = 0;
    uint64_t m_knownTo = 0;
    std::vector<uint8_t> m_bounce;
};

}  // namespace

CNbdVolumeSource::~CNbdVolumeSource() { Close(); }

void CNbdVolumeSource::Close() {
    // Handles exist only once m_nbd is set, so closing a source that was never opened does not
    // touch the null table.
    for (nbd_handle* h : m_handles) {
        // A disconnect the server is told of: a closed socket alone makes it
        // complain of a broken pipe.  A connection that died just closes.
        if (m_nbd->aio_is_ready(h) == 1) (void)m_nbd->shutdown(h, 0);
        m_nbd->close(h);
    }
    m_handles.clear();
}

// Contexts are negotiated during the handshake, so they have to be added before the connection is
// made. The handle returned is not connected yet and belongs to the caller.
nbd_handle* CNbdVolumeSource::NewHandle(bool withBitmap) {
    nbd_handle* handle = m_nbd->create();
    if (!handle) return nullptr;
    // Contexts the server does not know are left out by it, not refused:
    // the first connection asks afterwards which it answers.
    if (m_nbd->add_meta_context(handle, kAllocation) == -1 ||
        (withBitmap && m_nbd->add_meta_context(handle, m_bitmapContext.c_str()) == -1)) {
        m_nbd->close(handle);
        return nullptr;
    }
    return handle;
}

Result CNbdVolumeSource::Open(const std::string& uri, const Options& options) {
    Result nRet = RC_OK;
    do {
        Close();
        m_uri = uri;
        m_nbd = CNbdLibrary::Get(&m_problem);
        if (!m_nbd) VO_FAIL(nRet, RC_UNAVAILABLE);
        m_bitmapContext = options.bitmap.empty() ? std::string() : kBitmapPrefix + options.bitmap;
        nbd_handle* first = NewHandle(!m_bitmapContext.empty());
        if (!first) {
            m_problem = "cannot start a connection to the NBD export " + uri + ": " + LastError(*m_nbd);
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // Handed to m_handles before connecting, so that the Close at the end of Open frees it
        // whichever later step fails.
        m_handles.push_back(first);
        if (m_nbd->connect_uri(first, uri.c_str()) == -1) {
            const int error = m_nbd->get_errno();
            m_problem = "cannot connect to the NBD export " + uri + ": " + LastError(*m_nbd);
            // A URI libnbd does not take is one of the command line.
            VO_FAIL(nRet, error == EINVAL || error == ENOTSUP ? RC_INVALID_ARG : RC_OPEN_FAILED);
        }
        const int64_t size = m_nbd->get_size(first);
        if (size < 0) {
            m_problem = "cannot learn the size of the NBD export " + uri + ": " + LastError(*m_nbd);
            VO_FAIL(nRet, RC_OPEN_FAILED);
        }
        m_size = static_cast<uint64_t>(size);
        // An answer of no and an error both count as no allocation, and the volume is then read
        // whole. A bitmap that was asked for is different: without it the open fails.
        m_allocation = m_nbd->can_meta_context(first, kAllocation) == 1;
        if (!m_bitmapContext.empty() && m_nbd->can_meta_context(first, m_bitmapContext.c_str()) != 1) {
            m_problem = "the NBD export " + uri + " has no dirty bitmap " + options.bitmap + " (context " +
                        m_bitmapContext + "); qemu-nbd exports one with -B " + options.bitmap;
            VO_FAIL(nRet, RC_INVALID_ARG);
        }
        // A server that names no limit gives 0 and an error gives -1; both fall below 4096 and
        // leave the request size as it was.
        const int64_t largest = m_nbd->get_block_size(first, LIBNBD_SIZE_MAXIMUM);
        if (largest >= 4096) m_maxRequest = std::min<uint64_t>(m_maxRequest, static_cast<uint64_t>(largest));
        // Several connections are used only if the server declares them consistent with each
        // other. The number includes the first one, so 4 asks for three more.
        if (options.connections > 1 && m_nbd->can_multi_conn(first) == 1) OpenFurther(options.connections);
    } while (false);
    if (Failed(nRet)) Close();
    return nRet;
}

// Failure here is no error, since the first connection is enough to read the volume. A further
// connection must match it in size and in allocation support, because all lanes share the source's
// single values for both.
void CNbdVolumeSource::OpenFurther(uint32_t connections) {
    using Clock = std::chrono::steady_clock;
    while (m_handles.size() < connections) {
        // No bitmap context is needed here: MarkChanged asks only the first connection.
        nbd_handle* handle = NewHandle(false);
        if (!handle) break;
        bool ready = false;
        if (m_nbd->aio_connect_uri(handle, m_uri.c_str()) == 0) {
            const auto deadline = Clock::now() + std::chrono::milliseconds(kFurtherConnectionMs);
            while (m_nbd->aio_is_connecting(handle) == 1) {
                // The time left is worked out anew each round, as poll returns on any event. It
                // has to be positive, because a negative timeout would make poll wait without
                // limit.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0 || m_nbd->poll(handle, static_cast<int>(left.count())) == -1) break;
            }
            // Another export behind the same name would be another volume.
            ready = m_nbd->aio_is_ready(handle) == 1 && m_nbd->get_size(handle) == static_cast<int64_t>(m_size) &&
                    m_nbd->can_meta_context(handle, kAllocation) == (m_allocation ? 1 : 0);
        }
        if (!ready) {
            m_nbd->close(handle);  // the server takes no more clients: go on with those it took
            break;
        }
        try {
            m_handles.push_back(handle);
        } catch (const std::bad_alloc&) {
            // The handle is not in the list yet, so Close would not find it.
            m_nbd->close(handle);
            break;
        }
    }
}

std::unique_ptr<IVolumeLane> CNbdVolumeSource::NewLane(uint32_t index) {
    // With two connections, lanes 0 and 2 share the first and lane 1 has the second. The source
    // has to be open, or the division would be by zero.
    return std::make_unique<CNbdLane>(*this, m_handles[index % m_handles.size()]);
}

Result CNbdVolumeSource::Status(nbd_handle* handle, const std::string& context, uint64_t offset,
                                std::vector<Extent>* extents, std::string* problem) const {
    Result nRet = RC_OK;
    do {
        extents->clear();
        StatusReply reply{&context, m_size, extents};
        // Needs offset < m_size, or the subtraction wraps; both callers stop at the size first.
        // The answer may cover less than was asked.
        const uint64_t length = std::min(kStatusBytes, m_size - offset);
        const int asked =
            m_nbd->block_status(handle, length, offset, nbd_extent_callback{TakeExtents, &reply, nullptr}, 0);
        // A server silent about this context leaves the list empty. Requiring an extent that
        // starts at offset means that callers who go on from the last extent's end always advance.
        if (asked == -1 || reply.broken || extents->empty() || extents->front().from != offset) {
            *problem = "cannot ask the NBD export " + m_uri + " about its " + context + ": " +
                       (asked == -1 ? LastError(*m_nbd) : std::string("no answer"));
            VO_FAIL(nRet, RC_READ_FAILED);
        }
    } while (false);
    return nRet;
}

Result CNbdVolumeSource::Read(nbd_handle* handle, uint64_t offset, uint8_t* into, uint64_t length,
                              std::string* problem) const {
    Result nRet = RC_OK;
    for (uint64_t done = 0; done < length;) {
        // Splits the read at the request limit: with a limit of 1 MiB, 2.5 MiB go out as 1, 1 and
        // 0.5. A length of 0 sends nothing.
        const uint64_t step = std::min(length - done, m_maxRequest);
        if (m_nbd->pread(handle, into + done, static_cast<size_t>(step), offset + done, 0) == -1) {
            *problem = "cannot read the NBD export " + m_uri + " at byte " + std::to_string(offset + done) + ": " +
                       LastError(*m_nbd);
            VO_FAIL(nRet, RC_READ_FAILED);
        }
        done += step;
    }
    return nRet;
}

Result CNbdVolumeSource::MarkChanged(CChangedBlocks* changed, std::string* problem) {
    Result nRet = RC_OK;
    do {
        if (m_bitmapContext.empty() || m_handles.empty()) {
            *problem = "no dirty bitmap of the NBD export " + m_uri + " was asked for";
            VO_FAIL(nRet, RC_UNSUPPORTED);
        }
        std::vector<Extent> extents;
        // The test of nRet ends the walk once a Mark has failed, and the one below keeps Finish
        // from closing a set that is only partly marked.
        for (uint64_t at = 0; at < m_size && Succeeded(nRet);) {
            VO_CHECK(nRet, Status(m_handles[0], m_bitmapContext, at, &extents, problem));
            for (const Extent& e : extents) {
                if (e.flags & kDirty) VO_CHECK(nRet, changed->Mark(e.from, e.to - e.from));
            }
            at = extents.back().to;
        }
        if (Succeeded(nRet)) changed->Finish();
    } while (false);
    return nRet;
}

}  // namespace imgmerge::host
