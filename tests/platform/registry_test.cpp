#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_checks.h"
#include "kvz/registry_testing.h"
#include "kvz/system_testing.h"
#include "wdm.h"

namespace {

using namespace kvz::kernel;

const std::u16string kKey = u"\\Registry\\Machine\\SOFTWARE\\KvzTest";

class Registry : public ::testing::Test {
 protected:
  // Files are written in a folder of the test's own, so that runs at once and files an earlier
  // run left never meet.
  void SetUp() override {
    ResetRegistry();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("kvz_registry-" + std::to_string(getpid()) + "-" + test->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ResetRegistry();
    ResetSystemRoutines();
    std::filesystem::remove_all(dir_);
  }
  std::string Dir(const std::string& name = "") const { return (dir_ / name).string(); }

  std::filesystem::path dir_;

  HANDLE Open(const std::u16string& path, ACCESS_MASK access, NTSTATUS* status = nullptr) {
    std::u16string copy = path;
    UNICODE_STRING name{static_cast<USHORT>(copy.size() * 2), static_cast<USHORT>(copy.size() * 2), copy.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS s = ZwOpenKey(&handle, access, &attributes);
    if (status) *status = s;
    return NT_SUCCESS(s) ? handle : nullptr;
  }

  // RtlQueryRegistryValues with one DIRECT entry, as drivers read a single value.
  NTSTATUS QueryDirect(const std::u16string& path, const char16_t* value, PVOID destination, ULONG flags = 0,
                       ULONG defaultType = REG_NONE) {
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
    table[0].Name = const_cast<PWSTR>(value);
    table[0].EntryContext = destination;
    table[0].DefaultType = defaultType;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table, nullptr, nullptr);
  }
};

TEST_F(Registry, MissingValueWithoutRequiredSucceedsAndLeavesThePreset) {
  CreateRegistryKey(kKey);
  ULONG value = 0x80000000;
  EXPECT_EQ(QueryDirect(kKey, u"Absent", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x80000000u);
  EXPECT_EQ(QueryDirect(kKey, u"Absent", &value, RTL_QUERY_REGISTRY_REQUIRED), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(value, 0x80000000u);
  EXPECT_EQ(QueryDirect(kKey + u"\\Missing", u"Absent", &value), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, DirectDwordAndStringReads) {
  SetRegistryDword(kKey, u"Brightness", 0x55);
  SetRegistryString(kKey, u"VendorIdentifier", u"GenuineIntel");
  ULONG value = 0;
  EXPECT_EQ(QueryDirect(kKey, u"brightness", &value), STATUS_SUCCESS) << "names compare without case";
  EXPECT_EQ(value, 0x55u);

  UNICODE_STRING allocated{};
  EXPECT_EQ(QueryDirect(kKey, u"VendorIdentifier", &allocated), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(allocated.Buffer, allocated.Length / 2), u"GenuineIntel");
  RtlFreeUnicodeString(&allocated);

  WCHAR small[4];
  UNICODE_STRING callers{0, sizeof(small), small};
  EXPECT_EQ(QueryDirect(kKey, u"VendorIdentifier", &callers), STATUS_BUFFER_TOO_SMALL);
  EXPECT_CLEAN_UNLOAD();
}

TEST_F(Registry, TypeCheckStopsAStringFromOverflowingADword) {
  SetRegistryString(kKey, u"Brightness", u"a long text that would not fit in four bytes");
  struct {
    ULONG value = 7;
    ULONG guard = 0xDEADBEEF;
  } target;
  EXPECT_EQ(QueryDirect(kKey, u"Brightness", &target.value, RTL_QUERY_REGISTRY_TYPECHECK,
                        (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(target.value, 7u);
  EXPECT_EQ(target.guard, 0xDEADBEEFu);
}

TEST_F(Registry, DirectBinaryUsesTheLeadingSizeWord) {
  SetRegistryBinary(kKey, u"Blob", {1, 2, 3, 4, 5, 6});
  ULONG withHeader[4] = {sizeof(withHeader), 0, 0, 0};
  EXPECT_EQ(QueryDirect(kKey, u"Blob", withHeader), STATUS_SUCCESS);
  EXPECT_EQ(withHeader[0], 6u);
  EXPECT_EQ(withHeader[1], static_cast<ULONG>(REG_BINARY));
  EXPECT_EQ(std::memcmp(&withHeader[2], "\1\2\3\4\5\6", 6), 0);

  UCHAR raw[8] = {};
  LONG size = -8;
  std::memcpy(raw, &size, sizeof(size));
  EXPECT_EQ(QueryDirect(kKey, u"Blob", raw), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(raw, "\1\2\3\4\5\6", 6), 0);

  ULONG tooSmall[2] = {sizeof(tooSmall), 0};
  EXPECT_EQ(QueryDirect(kKey, u"Blob", tooSmall), STATUS_BUFFER_TOO_SMALL);
}

NTSTATUS NTAPI CollectStrings(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entry) {
  auto* out = static_cast<std::vector<std::u16string>*>(entry);
  EXPECT_EQ(type, static_cast<ULONG>(REG_SZ));
  out->emplace_back(static_cast<const char16_t*>(data), length / 2 - 1);
  return STATUS_SUCCESS;
}

TEST_F(Registry, QueryRoutineGetsEachStringOfAMultiStringAndDefaults) {
  SetRegistryMultiString(kKey, u"HardwareID", {u"USB\\VID_1&PID_2", u"USB\\Class_0e"});
  std::vector<std::u16string> seen;
  static char16_t fallback[] = u"fallback";
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  table[0].QueryRoutine = CollectStrings;
  table[0].Name = const_cast<PWSTR>(u"HardwareID");
  table[0].EntryContext = &seen;
  table[1].QueryRoutine = CollectStrings;
  table[1].Name = const_cast<PWSTR>(u"Missing");
  table[1].EntryContext = &seen;
  table[1].DefaultType = REG_SZ;
  table[1].DefaultData = fallback;
  EXPECT_EQ(RtlQueryRegistryValuesEx(RTL_REGISTRY_ABSOLUTE, kKey.c_str(), table, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"USB\\VID_1&PID_2", u"USB\\Class_0e", u"fallback"}));
}

TEST_F(Registry, ZwQueryValueKeyFollowsTheBufferSizeRules) {
  SetRegistryDword(kKey, u"Exposal", 0x11223344);
  HANDLE key = Open(u"\\REGISTRY\\machine\\software\\kvztest", KEY_READ);
  ASSERT_NE(key, nullptr);
  char16_t nameText[] = u"EXPOSAL";
  UNICODE_STRING name{14, 16, nameText};
  const ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
  alignas(8) UCHAR buffer[32];
  ULONG result = 0;
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, header - 1, &result),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, header + 4);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, header + 2, &result),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->DataLength, 4u);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
  ULONG data;
  std::memcpy(&data, info->Data, 4);
  EXPECT_EQ(data, 0x11223344u);

  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof(buffer), &result), STATUS_BUFFER_OVERFLOW)
      << "full record: 20 header bytes, 14 of name, 4 of data";
  alignas(8) UCHAR full[64];
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, full, sizeof(full), &result), STATUS_SUCCESS);
  auto* record = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(full);
  std::memcpy(&data, full + record->DataOffset, 4);
  EXPECT_EQ(data, 0x11223344u);
  EXPECT_EQ(std::u16string(record->Name, record->NameLength / 2), u"Exposal") << "the stored spelling";

  char16_t missingText[] = u"Nope";
  UNICODE_STRING missing{8, 10, missingText};
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_CLEAN_UNLOAD();
}

