#include "platform/event/Processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::event {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long long> ParseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> Quota(std::optional<long long> quota, std::optional<long long> period) {
  // A negative quota (-1) is the first version's "unlimited".
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(separator, at), text.size());
    if (end > at) pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

bool HasOption(std::string_view options, std::string_view name) {
  const auto pieces = Split(options, ',');
  return std::find(pieces.begin(), pieces.end(), name) != pieces.end();
}

// A control group mount: where it is, the group at its root, and which
// version it is.
struct TMount {
  std::string Point;
  std::string Root;
  bool V2 = false;
};

// The mounts that can tell the CPU quota: the second version's, and the
// first version's with the cpu controller.
std::vector<TMount> CpuMounts(std::string_view mountinfo) {
  std::vector<TMount> mounts;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = Split(line, ' ');
    // id parent major:minor root point options [optional...] - type source super
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view super = dash[3];
    if (type == "cgroup2" || (type == "cgroup" && HasOption(super, "cpu")))
      mounts.push_back({std::string(fields[4]), std::string(fields[3]), type == "cgroup2"});
  }
  return mounts;
}

// This process's group in one hierarchy: the second version's ("0::/path"),
// or the first version's cpu controller ("N:cpu,cpuacct:/path").
std::optional<std::string> GroupOf(std::string_view cgroups, bool v2) {
  std::istringstream in{std::string(cgroups)};
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    if (v2 ? (line.compare(0, first, "0") == 0 && controllers.empty())
           : HasOption(controllers, "cpu"))
      return line.substr(second + 1);
  }
  return std::nullopt;
}

std::optional<double> GroupQuota(const fs::path& dir, bool v2) {
  if (v2) {
    const auto text = ReadText(dir / "cpu.max");
    return text ? ParseCpuMax(*text) : std::nullopt;
  }
  const auto quota = ReadText(dir / "cpu.cfs_quota_us");
  const auto period = ReadText(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return Quota(ParseNumber(*quota), ParseNumber(*period));
}

// Without "." and "..", and without a trailing separator.
fs::path Clean(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path())
    clean = clean.parent_path();
  return clean;
}

void KeepLeast(std::optional<double>& least, std::optional<double> quota) {
  if (quota && (!least || *quota < *least)) least = quota;
}

}  // namespace

std::optional<double> ParseCpuMax(std::string_view text) {
  const auto fields = Split(text.substr(0, text.find('\n')), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return Quota(ParseNumber(fields[0]), ParseNumber(fields[1]));
}

std::optional<double> CgroupProcessors(const fs::path& root) {
  const auto mountinfo = ReadText(root / "proc/self/mountinfo");
  const auto cgroups = ReadText(root / "proc/self/cgroup");
  if (!mountinfo || !cgroups) return std::nullopt;
  std::optional<double> least;
  for (const TMount& mount : CpuMounts(*mountinfo)) {
    const auto group = GroupOf(*cgroups, mount.V2);
    if (!group) continue;
    // The group as seen below the mount: inside a container the mount's root
    // is the container's own group, and the path below it what is left.
    fs::path below = fs::path(*group).lexically_relative(mount.Root == "/" ? "/" : mount.Root);
    if (below.empty() || *below.begin() == "..") continue;
    // The group and every group above it, up to the mount's root.
    const fs::path top = Clean(root / fs::path(mount.Point).relative_path());
    for (fs::path dir = Clean(top / below);; dir = dir.parent_path()) {
      KeepLeast(least, GroupQuota(dir, mount.V2));
      if (dir == top || !dir.has_relative_path()) break;
    }
  }
  return least;
}

size_t AffinityProcessors() {
  // Masks larger than the default set: a machine may have more than 1024.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (errno != EINVAL) break;
  }
  return 1;
}

size_t UsableProcessors() {
  size_t cpus = AffinityProcessors();
  if (const auto quota = CgroupProcessors(); quota)
    cpus = std::min(cpus, static_cast<size_t>(std::max(1.0, std::ceil(*quota))));
  return cpus;
}

}  // namespace quorvel::event
