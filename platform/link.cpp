/*
 * Turns an errno value into one of the link's error causes, and a cause into a short lower-case
 * name for texts.
 */
#include "platform/link.h"

#include <cerrno>

namespace quillon {

// Several errno values share a cause. An unplugged device may report ENOENT, ENODEV or ENXIO, and
// each of these gives NotFound. 0 means nothing failed, and any value not listed here, such as
// ETIMEDOUT, falls to Other.
LinkErrorCause LinkErrorCauseFor(int error) {
    switch (error) {
        case 0:
            return LinkErrorCause::None;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return LinkErrorCause::NotFound;
        case EACCES:
        case EPERM:
            return LinkErrorCause::Permission;
        case EBUSY:
        case EWOULDBLOCK:
            return LinkErrorCause::Busy;
        case ENOTTY:
        case ENOTDIR:
        case EISDIR:
        case EINVAL:
            return LinkErrorCause::Unsupported;
        case EIO:
        case EPIPE:
        case ESHUTDOWN:
            return LinkErrorCause::Lost;
        default:
            return LinkErrorCause::Other;
    }
}

// Other breaks out to the shared return below, so a value outside the enum also gets "other".
const char* LinkErrorCauseName(LinkErrorCause cause) {
    switch (cause) {
        case LinkErrorCause::None:
            return "none";
        case LinkErrorCause::NotFound:
            return "not found";
        case LinkErrorCause::Permission:
            return "permission";
        case LinkErrorCause::Busy:
            return "busy";
        case LinkErrorCause::Unsupported:
            return "unsupported";
        case LinkErrorCause::Lost:
            return "lost";
        case LinkErrorCause::Other:
            break;
    }
    return "other";
}

}  // namespace quillon
