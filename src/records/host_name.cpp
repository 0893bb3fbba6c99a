/*
 * Returns the host name from gethostname, passing one byte less than the zeroed buffer so the name
 * always ends in a zero byte, or "unknown" when the call fails or gives an empty name.
 */
#include <unistd.h>

#include <climits>

#include "records/record_id.h"

namespace tarvik::records {

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "unknown";
    }
    return name;
}

}  // namespace tarvik::records
