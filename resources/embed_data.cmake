# Writes OUT, a C++ source holding every file of builtin_table.cmake as a
# byte array and the table that FindResource (resource_table.cpp) searches.
#   cmake -DDATA_DIR=<resources/data> -DOUT=<file.cpp> -P embed_data.cmake
include(${CMAKE_CURRENT_LIST_DIR}/builtin_table.cmake)

set(arrays "")
set(rows "")
set(n 0)
list(LENGTH REFLASH_BUILTIN_RESOURCES count)
while(n LESS count)
  list(GET REFLASH_BUILTIN_RESOURCES ${n} id)
  math(EXPR i "${n} + 1")
  list(GET REFLASH_BUILTIN_RESOURCES ${i} type)
  math(EXPR i "${n} + 2")
  list(GET REFLASH_BUILTIN_RESOURCES ${i} file)
  math(EXPR n "${n} + 3")

  file(READ "${DATA_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "${file} is empty")
  endif()
  # 16 bytes a line
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
         "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(MAKE_C_IDENTIFIER "${file}" name)
  string(APPEND arrays "// ${file}\nconst std::uint8_t k_${name}[] = {\n${hex}\n};\n\n")
  string(APPEND rows "    {${id}, ${type}, k_${name}, sizeof k_${name}},\n")
endwhile()

set(text "// Generated from resources/data by resources/embed_data.cmake; do not edit.
#include \"resources/builtin_table.h\"

#include \"resources/resource_ids.h\"

namespace resources::detail {
namespace {

${arrays}}  // namespace

const ResourceEntry kBuiltInResources[] = {
${rows}};
const std::size_t kBuiltInResourceCount = sizeof kBuiltInResources / sizeof kBuiltInResources[0];

}  // namespace resources::detail
")
# Rewrite only on change, so an unchanged table compiles no further.
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
