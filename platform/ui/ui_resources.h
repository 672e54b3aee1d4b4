#pragma once
// The program's own window resources that have no place in the built-in data
// table: its string table and its icons, which it hands to this layer at
// start-up (before the first dialog); the dialogs look them up here.
#include <span>
#include <string>

#include <QIcon>

#include "platform/win_types.h"

namespace platform::ui {

struct StringResource {
    UINT id;
    const char* text;
};

// Returns true; meant for a namespace-scope initialiser.
bool RegisterStrings(std::span<const StringResource> strings);
bool RegisterIcon(UINT id, QIcon (*load)());

}  // namespace platform::ui

// A text that can be loaded from the string table.
class CString {
public:
    CString() = default;
    CString(const char* psz) : m_str(psz == nullptr ? "" : psz) {}
    BOOL LoadString(UINT nID);  // FALSE when the table has no such string
    bool IsEmpty() const { return m_str.empty(); }
    operator const char*() const { return m_str.c_str(); }

private:
    std::string m_str;
};
