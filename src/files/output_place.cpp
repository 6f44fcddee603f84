/*
 * Finds where an output really lands once symbolic links are followed, and gives outputs an
 * identity by which two paths can be matched. Resolution below a folder walks from an open
 * descriptor one component at a time, and starts again from that descriptor whenever the last
 * component turns out to be a link. The plain variant follows links by path and sets no boundary.
 * Both identity functions give device and inode for an existing file, and otherwise those of the
 * nearest existing folder plus the remaining path.
 */
#include <cascade/files/output_place.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "files/place_beneath.hpp"
#include "files/system_calls.hpp"

namespace cascade {

namespace {

namespace fs = std::filesystem;
using calls = detail::system_calls;

constexpr int max_hops = 40;  // as the kernel's own limit on links in a path

// An `a` that is empty or "." adds nothing, so "a.mp4" stays as it is; "/" and "x" give "/x",
// without a doubled slash.
std::string joined(const std::string& a, const std::string& b) {
  if (a.empty() || a == ".") return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Opens `prefix` below `dir` as a folder. openat2 keeps every link of the
// whole prefix below `dir` (EXDEV when one leads out); where the kernel has
// no openat2, the last step is taken from the folder before it without
// following a link (ELOOP), which no link passes.
int open_below(int dir, const std::string& prefix, int parent, const std::string& component) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const int fd = calls::openat2(dir, prefix.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  // Only ENOSYS leads to the fallback; any other failure keeps its errno, which resolve_beneath
  // reads to tell a missing folder from a link that leads out.
  if (fd >= 0 || errno != ENOSYS) return fd;
  return calls::openat(parent, component.c_str(), flags | O_NOFOLLOW);
}

error leads_out(const std::string& dir_shown, const std::string& link) {
  return make_error(error_kind::rejected, joined(dir_shown, link),
                    "a symbolic link that leads out of the output folder " + shown_bytes(dir_shown), 0,
                    "nothing is written through it");
}

// The empty part a trailing slash leaves and "." are dropped, so the walk opens real steps only:
// "a/./b/" gives "a", "b".
std::vector<std::string> components(const fs::path& folder) {
  std::vector<std::string> parts;
  for (const fs::path& part : folder) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

namespace detail {

result<place_beneath> resolve_beneath(int dir, const std::string& dir_shown, const std::string& relative,
                                      bool make_folders) {
  fs::path path = fs::path(relative).lexically_normal();
  for (int hop = 0; hop < max_hops; ++hop) {
    // Normalizing leaves ".." in a relative path only at its front, so the first component is
    // enough to check: "a/../../f" has become "../f". Checked on each hop, since a link's target
    // may climb too.
    if (path.is_absolute() || (!path.empty() && *path.begin() == "..")) return leads_out(dir_shown, relative);
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    place_beneath place;
    // A descriptor of its own, so that the result can own and close it while the caller keeps
    // `dir`.
    place.folder.reset(calls::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place.folder) return make_error(error_kind::failed, dir_shown, "cannot open the folder", errno);
    std::string prefix;
    const std::vector<std::string> parts = components(folder);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string opened = prefix;
      prefix = joined(prefix, parts[i]);
      int fd = open_below(dir, prefix, place.folder.get(), parts[i]);
      if (fd < 0 && errno == ENOENT && make_folders) {
        // EEXIST is no failure here: another process may have made the folder since the open.
        // Opening it again decides, under the same link rules.
        if (calls::mkdirat(place.folder.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
          return make_error(error_kind::failed, joined(dir_shown, prefix), "cannot make the folder", errno,
                            "nothing was written");
        }
        fd = open_below(dir, prefix, place.folder.get(), parts[i]);
      }
      if (fd < 0) {
        if (errno == EXDEV || errno == ELOOP) return leads_out(dir_shown, prefix);
        if (errno == ENOENT && !make_folders) {
          // Nothing below a missing folder can be a link.
          fs::path rest;
          // With "a" open and "b" missing in "a/b/c/f", `missing` becomes "b/c/f" and the folder
          // shown ends in "a".
          for (std::size_t j = i; j < parts.size(); ++j) rest /= parts[j];
          place.missing = (rest / name).string();
          place.folder_shown = opened.empty() ? dir_shown : joined(dir_shown, opened);
          return place;
        }
        return make_error(error_kind::failed, joined(dir_shown, prefix), "cannot open the folder", errno,
                          "nothing was written");
      }
      // Closes the folder before it, which had to stay open until this step was opened or made
      // from it.
      place.folder.reset(fd);
    }
    place.folder_shown = prefix.empty() ? dir_shown : joined(dir_shown, prefix);
    place.name = name;
    struct stat st {};
    if (calls::fstatat(place.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return place;  // a new file
      // Unknown: it may be a link, whose target is to be replaced.
      return make_error(error_kind::failed, joined(place.folder_shown, name), "cannot find the file", errno,
                        "nothing was written");
    }
    if (!S_ISLNK(st.st_mode)) return place;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(place.folder.get(), name.c_str(), link.data(), link.size());
    if (n < 0) {
      return make_error(error_kind::failed, joined(place.folder_shown, name), "cannot read the symbolic link",
                        errno, "nothing was written");
    }
    link.resize(static_cast<std::size_t>(n));
    // An absolute target is refused even if it points back below `dir`, as it is not resolved from
    // there.
    if (link.empty() || link.front() == '/') return leads_out(dir_shown, path.string());
    // The target counts from the link's own folder: in "a/b", "../f" gives "a/f". The next hop
    // walks that path from `dir` again, checking every folder anew.
    path = (folder / link).lexically_normal();
  }
  return make_error(error_kind::failed, joined(dir_shown, relative), "cannot resolve the path", ELOOP,
                    "nothing was written");
}

// `path` is rewritten at each hop, so after a failure it holds the last name reached: a link to a
// file not yet made leaves that file's name, with ENOENT.
bool follow_links(std::string& path) {
  for (int hops = 0; hops < max_hops; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    // Some file systems report size 0 for a link, hence the PATH_MAX fallback.
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return false;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty() || link.front() == '/') {
      path = link;
    } else {
      const auto slash = path.rfind('/');
      path = slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
  }
  errno = ELOOP;
  return false;
}

}  // namespace detail

output_identity identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {st.st_dev, st.st_ino, {}};
  // A new file (or a link to one): its folder's identity and its name.
  std::string target = path;
  // The result does not matter: for a new file it is false, and `target` still names where the
  // links lead.
  static_cast<void>(detail::follow_links(target));
  fs::path folder = fs::path(target).lexically_normal();
  fs::path rest;
  for (;;) {
    // With only "x" existing, "x/y/f" first tries "x/y" with rest "f", then "x" with rest "y/f",
    // and returns the identity of "x" with "y/f".
    rest = rest.empty() ? folder.filename() : folder.filename() / rest;
    const fs::path parent = folder.parent_path();
    const std::string shown = parent.empty() ? "." : parent.string();
    if (::stat(shown.c_str(), &st) == 0) return {st.st_dev, st.st_ino, rest.string()};
    // Nowhere left to climb, so the normalized path itself has to serve as the identity.
    if (parent.empty() || parent == folder) return {0, 0, fs::path(target).lexically_normal().string()};
    folder = parent;
  }
}

result<output_identity> identity_beneath(const std::string& dir, const std::string& relative) {
  const unique_fd folder(calls::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return identity_of(joined(dir, relative));  // made later: nothing below it exists
  // Makes no folders, so asking for an identity leaves the disk unchanged.
  result<detail::place_beneath> place = detail::resolve_beneath(folder.get(), dir, relative, false);
  if (!place) return std::move(place).error();
  struct stat st {};
  if (place->missing.empty() && calls::fstatat(place->folder.get(), place->name.c_str(), &st, 0) == 0)
    return output_identity{st.st_dev, st.st_ino, {}};
  if (calls::fstat(place->folder.get(), &st) != 0) {
    return make_error(error_kind::failed, place->folder_shown, "cannot read the folder", errno);
  }
  // The same form as identity_of gives: for "y/f" with "y" missing, the identity of `dir` and
  // "y/f".
  return output_identity{st.st_dev, st.st_ino, place->missing.empty() ? place->name : place->missing};
}

}  // namespace cascade
