// A chain of versions made with `imgmerge backup` as a user makes one, with
// what every version restores to, for the tests of `imgmerge merge`: after a
// merge of B..E every surviving version must restore to the bytes it did.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CliRun.h"

namespace imgmerge::test {

struct ChainOptions {
    std::vector<std::string> kinds;  // "full", "incremental", "differential", one per version
    std::string compress = "zlib";
    std::string maxFileSize = "128K";
    uint32_t volumes = 1;
    size_t volumeSize = 512 * 1024;
    std::string password;  // "" for none
    uint64_t seed = 71;
};

class CMergeChain {
public:
    // Makes the set DIR/sets/disk; false (with the failing run in *failure) when a backup fails.
    bool Make(const std::string& dir, const ChainOptions& options, std::string* failure);

    const std::string& Set() const { return m_set; }
    const std::string& Folder() const { return m_folder; }
    const CliEnv& Env() const { return m_env; }
    // states[v][volume]: what version v restores to.
    const std::vector<std::vector<std::vector<uint8_t>>>& States() const { return m_states; }
    // Versions B..E become one version B restoring as E did; later ones move down.
    void ApplyMerge(uint32_t begin, uint32_t end);

    CliResult Run(std::vector<std::string> args, CliEnv extra = {}) const;
    // Every version restores to its state; "" when it does, else what differs.
    std::string CheckRestores() const;
    // Names and bytes of every file in the set's folder (recursively).
    std::map<std::string, std::string> Snapshot() const;
    // The kinds `list --json` shows, in version order.
    std::vector<std::string> ListedKinds() const;

private:
    std::string m_dir, m_folder, m_set;
    CliEnv m_env;
    ChainOptions m_options;
    std::vector<std::vector<std::vector<uint8_t>>> m_states;
};

}  // namespace imgmerge::test
