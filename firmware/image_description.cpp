/*
 * Builds the one-line description of a loaded image: its type name and Length(), then either the
 * version text and hardware tag for Application types or the result of CheckSystemServicesImage
 * for System Services. The check works on the image itself, which is why DescribeImage takes it by
 * non-const reference. DSP and None get only the type and size.
 */
#include "firmware/image_description.h"

#include "firmware/system_services.h"

namespace quillon {

std::string_view ProgramTypeName(ProgramType type) {
    switch (type) {
        case ProgramType::Application:
            return "Application";
        case ProgramType::Application2:
            return "Application 2";
        case ProgramType::SystemServices:
            return "System Services";
        case ProgramType::Dsp:
            return "DSP";
        // None leaves the switch and gets the "unknown" below, as does any value outside the enum.
        case ProgramType::None:
            break;
    }
    return "unknown";
}

ImageDescription DescribeImage(FirmwareImage& image, ProgramType type) {
    ImageDescription d;
    // The length is read before the System Services check, so this first count is the length as
    // loaded.
    d.text = std::string(ProgramTypeName(type)) + ", " + std::to_string(image.Length()) + " bytes";
    if (IsApplicationType(type)) {
        d.text += ", version " +
                  (image.VersionText().empty() ? std::string("none") : image.VersionText());
        // Unknown and Boot30s have no tag, so both show as "unknown".
        const std::string_view tag = HardwareTag(image.GetHardwareCode());
        d.text += ", hardware " + (tag.empty() ? std::string("unknown") : std::string(tag));
    } else if (type == ProgramType::SystemServices) {
        d.acceptable = CheckSystemServicesImage(image);
        // The check may put a load header in front: the bytes programmed are counted after it.
        d.text += d.acceptable
                      ? ", accepted (" + std::to_string(image.Length()) + " bytes to program)"
                      : ", NOT an acceptable System Services image";
    }
    return d;
}

}  // namespace quillon
