#include <cstdint>
#include <vector>

#include "tests/support/builtin_image.h"

// The image as the update dialog takes it from the program's resources.
std::vector<std::uint8_t> GuestImage()
{
    return testsupport::BuiltInImage();
}
