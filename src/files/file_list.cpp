/*
 * Turns a list of names into a list of files, replacing each folder by the files below it. Names
 * keep their given order, and a folder's entries come sorted, with a subfolder's files at its
 * place among them. The descent works from open descriptors rather than paths, and the first
 * folder that cannot be read ends the whole expansion with an error.
 */
#include <cascade/files/file_list.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <cascade/files/unique_fd.hpp>

#include "files/system_calls.hpp"

namespace cascade {

namespace {

using calls = detail::system_calls;

// Compares device and inode, so an output is recognised under any spelling, hard link or symbolic
// link.
bool is_output(const struct stat& st, const std::vector<file_stamp>& outputs) {
  return std::any_of(outputs.begin(), outputs.end(), [&](const file_stamp& out) {
    return out.device == st.st_dev && out.inode == st.st_ino;
  });
}

// Appends the files below the open folder `dir`, spelled `path`/...
status list_below(unique_fd dir, const std::string& path, const std::vector<file_stamp>& outputs,
                  std::vector<std::string>& files) {
  const int fd = dir.get();
  // fdopendir takes the descriptor over; the folder's own stays with `dir`.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(
      ::fdopendir(calls::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), &::closedir);
  if (!stream) return make_error(error_kind::failed, path, "cannot read the folder", errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    // Skips hidden entries, and with them "." and "..", which would recurse without end.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0) return make_error(error_kind::failed, path, "cannot read the folder", errno);
  std::sort(names.begin(), names.end());
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : names) {
    struct stat st {};
    if (calls::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      // A link to a file counts; one to a folder, or dangling, does not.
      if (calls::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    // For a link, st now describes its target, so a link to an output is skipped too.
    if (is_output(st, outputs)) continue;
    if (S_ISREG(st.st_mode)) {
      files.push_back(prefix + name);
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link since it was looked
      // at.
      unique_fd sub(calls::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return make_error(error_kind::failed, prefix + name, "cannot read the folder", errno);
      if (status listed = list_below(std::move(sub), prefix + name, outputs, files); !listed) return listed;
    }
  }
  return {};
}

}  // namespace

result<std::vector<std::string>> expand_folders(const std::vector<std::string>& names,
                                                const std::vector<file_stamp>& outputs) {
  std::vector<std::string> files;
  files.reserve(names.size());
  for (const std::string& name : names) {
    struct stat st {};
    // stat follows links, so a link to a folder is expanded when named here, though not when met
    // below one.
    if (name == "-" || ::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files.push_back(name);  // read, or refused, as a file
      continue;
    }
    unique_fd dir(calls::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return make_error(error_kind::failed, name, "cannot read the folder", errno);
    // Hidden files and outputs are not added, so a folder holding only those counts as empty.
    const std::size_t before = files.size();
    if (status listed = list_below(std::move(dir), name, outputs, files); !listed)
      return std::move(listed).error();
    // A folder of no files is named by mistake, more likely than not.
    if (files.size() == before) return make_error(error_kind::failed, name, "has no files below it");
  }
  return files;
}

}  // namespace cascade
