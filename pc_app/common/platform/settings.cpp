// The shared settings file: lookup with built-in defaults, atomic update.
#include "common/platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/platform/paths.h"

namespace {

// One built-in default: settings_default searches these pairs by key.
struct SETTING_DEFAULT {
  const char* key;
  const char* value;
};

// Values that the programs used to build in; the file may override each.
constexpr SETTING_DEFAULT kDefaults[] = {
    {SETTINGS_PWD_KEY_TEXT, "qzvb-817wyxHLuoRd302k86c"},
    {SETTINGS_INITIAL_PASSWORD, "7q"},
    {SETTINGS_CUSTOM_DTMF_SEQUENCE, ",,#580917#,#24#"},
    {SETTINGS_SIP_BIND_ADDRESS, ""},
    {SETTINGS_STORAGE_ROOTS, ""},
    {SETTINGS_SMTP_CA_FILE, ""},
    {SETTINGS_SIP_CA_FILE, ""},
};

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Splits a line into key and value; false for blank, comment or malformed lines.
bool parse_line(const std::string& line, std::string* key, std::string* value) {
  // A line is a comment when its first non-blank character is '#'.
  std::string t = trim(line);
  if (t.empty() || t[0] == '#') return false;
  // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = trim(t.substr(0, eq));
  *value = trim(t.substr(eq + 1));
  // A line such as "= x" has an empty key and is rejected.
  return !key->empty();
}

bool read_lines(std::vector<std::string>* lines) {
  std::ifstream in(settings_file_path());
  // An unopenable file returns false and leaves lines untouched.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines->push_back(line);
  return true;
}

}  // namespace

std::string settings_file_path() { return paths_under_root("etc/quorvex/settings.conf"); }

const char* settings_default(const char* key) {
  if (!key) return nullptr;
  // A linear scan where the first match wins; a null key gives nullptr.
  for (const auto& d : kDefaults)
    if (std::strcmp(d.key, key) == 0) return d.value;
  return nullptr;
}

std::string settings_get(const char* key) {
  if (!key) return "";
  const char* def = settings_default(key);
  std::string result = def ? def : "";
  std::vector<std::string> lines;
  if (!read_lines(&lines)) return result;
  std::string k, v;
  for (const auto& line : lines)
    if (parse_line(line, &k, &v) && k == key) result = v;
  return result;
}

int settings_set(const char* key, const char* value) {
  if (!key || !value || !*key) return 1;
  // '=', '#' or line breaks in a key would change how the line parses on the next read.
  if (std::strpbrk(value, "\r\n") || std::strpbrk(key, "=\r\n#")) return 1;
  std::string k0 = trim(key);
  // A key with surrounding blanks is refused because parse_line trims keys, so it could never
  // match on lookup.
  if (k0 != key) return 1;

  std::vector<std::string> lines;
  // The result is ignored: a missing file starts from no lines.
  read_lines(&lines);
  std::ostringstream out;
  bool replaced = false;
  std::string k, v;
  for (const auto& line : lines) {
    if (parse_line(line, &k, &v) && k == key) {
      if (replaced) continue;  // drop older duplicates: the new value is the one that wins
      out << key << " = " << value << "\n";
      replaced = true;
    } else {
      // Non-matching lines, comments and blanks included, are kept verbatim.
      out << line << "\n";
    }
  }
  if (!replaced) out << key << " = " << value << "\n";

  return paths_write_file_atomic(settings_file_path(), out.str(), 0600);
}

std::vector<std::string> settings_storage_roots(const std::string& data_dir) {
  std::vector<std::string> roots;
  std::string all = settings_get(SETTINGS_STORAGE_ROOTS);
  size_t start = 0;
  // The "<=" processes the last item too: "a; b/;;" gives "a/" and "b/".
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string item = trim(all.substr(start, end - start));
    if (!item.empty()) {
      if (item.back() != '/') item += '/';
      roots.push_back(std::move(item));
    }
    start = end + 1;
  }
  if (roots.empty()) {
    std::string dir = data_dir;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    roots.push_back(dir + "/storage/");
  }
  return roots;
}
