// The memory of a run of korvel: what its fit will allocate, estimated from
// the sizes of the arrays that the library's fits make, and what the machine
// and the process's limits can give it, so that a run that cannot fit is
// refused before it starts, with the true figure.
// State: none.
#ifndef KORVEL_CLI_MEMORY_H
#define KORVEL_CLI_MEMORY_H

#include <cstddef>
#include <string>
#include <vector>

#include "inputs.h"
#include "options.h"
#include "tables.h"

namespace korvel_cli {

// The memory of a run, in bytes.
struct RunMemory {
  std::size_t held = 0;      // what korvel holds once the inputs are read
  std::size_t needed = 0;    // what the run allocates on top of that, at its peak
  std::size_t optional = 0;  // what it uses beyond needed where there is room:
                             // the joint fit's cache of its integration grids
  std::size_t total() const { return held + needed + optional; }
};

// The run of options.method (with its bootstrap) on the inputs, on threads
// threads (as korvel_set_threads gives them). cache_budget is the most the
// joint fit's grid cache takes (grid_cache_budget()).
RunMemory run_memory(const Inputs& inputs, const Options& options, int threads,
                     std::size_t cache_budget);

// The joint fit's cache budget: min(2 GiB, physical memory / 8), as the
// library sizes it.
std::size_t grid_cache_budget();

// The least that any limit leaves the run: the machine's memory and swap,
// the control group's memory limit, the address-space limit (ulimit -v) and
// the data limit (ulimit -d). room is what the limit leaves beyond what the
// process holds now (the whole capacity for the machine's and the control
// group's, which a run's held memory counts against), what names the limit.
struct MemoryLimit {
  std::size_t room = static_cast<std::size_t>(-1);
  bool counts_held = false;  // room is a capacity that held counts against
  std::string what;          // "" when no limit is known
};
std::vector<MemoryLimit> memory_limits();

// What a run needs: "about N beside the M of its inputs (and up to C more
// for its grid cache where there is room)".
std::string describe(const RunMemory& need);

// The line that refuses the run, or "" when every limit leaves it room for
// what it needs (the optional cache is left to what there is).
std::string memory_refusal(const RunMemory& need, const std::vector<MemoryLimit>& limits,
                           int samples, int genes);

// The limit that leaves need the least room, or null when none is known.
const MemoryLimit* tightest_limit(const RunMemory& need, const std::vector<MemoryLimit>& limits);

// Bytes in the unit that suits them: "12 MB", "2.4 GB", "1.8 TB" (units of
// 2^20, 2^30, 2^40 bytes).
std::string memory_text(std::size_t bytes);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_MEMORY_H
