// Prints the access list of each path given, in the system's string form, one line each: what the
// installer's test reads back of the folder it installed into.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        char* text = nullptr;
        if (GetNamedSecurityInfoA(argv[i], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &descriptor) != ERROR_SUCCESS ||
            !ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                  DACL_SECURITY_INFORMATION, &text, nullptr)) {
            std::fprintf(stderr, "show_acl: cannot read the access list of %s (error %lu)\n", argv[i], GetLastError());
            status = 1;
        } else {
            std::printf("%s\n", text);
        }
        LocalFree(text);
        LocalFree(descriptor);
    }
    return status;
}
