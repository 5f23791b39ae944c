// Shared between the fault-injection unit and the journal writer.
#pragma once

#include <mutex>

namespace imgmerge::plat::fault {

// The open journal, or -1 when not recording.
int JournalFd();
// Serialises the records of concurrent calls (and the journal's open/close).
std::mutex& JournalMutex();

}  // namespace imgmerge::plat::fault
