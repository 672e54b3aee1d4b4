#pragma once
// Writes the instructions page and its three pictures from the built-in
// resources: the pictures beside the page, then the page itself at
// `pszPagePath`. True when all four files were written; false as soon as a
// file cannot be created or written, with no further file touched. A file
// that already holds exactly the built-in bytes is left untouched and counts
// as written. A page path that is empty or not absolute writes nothing and
// gives false.
bool ExportInstructions(const char* pszPagePath);
