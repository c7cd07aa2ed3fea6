#include "main/update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/unique_fd.h"

#include "main/child_process.h"
#include "main/update_rules.h"

namespace vetmo {
namespace {

fw::Error system_error(int err) { return fw::Error{std::strerror(err)}; }

using Fd = fw::UniqueFd;

// The installer folder, opened without following a link, and accepted only as a directory of
// this user; group and other permissions it may have gained are taken away.
fw::Result<Fd> open_folder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return fw::Error{std::string(kUnsafeFolderText)};
    return system_error(err);
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fw::Error{std::string(kUnsafeFolderText)};
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    return fw::Error{std::string(kUnsafeFolderText)};
  }
  return dir;
}

struct SplitPath {
  std::string folder;
  std::string name;
};

SplitPath split_path(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return {".", path};
  return {cut == 0 ? "/" : path.substr(0, cut), path.substr(cut + 1)};
}

// Opens the installer in its checked folder, never through a link; O_NONBLOCK keeps a
// special file in its place from blocking the open. Only a regular file is accepted.
fw::Result<Fd> open_installer(const std::string& path, int flags, mode_t mode = 0) {
  SplitPath p = split_path(path);
  auto dir = open_folder(p.folder);
  if (!dir) return fw::Error{dir.error()};
  Fd fd(::openat(dir->get(), p.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd.get() < 0) return system_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return fw::Error{"update: the installer is not a regular file"};
  return fd;
}

fw::Status write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    p += n;
    left -= size_t(n);
  }
  return {};
}

fw::Status append_file(const std::string& path, const std::string& bytes) {
  auto fd = open_installer(path, O_WRONLY | O_APPEND);
  if (!fd) return fw::Error{fd.error()};
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return system_error(errno);
  fw::Status s = write_all(fd->get(), bytes);
  // A partly written chunk is cut off again, so the file keeps matching `received`.
  if (!s) (void)::ftruncate(fd->get(), st.st_size);
  return s;
}

}  // namespace

std::string installer_folder_path() {
  // Only an absolute TMPDIR counts: a relative one would move the folder with the working
  // folder of whoever started the shell.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return "/vetmo-update";
  return dir + "/vetmo-update";
}

fw::Result<std::string> begin_download(DownloadSlot& slot, std::string_view filename,
                                       uint64_t total) {
  auto name = installer_name(filename);
  if (!name) return fw::Error{name.error()};

  std::string folder = installer_folder_path();
  SplitPath parts = split_path(folder);
  if (g_mkdir_with_parents(parts.folder.c_str(), 0777) != 0) return system_error(errno);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);

  std::string path = folder + "/" + *name;
  auto fd = open_installer(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fw::Error{fd.error()};
  fd->reset();

  std::lock_guard lock(slot.mu);
  slot.active = ActiveDownload{path, total, 0};
  return path;
}

fw::Result<ActiveDownload> append_chunk(DownloadSlot& slot, std::string_view data) {
  std::string bytes;
  if (!decode_base64(data, bytes)) return fw::Error{"bad base64"};
  std::lock_guard lock(slot.mu);
  if (!slot.active) return fw::Error{"no download in progress"};
  fw::Status s = append_file(slot.active->path, bytes);
  if (!s) return fw::Error{s.error()};
  slot.active->received += bytes.size();
  return *slot.active;
}

fw::Result<std::string> start_installer(DownloadSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.active) return fw::Error{"no download in progress"};
  const ActiveDownload& d = *slot.active;

  auto fd = open_installer(d.path, O_RDONLY);
  if (!fd && fd.error() == kUnsafeFolderText) return fw::Error{fd.error()};
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_size == 0 ||
      uint64_t(st.st_size) != d.received) {
    return fw::Error{"incomplete download"};
  }
  if (d.total != 0 && d.total != d.received) return fw::Error{"size mismatch"};

  InstallerKind kind = installer_kind(split_path(d.path).name);
  if (kind == InstallerKind::kAppImage) (void)::fchmod(fd->get(), 0755);
  fd->reset();

  fw::Result<pid_t> pid = fw::Error{""};
  switch (kind) {
    case InstallerKind::kWindows:
      pid = spawn_detached({d.path, "/S", "/UPDATE", "/R"}, ChildOutput::discard);
      break;
    case InstallerKind::kAppImage:
      pid = spawn_detached({d.path}, ChildOutput::discard);
      break;
    case InstallerKind::kOpener:
      pid = spawn_detached({"xdg-open", d.path}, ChildOutput::discard);
      break;
  }
  if (!pid) return fw::Error{"Failed to start installer: " + pid.error()};
  std::string path = d.path;
  slot.active.reset();
  return path;
}

}  // namespace vetmo