TEST_F(Registry, WritesNeedTheRightAndAnExistingKey) {
  CreateRegistryKey(kKey);
  HANDLE readOnly = Open(kKey, KEY_READ);
  char16_t nameText[] = u"Gain";
  UNICODE_STRING name{8, 10, nameText};
  ULONG value = 9;
  EXPECT_EQ(ZwSetValueKey(readOnly, &name, 0, REG_DWORD, &value, 4), STATUS_ACCESS_DENIED);
  ZwClose(readOnly);

  HANDLE writable = Open(kKey, KEY_ALL_ACCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(writable), u"Gain", REG_DWORD, &value, 4),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwFlushKey(writable), STATUS_SUCCESS);
  ZwClose(writable);
  EXPECT_EQ(GetRegistryValue(kKey, u"GAIN")->Dword(), 9u);

  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Open(kKey + u"\\VIDEOPROCAMP", KEY_ALL_ACCESS, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, (kKey + u"\\VIDEOPROCAMP").c_str(), u"Gain", REG_DWORD,
                                  &value, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(RegistryKeyExists(kKey + u"\\VIDEOPROCAMP"));
}

TEST_F(Registry, CreateKeyMakesOnlyTheLastComponent) {
  std::u16string parent = kKey + u"\\Parent";
  std::u16string child = parent + u"\\Child";
  UNICODE_STRING name{static_cast<USHORT>(child.size() * 2), static_cast<USHORT>(child.size() * 2), child.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
  CreateRegistryKey(parent);
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  ZwClose(key);
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
  ZwClose(key);
}

TEST_F(Registry, InjectedFailuresHitTheNamedOperationOnly) {
  CreateRegistryKey(kKey);
  HANDLE key = Open(kKey, KEY_ALL_ACCESS);
  FailRegistryOperation(RegistryOperation::SetValue, STATUS_ACCESS_DENIED);
  ULONG value = 1;
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"X", REG_DWORD, &value, 4),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"X", REG_DWORD, &value, 4),
            STATUS_SUCCESS)
      << "one failure was asked for";
  FailRegistryOperation(RegistryOperation::Flush, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ZwFlushKey(key), STATUS_INSUFFICIENT_RESOURCES);
  ZwClose(key);
}

