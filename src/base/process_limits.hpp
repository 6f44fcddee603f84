// What this process may use, from its cgroups and limits: the memory a
// decompression held in memory is bounded by, so that a job's limit (a
// Slurm job's cgroup, ulimit -v) is met by streaming, not by the kernel's
// OOM killer; and the threads it may still start, so that a pool asks for
// no thread the kernel would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cascade::detail {

// The lowest of: the memory cgroup's limit of this process and of each
// cgroup above it (v2 memory.max, v1 memory.limit_in_bytes), the memory
// available (/proc/meminfo's MemAvailable, else MemTotal) and
// `address_limit` (RLIMIT_AS), read from the files below `root` ("" on a
// live system; a folder laid out as / in tests). None where none of them
// says anything.
std::optional<std::uint64_t> memory_allowed(const std::string& root,
                                            std::optional<std::uint64_t> address_limit);

// The same for this process as it runs.
std::optional<std::uint64_t> memory_allowed_now();

// What copies of decompressed files may hold at once: a quarter of
// memory_allowed_now(), else of the machine's memory.
std::uint64_t memory_for_copies() noexcept;

// The threads (tasks) the pids cgroup of this process, and each cgroup
// above it, may still take (v2 and v1 pids.max less pids.current), read
// from the files below `root` as memory_allowed reads them, and lowered to
// `user_room` (what RLIMIT_NPROC leaves, for a user it holds). None where
// nothing limits them.
std::optional<std::uint64_t> threads_allowed(const std::string& root, std::optional<std::uint64_t> user_room);

// The same for this process as it runs.
std::optional<std::uint64_t> threads_allowed_now();

}  // namespace cascade::detail
