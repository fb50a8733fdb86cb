// Root relocation, the registry stand-in and the settings file, all below a
// temporary QUORVEX_ROOT.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/platform/settings.h"
#include "foundation_tmpdir.h"

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists the entries of a directory, skipping every name that begins with a dot, which drops "."
// and ".." along with any hidden entry. A directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Creates the config directory below the current root first, because the ofstream does not create
// directories. The ASSERT only returns from this helper, so the calling test goes on after a
// failure.
void write_settings(const std::string& text) {
  ASSERT_EQ(paths_make_dirs(paths_config_dir()), 0);
  std::ofstream(settings_file_path()) << text;
}

}  // namespace

TEST(Paths, RootFromEnvironmentOrSlash) {
  // Saves the variable so the process environment is put back at the end; later tests in the same
  // process read it.
  const char* old = std::getenv("QUORVEX_ROOT");
  std::string saved = old ? old : "";
  ::unsetenv("QUORVEX_ROOT");
  // With the variable unset the root is "/", so a relative path gets a single leading slash.
  EXPECT_EQ(paths_under_root("etc/quorvex/settings.conf"), "/etc/quorvex/settings.conf");
  EXPECT_EQ(paths_app_data_dir(), "/var/lib");
  ::setenv("QUORVEX_ROOT", "", 1);
  // An empty value acts like an unset one: the config directory stays "/etc/quorvex".
  EXPECT_EQ(paths_config_dir(), "/etc/quorvex");
  ::setenv("QUORVEX_ROOT", "/tmp/r//", 1);
  // Trailing slashes of the root are dropped ("/tmp/r//" becomes "/tmp/r"), and the path's own
  // leading slash is not doubled.
  EXPECT_EQ(paths_under_root("/var/lib"), "/tmp/r/var/lib");
  EXPECT_EQ(paths_root(), "/tmp/r");
  if (old)
    ::setenv("QUORVEX_ROOT", saved.c_str(), 1);
  else
    ::unsetenv("QUORVEX_ROOT");
}

TEST(Paths, MakeDirsCreatesEveryLevel) {
  FoundationTempDir tmp;
  EXPECT_EQ(paths_make_dirs(tmp.file("a/b/c")), 0);
  // Calling again on an existing tree is not an error.
  EXPECT_EQ(paths_make_dirs(tmp.file("a/b/c")), 0);  // already there
  struct stat st;
  EXPECT_EQ(::stat(tmp.file("a/b/c").c_str(), &st), 0);
  std::ofstream(tmp.file("f")) << "x";
  // A regular file in the middle of the path makes creation fail with 1.
  EXPECT_EQ(paths_make_dirs(tmp.file("f/g")), 1);
  EXPECT_EQ(paths_make_dirs(tmp.file("f")), 1);  // a file, not a directory
}