TEST_F(Registry, TextRoundTripKeepsEveryValueExactly) {
  SetRegistryDword(kKey, u"Dword", 0xFFFFFFFF);
  SetRegistryString(kKey, u"Quote \"and\" slash \\", u"line\nnext \u00e9\u4e2d");
  SetRegistryString(kKey, u"", u"default", REG_EXPAND_SZ);
  SetRegistryMultiString(kKey + u"\\Sub\\Deeper", u"Multi", {u"one", u"two"});
  SetRegistryMultiString(kKey, u"EmptyList", {});
  SetRegistryBinary(kKey, u"Blob", {0, 1, 0xFE, 0xFF});
  SetRegistryValue(kKey, u"OddString", REG_SZ, {0x41, 0x00, 0x42});  // not a terminated string
  SetRegistryValue(kKey, u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  SetRegistryValue(kKey, u"Other", REG_RESOURCE_LIST, {9, 8});
  CreateRegistryKey(kKey + u"\\EmptyKey");

  std::string text = RegistryToText();
  std::string file = Dir("roundtrip.txt");
  ASSERT_TRUE(SaveRegistry(file));
  ResetRegistry();
  EXPECT_FALSE(RegistryKeyExists(kKey));
  std::string error;
  ASSERT_TRUE(LoadRegistry(file, &error)) << error;
  std::remove(file.c_str());
  EXPECT_EQ(RegistryToText(), text);
  ResetRegistry();
  ASSERT_TRUE(RegistryFromText("\xEF\xBB\xBF" + text, &error)) << "a byte-order mark is no part of line 1: " << error;
  EXPECT_EQ(RegistryToText(), text);
  EXPECT_TRUE(RegistryKeyExists(kKey + u"\\EmptyKey"));
  EXPECT_EQ(GetRegistryValue(kKey, u"quote \"AND\" slash \\")->String(), u"line\nnext \u00e9\u4e2d");
  EXPECT_EQ(GetRegistryValue(kKey + u"\\Sub\\Deeper", u"Multi")->MultiString(),
            (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_EQ(GetRegistryValue(kKey, u"OddString")->data, (std::vector<uint8_t>{0x41, 0x00, 0x42}));
  EXPECT_EQ(GetRegistryValue(kKey, u"Other")->type, static_cast<uint32_t>(REG_RESOURCE_LIST));
}

// A save that fails says why, and a failed save never costs the file its settings: the file is
// replaced only once its successor is written whole.
TEST_F(Registry, FailedSaveSaysWhyAndKeepsTheFile) {
  // The devices through links of the test's own, so that a save that took one for a file would
  // replace the link and never the device.
  const std::string full = Dir("dev_full");
  const std::string null = Dir("dev_null");
  std::filesystem::remove(full);
  std::filesystem::remove(null);
  std::filesystem::create_symlink("/dev/full", full);
  std::filesystem::create_symlink("/dev/null", null);
  std::string error;
  EXPECT_FALSE(SaveRegistry(full, &error));
  EXPECT_EQ(error, "No space left on device") << "seen only when the buffered text is flushed";
  EXPECT_FALSE(SaveRegistry(Dir("no-such-folder/registry.txt"), &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_TRUE(SaveRegistry(null, &error)) << "a device is written in place: " << error;
  std::filesystem::remove(full);
  std::filesystem::remove(null);
  // A new file is written as its successor too, so a save that fails leaves no file behind; the
  // successor's name is sought among a bounded number of this process's own.
  const std::string fresh = Dir("fresh.txt");
  std::filesystem::remove(fresh);
  std::vector<std::string> taken;
  for (int n = 0; n < 100; ++n)
    taken.push_back(fresh + ".kvzcam-save-" + std::to_string(getpid()) + (n ? "-" + std::to_string(n) : "") + ".part");
  for (const std::string& name : taken) std::ofstream(name) << "another program's";
  EXPECT_FALSE(SaveRegistry(fresh, &error));
  EXPECT_EQ(error, "File exists");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  std::filesystem::remove(taken.back());
  EXPECT_TRUE(SaveRegistry(fresh, &error)) << "the last name free: " << error;
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(taken.back())) << "the successor became the file";
  EXPECT_EQ(std::filesystem::file_size(taken.front()), 17u) << "another program's file is left alone";
  for (const std::string& name : taken) std::filesystem::remove(name);
  std::filesystem::remove(fresh);
  // A load that cannot read says why, too.
  EXPECT_FALSE(LoadRegistry(Dir(), &error));
  EXPECT_EQ(error, "Is a directory");

  const std::string file = Dir("kept.txt");
  CreateRegistryKey(kKey);
  SetRegistryDword(kKey, u"Kept", 7);
  ASSERT_TRUE(SaveRegistry(file));
  SetRegistryDword(kKey, u"Kept", 8);
  {  // the successor cannot be written: past the size a file may grow to, a write fails as on a full disk
    rlimit was{};
    getrlimit(RLIMIT_FSIZE, &was);
    const rlimit small{16, was.rlim_max};
    const auto xfsz = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_FALSE(SaveRegistry(file, &error));
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, xfsz);
  }
  EXPECT_EQ(error, "File too large");
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
    EXPECT_EQ(e.path().string().rfind(file + ".", 0), std::string::npos) << "left behind: " << e.path();
  ResetRegistry();
  ASSERT_TRUE(LoadRegistry(file, &error)) << error;
  std::remove(file.c_str());
  EXPECT_EQ(GetRegistryValue(kKey, u"Kept")->Dword(), 7u);
}

// Two programs on one file: the second waits while the first holds it, then loads what the first
// saved; the hold stays on the file through each save's replacement.
TEST_F(Registry, ASecondHolderWaitsForTheFirstsSettings) {
  const std::string file = Dir("held.txt");
  std::remove(file.c_str());
  struct stat input {};
  const bool hasInput = fstat(STDIN_FILENO, &input) == 0;
  std::string error;
  RegistryFile first, second, third;
  ASSERT_TRUE(first.Hold(file, [] { return false; }, &error)) << error;
  ASSERT_TRUE(first.Load(&error)) << "a file just created holds no settings: " << error;
  EXPECT_TRUE(RegistryKeyExists(u"\\Registry\\Machine\\SOFTWARE")) << "the machine keeps its standard keys";
  ASSERT_TRUE(first.Save(&error)) << error;
  int waits = 0;
  const auto firstSavesAndLetsGo = [&] {
    if (++waits == 1) {
      SetRegistryDword(kKey, u"First", 1);
      EXPECT_TRUE(first.Save(&error)) << error;
      first.Release();
    }
    return waits < 5;
  };
  ResetRegistry();
  ASSERT_TRUE(second.Hold(file, firstSavesAndLetsGo, &error)) << error;
  EXPECT_EQ(waits, 1);
  ASSERT_TRUE(second.Load(&error)) << error;
  EXPECT_EQ(GetRegistryValue(kKey, u"First")->Dword(), 1u);
  ASSERT_TRUE(second.Save(&error)) << error;
  EXPECT_FALSE(third.Hold(file, [] { return false; }, &error)) << "the second holds the file it saved";
  EXPECT_EQ(error, "");
  second.Release();
  EXPECT_TRUE(third.Hold(file, [] { return false; }, &error)) << error;
  ASSERT_TRUE(third.Hold(file + ".other", [] { return false; }, &error)) << error;
  EXPECT_TRUE(first.Hold(file, [] { return false; }, &error)) << "a new hold lets go of the one before";
  std::remove((file + ".other").c_str());
  std::remove(file.c_str());
  struct stat after {};
  EXPECT_TRUE(!hasInput || (fstat(STDIN_FILENO, &after) == 0 && after.st_ino == input.st_ino))
      << "a file not held closes nothing";
}

// A file reached through symbolic links is replaced where it lives: the links stay, and the file
// keeps its mode.
TEST_F(Registry, SaveThroughALinkReplacesTheFileItLeadsTo) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(Dir("linked"));
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  std::string error;
  ASSERT_TRUE(SaveRegistry((dir / "real/settings.txt").string(), &error)) << error;
  fs::permissions(dir / "real/settings.txt", static_cast<fs::perms>(0640));
  fs::create_symlink("real/settings.txt", dir / "first");
  fs::create_symlink("first", dir / "second");
  SetRegistryDword(kKey, u"Saved", 1);
  ASSERT_TRUE(SaveRegistry((dir / "second").string(), &error)) << error;
  RegistryFile held;
  ASSERT_TRUE(held.Hold((dir / "second").string(), [] { return false; }, &error)) << error;
  SetRegistryDword(kKey, u"Held", 2);
  ASSERT_TRUE(held.Save(&error)) << error;
  held.Release();
  EXPECT_TRUE(fs::is_symlink(dir / "first"));
  EXPECT_TRUE(fs::is_symlink(dir / "second"));
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "real/settings.txt").permissions()), 0640u);
  ResetRegistry();
  ASSERT_TRUE(LoadRegistry((dir / "real/settings.txt").string(), &error)) << error;
  EXPECT_EQ(GetRegistryValue(kKey, u"Saved")->Dword(), 1u);
  EXPECT_EQ(GetRegistryValue(kKey, u"Held")->Dword(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1) << "nothing left behind";
  fs::remove_all(dir);
}

