#include "platform/windows/com_port_names.h"

#include <algorithm>

namespace tarvik::win32 {

std::wstring portNameOf(std::wstring_view friendlyName) {
    const std::size_t open = friendlyName.find(L'(');
    const std::size_t start = open == std::wstring_view::npos ? 0 : open + 1;
    const std::size_t close = friendlyName.find(L')');
    if (close != std::wstring_view::npos && close >= start) {
        return std::wstring(friendlyName.substr(start, close - start));
    }
    return std::wstring(friendlyName.substr(std::min(start, friendlyName.size())));
}

bool isPortName(std::wstring_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' ||
               c == L'-';
    });
}

std::wstring portDevicePath(std::wstring_view name) {
    return L"\\\\.\\" + std::wstring(name);
}

}  // namespace tarvik::win32
