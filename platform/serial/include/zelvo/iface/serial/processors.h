// SPDX-License-Identifier: Apache-2.0
#pragma once

// How many processors this process may actually use: the processors of its
// affinity mask (taskset, a container's cpuset), capped by its control
// group's processor quota (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us` over
// `cpu.cfs_period_us`, at every level from the process's own group up to the
// root), rounded up. Not the machine's processor count: a process pinned to
// one processor of fifteen has one.
//
//   if (zelvo::iface::processors::usable() > 1) { /* another thread may run meanwhile */ }
//
// Thread affinity: none. usable() is counted once, on first use (an affinity
// or quota changed later is not seen); count() counts again, for the calling
// thread's own mask.

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace zelvo::iface::processors {

// The processors a quota of `quota` per `period` (both in microseconds)
// amounts to, rounded up; none for no limit (a quota that is not positive).
inline std::optional<int> fromQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The processors of a cgroup v2 `cpu.max` text ("max 100000", "150000 100000");
// none for no limit or a text that says nothing readable.
inline std::optional<int> fromCpuMax(std::string_view text) {
  const auto number = [&](std::size_t& at, long long& out) {
    while (at < text.size() && text[at] == ' ') ++at;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), out);
    if (error != std::errc()) return false;
    at = static_cast<std::size_t>(end - text.data());
    return true;
  };
  std::size_t at = 0;
  long long quota = 0;
  long long period = 0;
  if (!number(at, quota) || !number(at, period)) return std::nullopt;
  return fromQuota(quota, period);
}

namespace detail {

inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::optional<long long> readNumber(const std::string& path) {
  const auto text = readFile(path);
  if (!text) return std::nullopt;
  long long value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  if (std::from_chars(begin, end, value).ec != std::errc()) return std::nullopt;
  return value;
}

inline void keepLeast(std::optional<int>& least, std::optional<int> limit) {
  if (limit && (!least || *limit < *least)) least = limit;
}

// The least quota of the group at `path` under `mount` and of every group
// above it; `read` gives one group's quota.
template <class Read>
std::optional<int> leastUp(const std::string& mount, std::string path, Read read) {
  std::optional<int> least;
  for (;;) {
    keepLeast(least, read(mount + path));
    if (path.empty() || path == "/") return least;
    const std::size_t slash = path.find_last_of('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

// The processor quota of this process's control groups, v2 and v1; none
// when no group limits it or none can be read.
inline std::optional<int> cgroupQuota() {
  const auto groups = readFile("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<int> least;
  std::istringstream lines(*groups);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      for (const std::string mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        keepLeast(least, leastUp(mount, path, [](const std::string& dir) -> std::optional<int> {
                    const auto text = readFile(dir + "/cpu.max");
                    return text ? fromCpuMax(*text) : std::nullopt;
                  }));
      }
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      for (const std::string mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        keepLeast(least, leastUp(mount, path, [](const std::string& dir) -> std::optional<int> {
                    const auto quota = readNumber(dir + "/cpu.cfs_quota_us");
                    const auto period = readNumber(dir + "/cpu.cfs_period_us");
                    return quota && period ? fromQuota(*quota, *period) : std::nullopt;
                  }));
      }
    }
  }
  return least;
}

}  // namespace detail

// Counts now, for the calling thread's affinity mask; at least 1.
inline int count() {
  int allowed = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) allowed = std::max(1, CPU_COUNT(&set));
  if (const auto quota = detail::cgroupQuota()) allowed = std::min(allowed, std::max(1, *quota));
  return allowed;
}

// Counted once, on first use; at least 1.
inline int usable() {
  static const int counted = count();
  return counted;
}

}  // namespace zelvo::iface::processors