// A holder's save writes what it changed since its load into the file as it is then: every other
// line (comments, values typed by hand while it held the file) stays.
struct MergeCase {
  const char* name;
  std::string atLoad;    // the file the holder loads
  void (*change)();      // what the holder changes in the tree
  std::string byHand;    // appended to the file after the load ("" for none)
  std::string saved;     // the file after the save
};

const std::string kKeyLine = "[\\Registry\\Machine\\SOFTWARE\\KvzTest]\n";
const std::string kHead = "; kvzcam registry\n; mine\n" + kKeyLine;

const MergeCase kMerges[] = {
    {"ChangedInPlace", kHead + "; about A\n\"A\"=dword:00000001\n\"B\"=dword:00000005\n",
     [] { SetRegistryDword(kKey, u"A", 2); }, "",
     kHead + "; about A\n\"A\"=dword:00000002\n\"B\"=dword:00000005\n"},
    {"AddedAtTheEndOfItsKey", kHead + "\"A\"=dword:00000001\n[\\Registry\\Machine\\SOFTWARE\\Other]\n",
     [] { SetRegistryDword(kKey, u"New", 3); }, "",
     kHead + "\"A\"=dword:00000001\n\"New\"=dword:00000003\n[\\Registry\\Machine\\SOFTWARE\\Other]\n"},
    {"RemovedValueAndKey", kHead + "\"A\"=dword:00000001\n\"B\"=dword:00000002\n[\\Registry\\Machine\\SOFTWARE\\Gone]\n; its note\n\"C\"=dword:00000003\n",
     [] {
       DeleteRegistryValue(kKey, u"A");
       DeleteRegistryKey(u"\\Registry\\Machine\\SOFTWARE\\Gone");
     },
     "", kHead + "\"B\"=dword:00000002\n"},
    {"NewKeyAtTheEnd", kHead, [] { SetRegistryDword(kKey + u"\\Sub", u"S", 1); }, "",
     kHead + "[\\Registry\\Machine\\SOFTWARE\\KvzTest\\Sub]\n\"S\"=dword:00000001\n"},
    {"HandEditKept", kHead + "\"A\"=dword:00000001\n\"B\"=dword:00000002\n", [] { SetRegistryDword(kKey, u"a", 9); },
     "\"b\"=dword:00000007\n; typed meanwhile\n",
     kHead + "\"A\"=dword:00000009\n\"B\"=dword:00000002\n\"b\"=dword:00000007\n; typed meanwhile\n"},
    {"KeyTypedTwiceGetsItsValueOnce", kHead + "\"A\"=dword:00000001\n", [] { SetRegistryDword(kKey, u"New", 3); },
     "[\\Registry\\Machine\\SOFTWARE\\KvzTest]\n; again\n",
     kHead + "\"A\"=dword:00000001\n\"New\"=dword:00000003\n[\\Registry\\Machine\\SOFTWARE\\KvzTest]\n; again\n"},
    // Typed twice (in another case, in the key pasted again), a value loads from its last line.
    {"ValueTypedTwiceSetWhereItIsRead",
     kKeyLine + "\"B\"=dword:00000002\n\"A\"=dword:00000001\n\"C\"=dword:00000005\n" + kKeyLine,
     [] { SetRegistryDword(kKey, u"A", 3); SetRegistryDword(kKey, u"B", 4); }, "\"a\"=dword:00000007\n; twice\n",
     kKeyLine + "\"B\"=dword:00000004\n\"C\"=dword:00000005\n" + kKeyLine + "\"A\"=dword:00000003\n; twice\n"},
    {"NothingChangedNothingWritten", kHead + "  ; odd spacing kept\n\"A\"=dword:1\n", [] {}, "",
     kHead + "  ; odd spacing kept\n\"A\"=dword:1\n"},
};

