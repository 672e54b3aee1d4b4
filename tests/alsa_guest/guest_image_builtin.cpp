#include <cstdlib>
#include <cstdint>
#include <vector>

#include "resources/load_resource.h"
#include "resources/resource_ids.h"

// The image as the update dialog takes it from the program's resources.
std::vector<std::uint8_t> GuestImage()
{
    DWORD length = 0;
    BYTE* data = LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
    if (!data)
        return {};
    std::vector<std::uint8_t> image(data, data + length);
    std::free(data);
    return image;
}
