// Registry stand-in: one file per value.
//
// The value <value> of key HKLM\<key> is the file
//   $QUORVEX_ROOT/etc/quorvex/registry/<key with '\' as '/'>/<value>
// holding the value's text (no NUL). Writes go to a temporary file in the same
// directory, then rename over the old one, so a reader sees either the old or
// the new text, never a torn one. Keys and value names with empty, "." or ".."
// components are refused: the path must stay below the registry folder.
//
// Safe from any thread; concurrent writers of one value leave one of the texts.
#pragma once

#include <cstddef>
#include <string>

// The file that holds a value ("" when key or name is refused).
std::string registry_value_path(const char* key, const char* value_name);

// Reads the value's text into buf (at most size - 1 bytes, NUL-terminated).
// Returns 0 when read; 1 on any failure, leaving buf as an empty text
// (when size > 0).
[[nodiscard]] int registry_read(const char* key, const char* value_name, char* buf, size_t size);

// Same, into a string (cleared on failure).
[[nodiscard]] int registry_read(const char* key, const char* value_name, std::string* out);

// Creates the key's directories as needed and stores the text atomically.
// Returns 0 when stored, 1 otherwise.
[[nodiscard]] int registry_write(const char* key, const char* value_name, const char* text);

// Removes a value. Returns 0 when removed, 1 otherwise.
[[nodiscard]] int registry_delete(const char* key, const char* value_name);
