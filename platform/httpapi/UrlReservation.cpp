/*
 * Keeps the per-user reservation store as a text file of escaped prefix-tab-descriptor lines.
 * ReplaceUrlReservation creates the directory and takes an exclusive flock on a sibling lock file.
 * It then parses the current store, drops every entry matching the prefix without ASCII case and
 * appends the new one. The result goes to a temporary file that is synced and renamed over the
 * store before unlocking. ReadUrlReservations takes no lock; since changes arrive by rename, it
 * sees a whole old or new file.
 */
#include "platform/httpapi/UrlReservation.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/Ascii.h"

namespace quorvel::httpapi {

namespace {

std::string ErrorText(const std::string& what, int e) {
  char buf[256];
  const char* text = strerror_r(e, buf, sizeof buf);
  return what + ": " + text;
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string StoreDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // XDG_STATE_HOME counts only when absolute; otherwise HOME, then the password entry, supplies
  // the base.
  std::string base = state && state[0] == '/' ? std::string(state) : HomeDir() + "/.local/state";
  return base + "/quorvel";
}

// mkdir -p with 0700 for what it creates.
int MakeDirs(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  // Recursion climbs to the nearest existing directory and creates the rest downwards: with only
  // "/h/u" present, "/h/u/a/b" creates "a" then "b". An existing non-directory gives ENOTDIR.
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    int e = MakeDirs(dir.substr(0, slash));
    if (e != 0) return e;
  }
  // EEXIST is accepted, since another process may create the directory between stat and mkdir.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Prefixes and descriptors may hold any byte; the ones that would break the
// line format are written as %XX.
std::string Encode(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A tab becomes "%09" and "%" itself "%25", so Decode restores every byte.
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      out += '%';
      out += rtl::kUpperHexDigits[(static_cast<unsigned char>(c) >> 4) & 15];
      out += rtl::kUpperHexDigits[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it, inside s, is copied literally: Decode("%2") gives
    // "%2".
    const int hi = i + 2 < s.size() ? rtl::HexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? rtl::HexDigitValue(s[i + 2]) : -1;
    if (s[i] == '%' && hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<TUrlReservation> Parse(const std::string& text) {
  std::vector<TUrlReservation> list;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    size_t tab = line.find('\t');
    // Empty and tab-less lines are skipped; the descriptor is everything after the first tab.
    if (line.empty() || tab == std::string_view::npos) continue;
    list.push_back({Decode(line.substr(0, tab)), Decode(line.substr(tab + 1))});
  }
  return list;
}

bool ReadAll(const std::string& path, std::string& text, int& error) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    // A missing store is success with empty text, so the first write starts from nothing.
    return error == ENOENT;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string UrlReservationStorePath() { return StoreDir() + "/urlacl"; }

std::vector<TUrlReservation> ReadUrlReservations() {
  std::string text;
  int error = 0;
  // Any read failure also yields an empty list.
  if (!ReadAll(UrlReservationStorePath(), text, error)) return {};
  return Parse(text);
}

RawUtf8 ReplaceUrlReservation(std::string_view prefix, std::string_view descriptor,
                              bool onlyDelete) {
  const std::string dir = StoreDir();
  const std::string path = dir + "/urlacl";
  if (int e = MakeDirs(dir); e != 0) return ErrorText("mkdir " + dir, e);

  const std::string lockPath = path + ".lock";
  // A separate lock file keeps one locked inode, while the store itself is swapped by rename and
  // would leave a later writer locking a detached file.
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return ErrorText("open " + lockPath, errno);
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      close(lock);
      return ErrorText("flock " + lockPath, e);
    }
  }

  std::string result;
  std::string text;
  int error = 0;
  if (!ReadAll(path, text, error)) {
    result = ErrorText("read " + path, error);
  } else {
    std::string updated;
    for (const TUrlReservation& r : Parse(text)) {
      // All case-insensitive matches are dropped, so re-adding a prefix moves it to the end.
      if (rtl::EqualsNoCase(r.Prefix, prefix)) continue;
      updated += Encode(r.Prefix) + '\t' + Encode(r.Descriptor) + '\n';
    }
    if (!onlyDelete) updated += Encode(prefix) + '\t' + Encode(descriptor) + '\n';

    std::string temp = path + ".XXXXXX";
    // mkostemp rewrites the XXXXXX in place; the temporary sits beside the store so the rename
    // stays on one file system.
    int fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) {
      result = ErrorText("mkstemp " + temp, errno);
    } else {
      // Syncing before the rename means the store is only ever replaced by a fully written file.
      bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, updated) && fsync(fd) == 0;
      int e = errno;
      close(fd);
      if (!ok) {
        result = ErrorText("write " + temp, e);
        unlink(temp.c_str());
      } else if (rename(temp.c_str(), path.c_str()) != 0) {
        result = ErrorText("rename " + path, errno);
        unlink(temp.c_str());
      }
    }
  }
  // Unlocking after the rename makes the next writer read the new file.
  flock(lock, LOCK_UN);
  close(lock);
  return result;
}

}  // namespace quorvel::httpapi