TEST(Paths, InstallDirsGivesTheModeToNewDirectoriesOnly) {
  FoundationTempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("a").c_str(), 0700), 0);
  // With umask 077, a plain mkdir would lose the group and other bits, so the 0755 expected below
  // shows the mode is set on the new directories whatever the umask.
  const mode_t old_mask = ::umask(077);
  const int made = paths_install_dirs(tmp.file("a/b/c"), 0755);
  ::umask(old_mask);
  EXPECT_EQ(made, 0);
  const auto mode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat(tmp.file(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("a"), 0700u);  // there before: left as it was
  EXPECT_EQ(mode("a/b"), 0755u);
  EXPECT_EQ(mode("a/b/c"), 0755u);
  std::ofstream(tmp.file("f")) << "x";
  // errno is cleared so the check after the call shows that this call set ENOTDIR.
  errno = 0;
  EXPECT_EQ(paths_install_dirs(tmp.file("f/g")), 1);
  EXPECT_EQ(errno, ENOTDIR);
  // A failure below new directories takes them back: nothing is left of the attempt.
  errno = 0;
  EXPECT_EQ(paths_install_dirs(tmp.file("n/m/" + std::string(NAME_MAX + 1, 'x') + "/z")), 1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  struct stat st {};
  EXPECT_NE(::stat(tmp.file("n").c_str(), &st), 0);
}

TEST(Registry, ValuesAreFilesBelowTheRoot) {
  FoundationRootGuard root;
  const char* key = "SOFTWARE\\Velmor Orbantix\\Velmor Tervane\\Server";
  // Each backslash-separated part of the key becomes one directory below
  // <root>/etc/quorvex/registry, and the value name becomes the file.
  std::string path = registry_value_path(key, "MainDir");
  EXPECT_EQ(path, root.path() + "/etc/quorvex/registry/SOFTWARE/Velmor Orbantix/Velmor Tervane/Server/MainDir");

  // The buffer is filled beforehand so the check shows that a failed read empties it.
  char buf[512] = "junk";
  EXPECT_EQ(registry_read(key, "MainDir", buf, sizeof buf), 1);  // missing
  EXPECT_STREQ(buf, "");

  ASSERT_EQ(registry_write(key, "MainDir", "/var/lib/data dir"), 0);
  EXPECT_EQ(slurp(path), "/var/lib/data dir");
  ASSERT_EQ(registry_read(key, "MainDir", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/var/lib/data dir");
  // Overwrites the existing value; the std::string overload then reads the new text.
  ASSERT_EQ(registry_write(key, "MainDir", "/other"), 0);
  std::string s;
  ASSERT_EQ(registry_read(key, "MainDir", &s), 0);
  EXPECT_EQ(s, "/other");
  // No temporary file is left beside the value.
  EXPECT_EQ(names_in(path.substr(0, path.rfind('/'))), std::vector<std::string>{"MainDir"});

  // A 4-byte buffer takes "/ot" plus the terminator; a cut read still returns 0.
  char small[4];
  ASSERT_EQ(registry_read(key, "MainDir", small, sizeof small), 0);
  EXPECT_STREQ(small, "/ot");  // size - 1 characters

  EXPECT_EQ(registry_delete(key, "MainDir"), 0);
  // After deletion the read returns 1 and empties the string.
  EXPECT_EQ(registry_read(key, "MainDir", &s), 1);
  EXPECT_EQ(s, "");
}

TEST(Registry, KeysThatLeaveTheRegistryAreRefused) {
  FoundationRootGuard root;
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"SOFTWARE\\..\\..\\..\\x", "v"},
      {"..", "v"},
      {"A\\\\B", "v"},
      {"", "v"},
      {"A", ".."},
      {"A", "a/b"},
      {"A", "a\\b"},
      {"A", ""},
      {"A\\.", "v"},
      {nullptr, "v"},
      {"A", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_value_path(c.key, c.value), "")
        << (c.key ? c.key : "null") << " / " << (c.value ? c.value : "null");
    EXPECT_EQ(registry_write(c.key, c.value, "x"), 1);
  }
  // Nothing at all was created below the root, not even part of a path.
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{});
}

TEST(Registry, ConcurrentWritersLeaveOneWholeText) {
  FoundationRootGuard root;
  std::string a(3000, 'a'), b(3000, 'b');
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_EQ(registry_write("K", "V", (t % 2 ? a : b).c_str()), 0);
    });
  for (auto& th : pool) th.join();
  std::string s;
  ASSERT_EQ(registry_read("K", "V", &s), 0);
  // The final value is one writer's whole text, never a mix or a cut.
  EXPECT_TRUE(s == a || s == b);
}

TEST(Settings, DefaultsWithoutAFile) {
  FoundationRootGuard root;
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {SETTINGS_PWD_KEY_TEXT, "qzvb-817wyxHLuoRd302k86c"},
      {SETTINGS_INITIAL_PASSWORD, "7q"},
      {SETTINGS_CUSTOM_DTMF_SEQUENCE, ",,#580917#,#24#"},
      {SETTINGS_SIP_BIND_ADDRESS, ""},
      {SETTINGS_STORAGE_ROOTS, ""},
      {SETTINGS_SMTP_CA_FILE, ""},
      {SETTINGS_SIP_CA_FILE, ""},
      {"no_such_key", ""},
  };
  // An unknown key reads as "" here, while settings_default below tells it apart with nullptr.
  for (const auto& c : cases) EXPECT_EQ(settings_get(c.key), c.value) << c.key;
  EXPECT_EQ(settings_default("no_such_key"), nullptr);
  EXPECT_EQ(settings_file_path(), root.path() + "/etc/quorvex/settings.conf");
}

