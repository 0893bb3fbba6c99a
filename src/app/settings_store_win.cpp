#include <windows.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "app/settings_store.h"
#include "base/executable_path.h"
#include "platform/windows/wide_text.h"

namespace tarvik {
namespace {

using win32::toUtf8;
using win32::toWide;

std::wstring keyPath(const std::string& application) {
    return L"Software\\" + toWide(SettingsStore::kOrganization) + L"\\" + toWide(application) + L"\\" +
           toWide(SettingsStore::kSection);
}

// One short-lived key handle per access, so a value another instance wrote meanwhile is seen.
class Section {
public:
    Section(const std::string& application, bool forWriting) {
        const std::wstring path = keyPath(application);
        const LSTATUS status =
            forWriting ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_SET_VALUE, nullptr, &key, nullptr)
                       : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key);
        if (status != ERROR_SUCCESS) key = nullptr;
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() {
        if (key != nullptr) RegCloseKey(key);
    }

    bool isOpen() const { return key != nullptr; }

    // A DWORD as the integer it holds, a string as its text; anything else counts as missing.
    std::variant<std::monostate, int, std::string> value(const char* name) const {
        if (key == nullptr) return {};
        const std::wstring valueName = toWide(name);
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
        if (type == REG_DWORD) {
            DWORD number = 0;
            size = sizeof number;
            if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) !=
                    ERROR_SUCCESS ||
                type != REG_DWORD) {
                return {};
            }
            return static_cast<int>(number);
        }
        if (type != REG_SZ) return {};
        // Room for a terminator the stored string may lack.
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ) {
            return {};
        }
        text.resize(size / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return toUtf8(text);
    }

    bool set(const std::string& name, const std::variant<std::monostate, int, std::string>& stored) {
        const std::wstring valueName = toWide(name);
        if (const int* number = std::get_if<int>(&stored)) {
            const DWORD raw = static_cast<DWORD>(*number);
            return RegSetValueExW(key, valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&raw),
                                  sizeof raw) == ERROR_SUCCESS;
        }
        const std::wstring text = toWide(std::get<std::string>(stored));
        return RegSetValueExW(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

private:
    HKEY key = nullptr;
};

std::optional<int> decimal(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

SettingsStore::SettingsStore(std::string applicationName) : application(std::move(applicationName)) {}

const SettingsStore::Value* SettingsStore::heldBack(const char* key) const {
    const auto held = unsaved.find(key);
    return held != unsaved.end() ? &held->second : nullptr;
}

bool SettingsStore::write(const char* key, const Value& value) {
    unsaved[key] = value;
    Section section(application, true);
    if (!section.isOpen()) return false;
    for (const auto& [heldKey, heldValue] : unsaved) {
        if (!section.set(heldKey, heldValue)) return false;
    }
    unsaved.clear();
    return true;
}

int SettingsStore::readInt(const char* key, int defaultValue) const {
    const Value* held = heldBack(key);
    const Value stored = held != nullptr ? *held : Section(application, false).value(key);
    if (const int* number = std::get_if<int>(&stored)) return *number;
    if (const std::string* text = std::get_if<std::string>(&stored)) return decimal(*text).value_or(defaultValue);
    return defaultValue;
}

std::string SettingsStore::readText(const char* key, const std::string& defaultValue) const {
    const Value* held = heldBack(key);
    const Value stored = held != nullptr ? *held : Section(application, false).value(key);
    if (const int* number = std::get_if<int>(&stored)) return std::to_string(*number);
    if (const std::string* text = std::get_if<std::string>(&stored)) return *text;
    return defaultValue;
}

bool SettingsStore::writeInt(const char* key, int value) { return write(key, value); }

bool SettingsStore::writeText(const char* key, const std::string& text) { return write(key, text); }

std::string SettingsStore::filePath() const {
    return "HKEY_CURRENT_USER\\" + toUtf8(keyPath(application));
}

std::string executableBaseName() { return toUtf8(files::executablePath().stem().wstring()); }

}  // namespace tarvik
