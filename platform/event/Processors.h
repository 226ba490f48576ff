// How many processors this process may really use: those of its affinity mask
// (taskset, a container's cpuset, a service manager's CPUAffinity=), fewer
// where its control group caps its CPU time (cpu.max, or cpu.cfs_quota_us on
// the first version of control groups). A quota of 1.5 processors counts as
// two: the loops may then use all of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::event {

// At least 1.
size_t UsableProcessors();

// The processors the calling thread's affinity mask allows; at least 1.
size_t AffinityProcessors();

// The CPU time this process's control groups allow, in processors: the
// smallest quota of its group and the groups above it, or nothing when none
// is set (or none can be read). `root` stands before every path read
// (/proc/self/mountinfo, /proc/self/cgroup and the groups' files), "/" on a
// real system.
std::optional<double> CgroupProcessors(const std::filesystem::path& root = "/");

// One cpu.max text ("max 100000", "150000 100000"): quota / period, or nothing
// when unlimited or unreadable.
std::optional<double> ParseCpuMax(std::string_view text);

}  // namespace quorvel::event
