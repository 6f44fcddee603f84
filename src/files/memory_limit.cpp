#include "files/memory_limit.hpp"

#include <sys/resource.h>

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

// The limits of `leaf` (a cgroup's path) and of every cgroup above it, in
// the hierarchy mounted at `mount`; where the path is not found there (a
// container sees its own cgroup as the root), the mount's own.
void cgroup_limits(const fs::path& mount, std::string_view leaf, const char* file,
                   std::optional<std::uint64_t>& least) {
  std::vector<fs::path> levels{mount};
  for (const fs::path& part : fs::path(leaf).relative_path()) {
    if (!part.empty()) levels.push_back(levels.back() / part);
  }
  std::error_code none;
  if (!fs::is_directory(levels.back(), none)) levels.resize(1);
  for (const fs::path& level : levels) lower(least, limit_in(level / file));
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
  std::ifstream groups(base / "proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    // "id:controllers:path"; v2's controllers are empty.
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (controllers.empty()) {
      cgroup_limits(base / "sys/fs/cgroup", path, "memory.max", least);
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        cgroup_limits(base / "sys/fs/cgroup/memory", path, "memory.limit_in_bytes", least);
        break;
      }
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  return least;
}

std::optional<std::uint64_t> memory_allowed_now() {
  std::optional<std::uint64_t> address_limit;
  if (struct rlimit as{}; ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    address_limit = static_cast<std::uint64_t>(as.rlim_cur);
  }
  return memory_allowed("", address_limit);
}

}  // namespace cascade::detail
