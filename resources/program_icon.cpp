/*
 * Builds a new icon from two embedded PNGs on each call.
 */
#include "resources/program_icon.h"

QIcon ProgramIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/reflash-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/icons/reflash-16.png"), QSize(16, 16));
    return icon;
}