TEST(Settings, FileValuesOverrideDefaults) {
  FoundationRootGuard root;
  // The file mixes a comment line, a blank line, padded lines, lines without a key or '=', a
  // repeated key and an empty value.
  write_settings(
      "# comment = ignored\n"
      "\n"
      "initial_password = s3cret \n"
      "  custom_dtmf_sequence=#1#2#  \n"
      "malformed line without equals\n"
      "= no key\n"
      "sip_bind_address = 10.0.0.1\n"
      "sip_bind_address = 10.0.0.2\n"
      "smtp_ca_file =\n");
  // Whitespace around key and value is trimmed.
  EXPECT_EQ(settings_get(SETTINGS_INITIAL_PASSWORD), "s3cret");
  EXPECT_EQ(settings_get(SETTINGS_CUSTOM_DTMF_SEQUENCE), "#1#2#");  // '#' inside a value is kept
  EXPECT_EQ(settings_get(SETTINGS_SIP_BIND_ADDRESS), "10.0.0.2");   // the last line wins
  EXPECT_EQ(settings_get(SETTINGS_SMTP_CA_FILE), "");               // present but empty
  EXPECT_EQ(settings_get(SETTINGS_PWD_KEY_TEXT), "qzvb-817wyxHLuoRd302k86c");
  // A comment line is not read as a key, even when it contains '='.
  EXPECT_EQ(settings_get("comment"), "");
}

TEST(Settings, SetWritesAPrivateFileAndKeepsOtherLines) {
  FoundationRootGuard root;
  write_settings("# site settings\ninitial_password = one\ninitial_password = two\nsmtp_ca_file = /ca.pem\n");
  // The first matching line is rewritten in place and the duplicate after it is dropped, as the
  // file text below shows.
  ASSERT_EQ(settings_set(SETTINGS_INITIAL_PASSWORD, "three"), 0);
  // A key not yet in the file is added at its end.
  ASSERT_EQ(settings_set(SETTINGS_PWD_KEY_TEXT, "abcdefghijklmnopqrstuvwx"), 0);
  EXPECT_EQ(settings_get(SETTINGS_INITIAL_PASSWORD), "three");
  EXPECT_EQ(settings_get(SETTINGS_PWD_KEY_TEXT), "abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(settings_get(SETTINGS_SMTP_CA_FILE), "/ca.pem");
  EXPECT_EQ(slurp(settings_file_path()),
            "# site settings\ninitial_password = three\nsmtp_ca_file = /ca.pem\n"
            "pwd_key_text = abcdefghijklmnopqrstuvwx\n");
  struct stat st;
  ASSERT_EQ(::stat(settings_file_path().c_str(), &st), 0);
  // The rewritten file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(settings_set(SETTINGS_INITIAL_PASSWORD, "a\nsmtp_ca_file = /evil"), 1);
  // A key containing a space or '=', or an empty key, is refused.
  EXPECT_EQ(settings_set("bad key=", "x"), 1);
  EXPECT_EQ(settings_set("", "x"), 1);
  EXPECT_EQ(settings_get(SETTINGS_SMTP_CA_FILE), "/ca.pem");
}

TEST(Settings, SetCreatesTheFileWhenMissing) {
  FoundationRootGuard root;
  ASSERT_EQ(settings_set(SETTINGS_SIP_BIND_ADDRESS, "192.0.2.1"), 0);
  // Directories and file are created, with the "key = value" line format.
  EXPECT_EQ(slurp(settings_file_path()), "sip_bind_address = 192.0.2.1\n");
}

TEST(Settings, StorageRoots) {
  FoundationRootGuard root;
  // Without the setting there is one root: the given directory plus "storage/", with the slash not
  // doubled.
  EXPECT_EQ(settings_storage_roots("/data/dir/"), std::vector<std::string>{"/data/dir/storage/"});
  // Parts are split at ';', trimmed, empty parts dropped, and each gets one trailing slash.
  write_settings("storage_roots = /srv/a ; /srv/b/ ;; \n");
  EXPECT_EQ(settings_storage_roots("/data"), (std::vector<std::string>{"/srv/a/", "/srv/b/"}));
  // A setting with only empty parts falls back to the default root.
  write_settings("storage_roots = ;\n");
  EXPECT_EQ(settings_storage_roots("/data"), std::vector<std::string>{"/data/storage/"});
}
