// A fault a Windows unit test injects without a hook in the program: for its life, one function
// this executable imports from a DLL is another, as the import table the loader filled says.
#pragma once

#include <windows.h>

#include <cstring>

class ImportPatch {
 public:
  ImportPatch(const char* function, const void* replacement) {
    auto* const base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* dll =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
      const auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
      auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
      for (; name->u1.AddressOfData != 0; ++name, ++slot) {
        if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
        const auto* by_name =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
        slot_ = reinterpret_cast<ULONG_PTR*>(&slot->u1.Function);
        original_ = *slot_;
        Set(reinterpret_cast<ULONG_PTR>(replacement));
        return;
      }
    }
  }
  ~ImportPatch() {
    if (slot_ != nullptr) Set(original_);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // Whether the executable imports the function, so that the patch took.
  bool Made() const { return slot_ != nullptr; }

 private:
  void Set(ULONG_PTR address) {
    DWORD protection = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
    *slot_ = address;
    VirtualProtect(slot_, sizeof *slot_, protection, &protection);
  }

  ULONG_PTR* slot_ = nullptr;
  ULONG_PTR original_ = 0;
};
