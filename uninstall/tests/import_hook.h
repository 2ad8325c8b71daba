// Redirects a call that the code under test makes through this program's import table, so that a
// test can make a Windows function fail, report something else or record its arguments.
#pragma once

#include <windows.h>

#include <string.h>

inline void** ImportSlot(const char* dll, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); library->Name;
       ++library) {
    if (lstrcmpiA(reinterpret_cast<char*>(base + library->Name), dll) != 0) continue;
    auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; name->u1.AddressOfData; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (strcmp(reinterpret_cast<char*>(byName->Name), function) == 0)
        return reinterpret_cast<void**>(&slot->u1.Function);
    }
  }
  return nullptr;
}

// Puts a replacement into an import slot for its lifetime.
class ImportHook {
 public:
  ImportHook(const char* dll, const char* function, void* replacement) : slot_(ImportSlot(dll, function)) {
    if (!slot_) return;
    original_ = *slot_;
    Write(replacement);
  }
  ~ImportHook() {
    if (slot_) Write(original_);
  }
  bool installed() const { return slot_ != nullptr; }
  void* original() const { return original_; }

 private:
  void Write(void* value) {
    DWORD old;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }
  void** slot_;
  void* original_ = nullptr;
};

