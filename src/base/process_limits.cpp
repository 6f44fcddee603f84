#include "base/process_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace cascade::detail {

namespace {

namespace fs = std::filesystem;

// A limit file's number: none for "max", a value past 2^62 (v1's
// "unlimited" is the largest page multiple), or anything else.
std::optional<std::uint64_t> limit_in(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value >= (std::uint64_t{1} << 62)) {
    return std::nullopt;
  }
  return value;
}

void lower(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> value) {
  if (value && (!least || *value < *least)) least = value;
}

// `leaf` (a cgroup's path) and every cgroup above it, in the hierarchy
// mounted at `mount`; where the path is not found there (a container sees
// its own cgroup as the root), the mount's own.
std::vector<fs::path> cgroup_levels(const fs::path& mount, std::string_view leaf) {
  std::vector<fs::path> levels{mount};
  for (const fs::path& part : fs::path(leaf).relative_path()) {
    if (!part.empty()) levels.push_back(levels.back() / part);
  }
  std::error_code none;
  if (!fs::is_directory(levels.back(), none)) levels.resize(1);
  return levels;
}

// The lowest limit `file` gives at those levels.
void cgroup_limits(const fs::path& mount, std::string_view leaf, const char* file,
                   std::optional<std::uint64_t>& least) {
  for (const fs::path& level : cgroup_levels(mount, leaf)) lower(least, limit_in(level / file));
}

// The least room (pids.max less pids.current) at those levels.
void cgroup_room(const fs::path& mount, std::string_view leaf, std::optional<std::uint64_t>& least) {
  for (const fs::path& level : cgroup_levels(mount, leaf)) {
    const std::optional<std::uint64_t> most = limit_in(level / "pids.max");
    if (!most) continue;
    const std::uint64_t used = limit_in(level / "pids.current").value_or(0);
    lower(least, *most > used ? *most - used : 0);
  }
}

// Each cgroup line of /proc/self/cgroup below `base`: fn(path, v2) for the
// unified hierarchy's, and for v1's of `controller`.
template <class Fn>
void each_cgroup(const fs::path& base, std::string_view controller, Fn&& fn) {
  std::ifstream groups(base / "proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    // "id:controllers:path"; v2's controllers are empty.
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (controllers.empty()) {
      fn(path, true);
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == controller) {
        fn(path, false);
        break;
      }
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
}

// MemAvailable, else MemTotal, in bytes.
std::optional<std::uint64_t> memory_available(const fs::path& meminfo) {
  std::ifstream in(meminfo);
  std::optional<std::uint64_t> total;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    if (!(fields >> name >> kib)) continue;
    if (name == "MemAvailable:") return kib * 1024;
    if (name == "MemTotal:") total = kib * 1024;
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> memory_allowed(const std::string& root,
                                            std::optional<std::uint64_t> address_limit) {
  const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
  std::optional<std::uint64_t> least = address_limit;
  lower(least, memory_available(base / "proc/meminfo"));
  each_cgroup(base, "memory", [&](std::string_view path, bool v2) {
    if (v2) {
      cgroup_limits(base / "sys/fs/cgroup", path, "memory.max", least);
    } else {
      cgroup_limits(base / "sys/fs/cgroup/memory", path, "memory.limit_in_bytes", least);
    }
  });
  return least;
}

std::optional<std::uint64_t> memory_allowed_now() {
  std::optional<std::uint64_t> address_limit;
  if (struct rlimit as{}; ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    address_limit = static_cast<std::uint64_t>(as.rlim_cur);
  }
  return memory_allowed("", address_limit);
}

std::uint64_t memory_for_copies() noexcept {
  try {
    if (const std::optional<std::uint64_t> allowed = memory_allowed_now()) return *allowed / 4;
  } catch (...) {  // the limits' files not read: the machine's memory then
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4;
}

std::optional<std::uint64_t> threads_allowed(const std::string& root,
                                             std::optional<std::uint64_t> user_room) {
  const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
  std::optional<std::uint64_t> least = user_room;
  each_cgroup(base, "pids", [&](std::string_view path, bool v2) {
    cgroup_room(v2 ? base / "sys/fs/cgroup" : base / "sys/fs/cgroup/pids", path, least);
  });
  return least;
}

std::optional<std::uint64_t> threads_allowed_now() {
  // RLIMIT_NPROC counts the user's tasks, which no file here tells; the
  // kernel holds root to it not at all. Its soft limit alone bounds then.
  std::optional<std::uint64_t> user_room;
  if (struct rlimit tasks{};
      ::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY) {
    user_room = static_cast<std::uint64_t>(tasks.rlim_cur);
  }
  return threads_allowed("", user_room);
}

}  // namespace cascade::detail
