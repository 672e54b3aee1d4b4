#include "app/command_line.h"
#include "platform/ui/win_app.h"

int main(int argc, char** argv)
{
    // Help, version and a wrong option are answered without any window.
    if (const int status = AnswerCommandLine(argc, argv); status >= 0)
        return status;
    if (const int status = RefuseWithoutDisplay(argc, argv); status >= 0)
        return status;
    return AfxWinMain(argc, argv);
}
