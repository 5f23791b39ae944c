/*
 * Keeps the changed blocks of a volume as half-open runs [first, end) of block numbers, and draws
 * random samples from the blocks outside them. Reset sizes the volume, Mark adds byte ranges in
 * whatever order they come, and Finish sorts and joins the runs. Count, At and PickUnmarked rely
 * on sorted, disjoint runs, so they belong after Finish. At moves its Walk forward only, which
 * makes a pass over ascending blocks linear.
 */
#include "tools/imgmerge/engine/ChangedBlocks.h"

#include <algorithm>
#include <new>
#include <set>

#include "frame/Trace.h"

namespace imgmerge::host {

namespace {

// `k` distinct numbers of [0, m) in ascending order (Floyd's sampling: k
// draws, whatever m is).
std::vector<uint64_t> Choose(uint64_t k, uint64_t m, std::mt19937_64& random) {
    std::set<uint64_t> chosen;
    // Needs k <= m. When t is already taken, j goes in instead, and it can't be there yet because
    // earlier rounds drew below it. For k = 2, m = 5, drawing 1 at j = 3 and 1 again at j = 4
    // gives {1, 4}.
    for (uint64_t j = m - k; j < m; ++j) {
        const uint64_t t = std::uniform_int_distribution<uint64_t>(0, j)(random);
        if (!chosen.insert(t).second) chosen.insert(j);
    }
    return {chosen.begin(), chosen.end()};
}

// The blocks the earlier version holds, in ascending order; a record out of
// order or beyond the volume is passed over.
class CHeldBlocks {
public:
    CHeldBlocks(const VoDataIndexRecord* records, uint32_t count, uint64_t blocks)
        : m_records(records), m_count(count), m_blocks(blocks) {
        Skip();
    }
    bool More() const { return m_next < m_count; }
    uint64_t Block() const { return m_records[m_next].blockNumber; }
    void Advance() {
        m_last = Block();
        m_any = true;
        ++m_next;
        Skip();
    }

private:
    // With 8 blocks, the records 5, 3, 5, 9 yield only block 5. m_any is needed because m_last
    // starts at 0, which would otherwise rule out block 0.
    void Skip() {
        while (m_next < m_count && (Block() >= m_blocks || (m_any && Block() <= m_last))) ++m_next;
    }
    const VoDataIndexRecord* m_records;
    uint32_t m_count;
    uint64_t m_blocks;
    uint32_t m_next = 0;
    uint64_t m_last = 0;
    bool m_any = false;
};

}  // namespace

void CChangedBlocks::Reset(uint64_t sizeBytes, uint32_t blockSize) {
    m_blockSize = std::max<uint32_t>(blockSize, 1);
    // Rounded up, so a partial last block counts: 10 bytes in blocks of 4 make 3.
    m_blocks = (sizeBytes + m_blockSize - 1) / m_blockSize;
    m_runs.clear();
    m_merged = 0;
}

Result CChangedBlocks::Mark(uint64_t offset, uint64_t length) {
    Result nRet = RC_OK;
    do {
        const uint64_t first = offset / m_blockSize;
        if (length == 0 || first >= m_blocks) break;
        // The length is cut so that the sum can't wrap. In blocks of 4096, offset 4000 and length
        // 200 end at byte 4199, giving the run [0, 2).
        const uint64_t last = offset + std::min(length, UINT64_MAX - offset) - 1;  // the range's last byte
        const uint64_t end = std::min(m_blocks, last / m_blockSize + 1);
        // Trackers list their extents in order: most marks extend the run before.
        if (!m_runs.empty() && first >= m_runs.back().first && first <= m_runs.back().end) {
            m_runs.back().end = std::max(m_runs.back().end, end);
            break;
        }
        try {
            m_runs.push_back({first, end});
        } catch (const std::bad_alloc&) {
            VO_FAIL(nRet, RC_NO_MEMORY);
        }
        // The first merge comes at 4097 runs, later ones once the list exceeds twice what the last
        // merge left plus 4096. Unordered marks thus keep the list bounded without a sort for each
        // of them.
        if (m_runs.size() > 2 * m_merged + 4096) Merge();
    } while (false);
    return nRet;
}

void CChangedBlocks::Merge() {
    std::sort(m_runs.begin(), m_runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    size_t kept = 0;
    // Compacts in place: `kept` never passes the run being read. [0,2) [2,5) [4,6) [8,9) becomes
    // [0,6) [8,9), as touching runs join too.
    for (const Run& r : m_runs) {
        if (kept > 0 && r.first <= m_runs[kept - 1].end) {
            m_runs[kept - 1].end = std::max(m_runs[kept - 1].end, r.end);
        } else {
            m_runs[kept++] = r;
        }
    }
    m_runs.resize(kept);
    m_merged = kept;
}

void CChangedBlocks::Finish() { Merge(); }

uint64_t CChangedBlocks::Count() const {
    uint64_t count = 0;
    for (const Run& r : m_runs) count += r.end - r.first;
    return count;
}

// `*end` is where the answer stops holding, so a caller can skip ahead. With the single run [2,5),
// block 0 gives false up to 2, block 3 true up to 5, and block 5 false up to m_blocks.
bool CChangedBlocks::At(uint64_t block, Walk* walk, uint64_t* end) const {
    while (walk->next < m_runs.size() && m_runs[walk->next].end <= block) ++walk->next;
    if (walk->next == m_runs.size()) {
        *end = m_blocks;
        return false;
    }
    const Run& run = m_runs[walk->next];
    const bool marked = run.first <= block;
    *end = marked ? run.end : run.first;
    return marked;
}

Result CChangedBlocks::PickUnmarked(uint32_t n, const VoDataIndexRecord* records, uint32_t count,
                                    std::mt19937_64& random, std::vector<uint32_t>* picked) const {
    Result nRet = RC_OK;
    try {
        picked->clear();
        uint64_t held = 0;
        Walk walk;
        uint64_t end = 0;
        for (CHeldBlocks h(records, count, m_blocks); h.More(); h.Advance())
            if (!At(h.Block(), &walk, &end)) ++held;
        // Held blocks inside a run were not counted in `held`, so nothing is subtracted twice.
        const uint64_t others = m_blocks - Count() - held;
        // Held blocks go first and others only fill the rest: n = 10 with 7 held takes all 7 and
        // at most 3 others.
        const uint64_t fromHeld = std::min<uint64_t>(n, held);
        const std::vector<uint64_t> pickHeld = Choose(fromHeld, held, random);
        const std::vector<uint64_t> pickOthers = Choose(std::min<uint64_t>(n - fromHeld, others), others, random);

        // One walk over the blocks outside the marks, held ones and others
        // each numbered from 0 as Choose numbered them.
        picked->reserve(pickHeld.size() + pickOthers.size());
        size_t nextHeld = 0, nextOther = 0;
        uint64_t seenHeld = 0, seenOthers = 0;
        // [first, stop) must contain neither marked nor held blocks. With seenOthers = 5, a pick
        // numbered 8 in [20, 30) is block 23.
        const auto takeOthers = [&](uint64_t first, uint64_t stop) {
            for (; nextOther < pickOthers.size() && pickOthers[nextOther] < seenOthers + (stop - first); ++nextOther)
                picked->push_back(static_cast<uint32_t>(first + (pickOthers[nextOther] - seenOthers)));
            seenOthers += stop - first;
        };
        CHeldBlocks h(records, count, m_blocks);
        // One more pass than there are runs, for the gap after the last one. Gaps and blocks
        // ascend, so `picked` comes out in ascending order.
        for (size_t run = 0; run <= m_runs.size(); ++run) {
            const uint64_t gapFrom = run == 0 ? 0 : m_runs[run - 1].end;
            const uint64_t gapTo = run == m_runs.size() ? m_blocks : m_runs[run].first;
            while (h.More() && h.Block() < gapFrom) h.Advance();  // marked: read anyway
            uint64_t at = gapFrom;
            for (; h.More() && h.Block() < gapTo; h.Advance()) {
                takeOthers(at, h.Block());
                // Both sides ascend, so comparing with the next pick alone is enough.
                if (nextHeld < pickHeld.size() && pickHeld[nextHeld] == seenHeld) {
                    picked->push_back(static_cast<uint32_t>(h.Block()));
                    ++nextHeld;
                }
                ++seenHeld;
                at = h.Block() + 1;
            }
            takeOthers(at, gapTo);
        }
    } catch (const std::bad_alloc&) {
        nRet = VO_ERR(RC_NO_MEMORY);
    }
    return nRet;
}

}  // namespace imgmerge::host
