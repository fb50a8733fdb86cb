// Registry stand-in: one file per value below $QUORVEX_ROOT/etc/quorvex/registry.
#include "common/platform/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common/platform/paths.h"

namespace {

// Appends the '\'- or '/'-separated components of text to path; false when a
// component is empty, "." or "..".
bool append_components(std::string* path, const char* text) {
  std::string comp;
  // Empty components are rejected, so a leading, trailing or doubled separator fails: "Soft\\App"
  // appends "/Soft/App", while "Soft\\\\App" fails.
  auto flush = [&]() {
    if (comp.empty() || comp == "." || comp == "..") return false;
    *path += "/" + comp;
    comp.clear();
    return true;
  };
  for (const char* p = text; *p; ++p) {
    if (*p == '\\' || *p == '/') {
      if (!flush()) return false;
    } else {
      comp += *p;
    }
  }
  // The last component is flushed too, so empty text fails as well.
  return flush();
}

}  // namespace

std::string registry_value_path(const char* key, const char* value_name) {
  if (!key || !value_name || !*value_name) return "";
  // A value name must be a single component, unlike the key.
  if (std::strchr(value_name, '/') || std::strchr(value_name, '\\')) return "";
  std::string path = paths_under_root("etc/quorvex/registry");
  if (!append_components(&path, key) || !append_components(&path, value_name)) return "";
  return path;
}

int registry_read(const char* key, const char* value_name, std::string* out) {
  if (!out) return 1;
  out->clear();
  std::string path = registry_value_path(key, value_name);
  if (path.empty()) return 1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A failed read discards whatever was read, so out is empty on every failure.
  if (n < 0) {
    out->clear();
    return 1;
  }
  // A stored text ends at its first NUL, like a string value.
  size_t nul = out->find('\0');
  if (nul != std::string::npos) out->resize(nul);
  return 0;
}

int registry_read(const char* key, const char* value_name, char* buf, size_t size) {
  if (buf && size > 0) buf[0] = '\0';
  if (!buf || size == 0) return 1;
  std::string text;
  if (registry_read(key, value_name, &text) != 0) return 1;
  // Truncates to size - 1 bytes: size 4 and "hello" give "hel".
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return 0;
}

int registry_write(const char* key, const char* value_name, const char* text) {
  if (!text) return 1;
  std::string path = registry_value_path(key, value_name);
  if (path.empty()) return 1;
  // Values are stored with mode 0644 through the atomic write, so a reader sees the old text or
  // the new one.
  return paths_write_file_atomic(path, text, 0644);
}

int registry_delete(const char* key, const char* value_name) {
  std::string path = registry_value_path(key, value_name);
  if (path.empty()) return 1;
  // A value that does not exist also reports 1.
  return ::unlink(path.c_str()) == 0 ? 0 : 1;
}
