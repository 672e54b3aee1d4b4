#include "resources/export/export_instructions.h"

#include <cstdlib>
#include <memory>

#include "platform/shell/shell_path.h"
#include "resources/export/cfile.h"
#include "resources/load_resource.h"
#include "resources/resource_ids.h"

namespace {

struct FreeBlock {
    void operator()(BYTE* p) const { std::free(p); }
};
using Block = std::unique_ptr<BYTE, FreeBlock>;

struct Picture {
    const char* name;  // the page refers to the picture by this name
    UINT id;
};

constexpr Picture kPictures[] = {
    {"bm_logo.gif", IDR_LOGO_GIF},
    {"presetarrowup.gif", IDR_KEYS_GIF},
    {"runninglight.gif", IDR_RUNLIGHT_GIF},
};

}  // namespace

bool ExportInstructions(const char* pszPagePath)
{
    // Only a full path says where the files go; a relative one would write
    // them wherever the program happens to run.
    if (pszPagePath == nullptr || pszPagePath[0] != '/')
        return false;
    char dir[kPathBufferSize];
    if (!PathCopy(dir, pszPagePath))
        return false;
    PathRemoveFileSpec(dir);
    if (!PathAppendText(dir, "/"))
        return false;

    try {
        for (const Picture& picture : kPictures) {
            char path[kPathBufferSize];
            if (!PathCopy(path, dir) || !PathAppendText(path, picture.name))
                return false;  // a path that does not fit names no file we could create
            DWORD length = 0;
            Block block(LoadResourceData(picture.id, length, RT_RCDATA));
            // A file that already holds these very bytes is left as it is,
            // so that an install the user cannot write to still serves.
            if (block && FileHoldsExactly(path, block.get(), length))
                continue;
            // A missing resource still leaves an empty file.
            CFile file(path, CFile::modeCreate | CFile::modeWrite);
            if (block)
                file.Write(block.get(), length);
            file.Flush();
            file.Close();
        }

        DWORD length = 0;
        Block block(LoadResourceData(IDR_INSTRUCTIONS, length, RT_HTML));
        if (block && FileHoldsExactly(pszPagePath, block.get(), length))
            return true;
        CFile page(pszPagePath, CFile::modeCreate | CFile::modeWrite);
        if (block)
            page.Write(block.get(), length);
        page.Flush();
        page.Close();
    } catch (const CFileException&) {
        // The open file and the loaded block go with their scopes.
        return false;
    }
    return true;
}