TEST_F(Registry, SaveWritesOnlyTheHoldersChanges) {
  for (const MergeCase& c : kMerges) {
    SCOPED_TRACE(c.name);
    ResetRegistry();
    const std::string file = Dir(std::string(c.name) + ".txt");
    std::ofstream(file) << c.atLoad;
    std::string error;
    RegistryFile held;
    ASSERT_TRUE(held.Hold(file, [] { return false; }, &error)) << error;
    ASSERT_TRUE(held.Load(&error)) << error;
    c.change();
    std::ofstream(file, std::ios::app) << c.byHand;
    ASSERT_TRUE(held.Save(&error)) << error;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.saved);
  }
}

// A read-only file is not replaced; the temporary files of a save killed half way are cleared by
// the next holder, and no one else's.
TEST_F(Registry, ReadOnlyRefusedAndLeftoversCleared) {
  namespace fs = std::filesystem;
  const std::string file = Dir("settings.txt");
  std::ofstream(file) << "; mine\n";
  for (const char* name : {"settings.txt.kvzcam-save-123.part", "settings.txt.kvzcam-save-12-3.part", "settings.txt.x.part",
                           "other.1.part", "settings.txt.2026-12-13.part", "settings.txt.kvzcam-save-1-.part",
                           "settings.txt.backup-2026-12-13.part"})
    std::ofstream(Dir(name)) << "half";
  std::string error;
  RegistryFile held;
  ASSERT_TRUE(held.Hold(file, [] { return false; }, &error)) << error;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.1.part", "settings.txt", "settings.txt.2026-12-13.part",
                                            "settings.txt.backup-2026-12-13.part", "settings.txt.kvzcam-save-1-.part",
                                            "settings.txt.x.part"}));
  fs::permissions(file, static_cast<fs::perms>(0444));
  SetRegistryDword(kKey, u"A", 1);
  EXPECT_FALSE(held.Save(&error));
  EXPECT_EQ(error, "Permission denied");
  EXPECT_FALSE(SaveRegistry(file, &error)) << "a save without a hold refuses it too";
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "; mine\n");
}

