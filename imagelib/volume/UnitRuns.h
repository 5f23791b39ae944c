// ForEachUnitRun: the sectors of one block cut into runs of units that are
// all present or all absent.
//
// A block stores only its present units, packed one after the other, so a
// run of present units is one copy out of the unit data and a run of absent
// ones is one fill; whoever reads a block walks it this way and does its own
// copying and counting per run.
#pragma once

#include <algorithm>
#include <cstdint>

namespace imgmerge {

// Sectors [firstSector, endSector) of a block whose units are all present
// or all absent; the units from firstUnit up to endUnit hold them (the
// first and the last may be cut).
struct UnitRun {
    uint64_t firstSector = 0;
    uint64_t endSector = 0;
    uint64_t firstUnit = 0;
    uint64_t endUnit = 0;  // the first unit after the run
    bool present = false;

    uint64_t Sectors() const { return endSector - firstSector; }
    // How far into firstUnit the run starts, in sectors.
    uint64_t SectorInUnit(uint64_t sectorsPerUnit) const { return firstSector - firstUnit * sectorsPerUnit; }
};

// Calls visit(run) for each run of sectors [firstSector,
// endSector) of a block, in order; present(unit) says whether a unit is
// stored.  Sectors are counted from the block's start.
template <typename Present, typename Visit>
void ForEachUnitRun(uint64_t firstSector, uint64_t endSector, uint64_t sectorsPerUnit, Present&& present,
                    Visit&& visit) {
    uint64_t sector = firstSector;
    while (sector < endSector) {
        UnitRun run;
        run.firstSector = sector;
        run.firstUnit = sector / sectorsPerUnit;
        run.present = present(run.firstUnit);
        run.endUnit = run.firstUnit + 1;
        while (run.endUnit * sectorsPerUnit < endSector && present(run.endUnit) == run.present) ++run.endUnit;
        run.endSector = std::min(endSector, run.endUnit * sectorsPerUnit);
        visit(run);
        sector = run.endSector;
    }
}

}  // namespace imgmerge
