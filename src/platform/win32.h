// Small helpers the Windows platform files share: UTF-8 and UTF-16 texts, environment variables, and
// system errors as Error values.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace loomlink::os {

inline std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string utf8(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::string utf8(const std::wstring& s) { return utf8(s.data(), s.size()); }

inline std::string env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  buf.resize(GetEnvironmentVariableW(name, buf.data(), n));
  return utf8(buf);
}

// The system's text for an error code, without the final period and line break.
inline std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? utf8(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

// "<text>: <the system's message>", with the system's code.
inline Error systemError(DWORD code, std::string text) {
  return {boost::system::error_code(static_cast<int>(code), boost::system::system_category()),
          std::move(text) + ": " + systemMessage(code)};
}

// "open C:\path: The system cannot find the file specified".
inline Error failed(std::string_view step, const std::string& path, DWORD code) {
  return systemError(code, std::string(step) + " " + path);
}

}  // namespace loomlink::os