TEST_F(Registry, MalformedTextChangesNothing) {
  SetRegistryDword(kKey, u"Keep", 1);
  std::string error;
  EXPECT_FALSE(RegistryFromText("[\\Registry\\Machine\\X]\n\"A\"=dword:1\n\"B\"=dword:zz\n", &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  EXPECT_FALSE(RegistryFromText("\"A\"=dword:1\n", &error)) << "a value needs a key";
  EXPECT_FALSE(RegistryFromText("[\\Elsewhere\\X]\n", &error));
  EXPECT_EQ(GetRegistryValue(kKey, u"Keep")->Dword(), 1u);
  EXPECT_FALSE(RegistryKeyExists(u"\\Registry\\Machine\\X"));
}

TEST_F(Registry, HandlesOfADeletedKeyStayValidButSeeItGone) {
  SetRegistryDword(kKey, u"V", 1);
  HANDLE key = Open(kKey, KEY_READ);
  DeleteRegistryKey(kKey);
  char16_t nameText[] = u"V";
  UNICODE_STRING name{2, 4, nameText};
  UCHAR buffer[32];
  ULONG result = 0;
  EXPECT_NE(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_CLEAN_UNLOAD();
}

TEST_F(Registry, MmGetSystemRoutineAddressFindsExportsUnlessHidden) {
  char16_t exText[] = u"RtlQueryRegistryValuesEx";
  UNICODE_STRING ex{48, 50, exText};
  EXPECT_EQ(MmGetSystemRoutineAddress(&ex), reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx));
  HideSystemRoutine(u"RtlQueryRegistryValuesEx");
  EXPECT_EQ(MmGetSystemRoutineAddress(&ex), nullptr);
  ResetSystemRoutines();
  EXPECT_NE(MmGetSystemRoutineAddress(&ex), nullptr);
  char16_t unknownText[] = u"NoSuchRoutine";
  UNICODE_STRING unknown{26, 28, unknownText};
  EXPECT_EQ(MmGetSystemRoutineAddress(&unknown), nullptr);
}

}  // namespace
