// Test-side view of the registry stand-in: read and write the tree directly, keep it in a text
// file between runs, and make registry operations fail on demand. Paths are absolute
// ("\Registry\Machine\..."), names compare without case. Never included by driver code.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../wdm.h"

namespace kvz::kernel {

struct RegistryValue {
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;

  uint32_t Dword() const;               // 0 unless 4 bytes of data
  std::u16string String() const;        // up to the first terminator
  std::vector<std::u16string> MultiString() const;
};

// Back to a machine with the standard keys and nothing else (under \Registry\Machine:
// HARDWARE\DESCRIPTION\System, HARDWARE\DEVICEMAP, SOFTWARE, SYSTEM\CurrentControlSet\Control\Class
// and SYSTEM\CurrentControlSet\Services; and \Registry\User). Open handles keep the keys they name (now detached).
void ResetRegistry();

void CreateRegistryKey(const std::u16string& path);  // with every missing parent
bool RegistryKeyExists(const std::u16string& path);
void DeleteRegistryKey(const std::u16string& path);  // with its subkeys
// The Set functions create the key when it is missing.
void SetRegistryValue(const std::u16string& path, const std::u16string& name, uint32_t type,
                      const std::vector<uint8_t>& data);
void SetRegistryDword(const std::u16string& path, const std::u16string& name, uint32_t value);
void SetRegistryString(const std::u16string& path, const std::u16string& name, const std::u16string& value,
                       uint32_t type = REG_SZ);
void SetRegistryMultiString(const std::u16string& path, const std::u16string& name,
                            const std::vector<std::u16string>& values);
void SetRegistryBinary(const std::u16string& path, const std::u16string& name, const std::vector<uint8_t>& data);
std::optional<RegistryValue> GetRegistryValue(const std::u16string& path, const std::u16string& name);
void DeleteRegistryValue(const std::u16string& path, const std::u16string& name);
std::vector<std::u16string> RegistryValueNames(const std::u16string& path);
std::vector<std::u16string> RegistrySubkeyNames(const std::u16string& path);

// The whole tree as text (one "[key path]" line per key, then its values as "name"=type:data)
// and back. Loading replaces the tree; on a malformed text it returns false, leaves the tree
// as it was and describes the first fault in *error.
std::string RegistryToText();
bool RegistryFromText(const std::string& text, std::string* error = nullptr);
// On a failure of the file itself *error is the system's reason ("No space left on device").
// A file reached through symbolic links is the file they lead to, replaced where it lives with
// its mode (and its owner and group, where the process may give them); a device (/dev/null) is
// written in place.
bool SaveRegistry(const std::string& file, std::string* error = nullptr);
bool LoadRegistry(const std::string& file, std::string* error = nullptr);

// The text file held by one program from load to save, so that two programs on one file never
// lose each other's settings: Hold waits while another holds the file, calling `wait` each time
// it looks again (false gives up: Hold returns false with *error empty). The hold stays on the
// file through each Save's replacement; a device is held by no one. Save writes what changed since
// Load or the last Save into the file as it is then, keeping its other lines; a read-only file is
// refused.
class RegistryFile {
 public:
  RegistryFile() = default;
  RegistryFile(const RegistryFile&) = delete;
  RegistryFile& operator=(const RegistryFile&) = delete;
  ~RegistryFile();

  bool Hold(const std::string& file, const std::function<bool()>& wait, std::string* error);  // created empty when missing
  bool Load(std::string* error);  // an empty file or a device loads nothing
  bool Save(std::string* error);
  void Release();

 private:
  std::string path_;  // the file the links lead to
  int held_ = -1;     // its descriptor, locked
  std::string saved_;  // the settings as last loaded or saved: a save writes only what changed since
};

// Makes the next `count` calls of one operation fail with `status` (ZwOpenKey, ZwCreateKey,
// ZwQueryValueKey, ZwSetValueKey and RtlWriteRegistryValue, ZwDeleteValueKey, ZwFlushKey; the
// RTL query counts as opening its key and reading its values).
// How often each RTL query entry point was called since the last reset (ResetRegistry too).
struct RegistryQueryCalls {
  uint64_t plain = 0;  // RtlQueryRegistryValues
  uint64_t ex = 0;     // RtlQueryRegistryValuesEx
};
RegistryQueryCalls RegistryQueryCallCounts();
void ResetRegistryQueryCallCounts();

enum class RegistryOperation { OpenKey, CreateKey, QueryValue, SetValue, DeleteValue, Flush };
void FailRegistryOperation(RegistryOperation op, NTSTATUS status, unsigned count = 1);
void ClearRegistryFaults();

}  // namespace kvz::kernel
