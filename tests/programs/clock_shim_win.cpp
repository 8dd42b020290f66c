// SPDX-License-Identifier: Apache-2.0
// A stand-in module for the real qvhost.exe under test: it loads the real
// qvesm.dll, points that DLL's import of GetSystemTimeAsFileTime at a clock
// standing at the second in QVESM_TEST_CLOCK_AT (seconds since 1970, UTC),
// and hands the host the real module's descriptor. Host and module are the
// shipped binaries; only the module's calendar clock is moved, and only this
// test-tree DLL reads the variable. A module that no longer takes its time
// from that import cannot be moved: no descriptor is handed out, and the host
// refuses to load it, so the tests that rely on the shim fail.
#include <qvesm/host_abi.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using FileTimeFn = void(WINAPI*)(LPFILETIME);
FileTimeFn real_file_time = nullptr;

void WINAPI shifted_file_time(LPFILETIME out) {
  char text[32] = {};
  const DWORD n = GetEnvironmentVariableA("QVESM_TEST_CLOCK_AT", text, sizeof text);
  char* end = nullptr;
  const long long at = n > 0 && n < sizeof text ? std::strtoll(text, &end, 10) : 0;
  if (n == 0 || n >= sizeof text || end == text || *end != '\0') {
    real_file_time(out);
    return;
  }
  // 100 ns since 1601-01-01. With QVESM_TEST_CLOCK_RUNS=1 the clock starts at
  // that second when first read and runs on at the real rate.
  auto ticks = static_cast<std::uint64_t>(at + 11644473600LL) * 10000000ULL;
  char runs[4] = {};
  if (GetEnvironmentVariableA("QVESM_TEST_CLOCK_RUNS", runs, sizeof runs) == 1 && runs[0] == '1') {
    FILETIME real{};
    real_file_time(&real);
    const std::uint64_t now = static_cast<std::uint64_t>(real.dwHighDateTime) << 32 | real.dwLowDateTime;
    static std::uint64_t start = 0;
    if (start == 0) start = now;
    ticks += now - start;
  }
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Points every import of `name` by `module` at `replacement`; how many it found.
int redirect_import(HMODULE module, const char* name, void* replacement, void** original) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;
  int found = 0;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    const DWORD lookup = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + lookup);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
      DWORD was = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was))
        continue;
      *original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<decltype(slots->u1.Function)>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
      ++found;
    }
  }
  return found;
}

}  // namespace

extern "C" __declspec(dllexport) const ModuleDescriptor* qvesm(void) {
  static const ModuleDescriptor* descriptor = [] () -> const ModuleDescriptor* {
    HMODULE real = LoadLibraryA(QVESM_REAL_MODULE);
    if (real == nullptr) {
      std::fprintf(stderr, "clock shim: %s not loaded (error %lu)\n", QVESM_REAL_MODULE,
                   GetLastError());
      return nullptr;
    }
    void* original = nullptr;
    if (redirect_import(real, "GetSystemTimeAsFileTime", reinterpret_cast<void*>(&shifted_file_time),
                        &original) == 0) {
      std::fprintf(stderr, "clock shim: %s imports no GetSystemTimeAsFileTime to move\n",
                   QVESM_REAL_MODULE);
      return nullptr;
    }
    real_file_time = reinterpret_cast<FileTimeFn>(original);
    auto entry = reinterpret_cast<qv_entry_fn>(
        reinterpret_cast<void*>(GetProcAddress(real, "qvesm")));
    return entry != nullptr ? entry() : nullptr;
  }();
  return descriptor;
}
