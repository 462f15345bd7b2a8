// The memory of a run of korvel: what its fit will hold at its peak,
// estimated from the data's sizes by formulas whose coefficients were
// measured (bench/memory), and what the machine and the process's limits can
// give it, so that a run that cannot fit is refused before it starts, with
// the true figure.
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
  std::size_t needed = 0;    // what the run holds on top of that at its peak, resident
  std::size_t optional = 0;  // what it uses beyond needed where there is room:
                             // the joint fit's cache of its integration grids
  std::size_t reserved = 0;  // address space its threads reserve beyond that (stacks)
};

// The run of options.method (with its bootstrap) on the inputs, on threads
// threads (as korvel_set_threads gives them): needed is a formula of the
// sizes with measured coefficients (memory.cpp's kPeak, bench/memory).
// cache_budget is the most the joint fit's grid cache takes
// (grid_cache_budget()).
RunMemory run_memory(const Inputs& inputs, const Options& options, int threads,
                     std::size_t cache_budget);

// The joint fit's cache budget: min(2 GiB, physical memory / 8), as the
// library sizes it.
std::size_t grid_cache_budget();

// The limits on a run's memory: the machine's memory and swap and the
// control group's memory limit, capacities that what korvel holds counts
// against, and the process's address-space limit (ulimit -v) and data limit
// (ulimit -d), whose room is what they leave beyond what the process holds
// now. The library sizes the grid cache by the machine's memory alone, so it
// counts against every other limit in full.
enum class LimitKind { kMachine, kControlGroup, kProcess };
struct MemoryLimit {
  std::size_t room = static_cast<std::size_t>(-1);
  LimitKind kind = LimitKind::kMachine;
  std::string what;  // "the machine has ...", "the address-space limit (ulimit -v) leaves ..."
};
std::vector<MemoryLimit> memory_limits();

// The process's address space now, in bytes (0 where unknown).
std::size_t address_space_now();

// What a run needs under a limit: held and needed against the machine; also
// the grid cache against a control group; needed, the grid cache and the
// threads' stacks against a limit of the process.
std::size_t need_under(const RunMemory& need, const MemoryLimit& limit);

// Under a limit of the process, keeps glibc from giving threads heaps of
// their own, which reserve address space that the run never touches.
void keep_heap_within(const std::vector<MemoryLimit>& limits);

// What a run needs: "about N beside the M of its inputs (and up to C more
// for its grid cache where there is room)"; describe_under, what counts
// under a limit.
std::string describe(const RunMemory& need);
std::string describe_under(const RunMemory& need, const MemoryLimit& limit);

// The line that refuses the run, or "" when every limit leaves it room for
// what it needs there.
std::string memory_refusal(const RunMemory& need, const std::vector<MemoryLimit>& limits,
                           int samples, int genes);

// The limit that leaves need the least room, or null when none is known.
const MemoryLimit* tightest_limit(const RunMemory& need, const std::vector<MemoryLimit>& limits);

// The paragraph of --help on memory, with the figures of some sizes.
std::string memory_help();

// Bytes in the unit that suits them: "12 MB", "2.4 GB", "1.8 TB" (units of
// 2^20, 2^30, 2^40 bytes).
std::string memory_text(std::size_t bytes);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_MEMORY_H
