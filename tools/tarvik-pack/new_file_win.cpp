#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "new_file.h"

namespace tarvik::pack {
namespace {

// A security descriptor whose access list grants the process's user full access and nothing to
// anyone else, protected against the folder's inherited entries. The buffers it points into live
// in the object.
class OwnerOnly {
public:
    bool build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize(size / sizeof(std::uint64_t) + 1);
        const bool known = size != 0 && GetTokenInformation(token, TokenUser, user.data(),
                                                              static_cast<DWORD>(user.size() * sizeof(std::uint64_t)),
                                                              &size);
        CloseHandle(token);
        if (!known) return false;
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        acl.resize(aclSize / sizeof(std::uint64_t) + 1);
        auto* const list = reinterpret_cast<PACL>(acl.data());
        return InitializeAcl(list, aclSize, ACL_REVISION) &&
               AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
               InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
               SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }

    SECURITY_DESCRIPTOR descriptor{};

private:
    std::vector<std::uint64_t> user;  // TOKEN_USER, aligned for its pointers
    std::vector<std::uint64_t> acl;
};

}  // namespace

bool createNewFile(const std::filesystem::path& path, std::string_view text, Readers readers) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    OwnerOnly ownerOnly;
    if (readers == Readers::Owner) {
        if (!ownerOnly.build()) return false;
        attributes.lpSecurityDescriptor = &ownerOnly.descriptor;
    }
    // CREATE_NEW fails on anything already there, a link included.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
        ok = WriteFile(file, text.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = CloseHandle(file) && ok;
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

}  // namespace tarvik::pack
