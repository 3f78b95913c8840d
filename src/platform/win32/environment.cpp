#include "platform/environment.h"

#include <windows.h>

#include <cstdlib>

#include "platform/win32/system_error.h"

namespace orlenta::platform {

std::optional<std::string> GetEnvironment(const std::string& name) {
  const std::wstring wide = WideOf(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Utf8Of(value);
    }
    value.resize(n);
  }
}

// Both the system's block (which child processes inherit and which the
// calls here read) and the C runtime's copy (which getenv reads) change.
// The runtime's goes first: it cannot hold an empty value, and removing its
// copy also removes the system's, which then gets the empty value.
void SetEnvironment(const std::string& name, const std::string& value) {
  const std::wstring wide = WideOf(name), wide_value = WideOf(value);
  ::_wputenv_s(wide.c_str(), wide_value.c_str());
  ::SetEnvironmentVariableW(wide.c_str(), wide_value.c_str());
}

void RemoveEnvironment(const std::string& name) {
  const std::wstring wide = WideOf(name);
  ::SetEnvironmentVariableW(wide.c_str(), nullptr);
  ::_wputenv_s(wide.c_str(), L"");
}

// The system keeps one environment block per process, and removing a
// variable removes it from that block: nothing of the original is left.
void EraseOriginalEnvironment(const std::string&) {}

std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    // Names that start with '=' are the shell's per-drive folders.
    const auto equals = entry.find(L'=', 1);
    if (entry.starts_with(L'=') || equals == std::wstring_view::npos) continue;
    entries.emplace_back(Utf8Of(entry.substr(0, equals)), Utf8Of(entry.substr(equals + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace orlenta::platform
