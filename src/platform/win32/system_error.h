// Windows error codes in errno's terms, so that messages and kinds come out
// the same on every system; and UTF-16 text to UTF-8.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace orlenta::platform {

int ErrnoOf(DWORD error);
inline int LastErrno() { return ErrnoOf(::GetLastError()); }

std::string Utf8Of(std::wstring_view text);
std::wstring WideOf(std::string_view text);

}  // namespace orlenta::platform
