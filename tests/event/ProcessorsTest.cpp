// How many processors the process may use: its affinity mask, and the CPU
// quota of its control groups, read from a small tree of the files the kernel
// shows (mountinfo, the process's groups, cpu.max or cpu.cfs_*), laid out in
// a folder of the test's own.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event/Processors.h"

namespace quorvel::event {
namespace {

namespace fs = std::filesystem;

TEST(ProcessorsTest, CpuMaxTexts) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0},     {"150000 100000\n", 1.5},
      {"50000 100000", 0.5},          {"", std::nullopt},           {"100000\n", std::nullopt},
      {"abc 100000\n", std::nullopt}, {"100000 0\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseCpuMax(text), expected) << text;
}

// A root folder standing for "/": the process's mounts and groups, and the
// groups' files below the mount points.
class CgroupTree : public testing::Test {
 protected:
  void SetUp() override {
    const char* state = std::getenv("XDG_STATE_HOME");
    root_ = fs::path(state ? state : "/tmp") /
            ("cgroup-tree-" +
             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc/self");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  void Mounts(const std::string& lines) { Write("proc/self/mountinfo", lines); }
  void Groups(const std::string& lines) { Write("proc/self/cgroup", lines); }

  fs::path root_;
};

constexpr const char* kV2Mount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";

TEST_F(CgroupTree, NoQuotaAnywhere) {
  Mounts(kV2Mount);
  Groups("0::/user.slice/session-1.scope\n");
  Write("sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
  Write("sys/fs/cgroup/user.slice/session-1.scope/cpu.max", "max 100000\n");
  EXPECT_EQ(CgroupProcessors(root_), std::nullopt);
}

TEST_F(CgroupTree, SmallestQuotaOfTheGroupAndThoseAbove) {
  Mounts(kV2Mount);
  Groups("0::/system.slice/quorvel.service\n");
  Write("sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n");
  Write("sys/fs/cgroup/system.slice/quorvel.service/cpu.max", "max 100000\n");
  EXPECT_EQ(CgroupProcessors(root_), 3.0);
  Write("sys/fs/cgroup/system.slice/quorvel.service/cpu.max", "150000 100000\n");
  EXPECT_EQ(CgroupProcessors(root_), 1.5);
}

TEST_F(CgroupTree, ContainerSeesItsOwnGroupAtTheMountRoot) {
  // With a group namespace the process is at "/" and the mount is its group.
  Mounts("40 35 0:30 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n");
  Groups("0::/\n");
  Write("sys/fs/cgroup/cpu.max", "200000 100000\n");
  EXPECT_EQ(CgroupProcessors(root_), 2.0);
}

TEST_F(CgroupTree, MountOfAGroupBelowTheRoot) {
  Mounts("40 35 0:30 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  Groups("0::/docker/abc/app\n");
  Write("sys/fs/cgroup/cpu.max", "400000 100000\n");
  Write("sys/fs/cgroup/app/cpu.max", "250000 100000\n");
  EXPECT_EQ(CgroupProcessors(root_), 2.5);
}

TEST_F(CgroupTree, FirstVersionCpuController) {
  Mounts(
      "31 25 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
  Groups("4:memory:/job\n3:cpu,cpuacct:/job\n0::/\n");
  Write("sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n");  // not the cpu mount
  Write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n");
  Write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupProcessors(root_), 2.0);
  Write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(CgroupProcessors(root_), std::nullopt);
}

TEST_F(CgroupTree, UnreadableOrForeignGroupsTellNothing) {
  EXPECT_EQ(CgroupProcessors(root_), std::nullopt);  // no mountinfo
  Mounts(kV2Mount);
  Groups("0::/elsewhere\n");
  EXPECT_EQ(CgroupProcessors(root_), std::nullopt);  // no cpu.max files
  // A group outside the mount's root is not below that mount.
  Mounts("40 35 0:30 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  Groups("0::/docker/other\n");
  Write("sys/fs/cgroup/cpu.max", "100000 100000\n");
  EXPECT_EQ(CgroupProcessors(root_), std::nullopt);
}

TEST(ProcessorsTest, AffinityMaskOfTheCallingThread) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(AffinityProcessors(), static_cast<size_t>(CPU_COUNT(&all)));
  EXPECT_LE(UsableProcessors(), AffinityProcessors());
  // A thread narrowed to one processor sees one, whatever the machine has.
  size_t seen = 0, usable = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = AffinityProcessors();
    usable = UsableProcessors();
  }).join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(usable, 1u);
}

}  // namespace
}  // namespace quorvel::event
