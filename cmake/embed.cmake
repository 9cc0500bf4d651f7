# Writes OUT, a C++ source that holds each file NAMES (comma-separated) of DIR
# as a byte array, with the table view::assets::all() over them.
# Run as: cmake -DDIR=... -DNAMES=a,b -DOUT=... -P embed.cmake
string(REPLACE "," ";" names "${NAMES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char file_${index}[] = {${bytes}};\n")
  string(APPEND entries "      {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Made by cmake/embed.cmake from the viewer's page files; not to be edited.
#include \"view/assets.hpp\"

namespace view::assets {

namespace {

${arrays}
}  // namespace

std::span<const Asset> all() {
  static constexpr Asset table[] = {
${entries}  };
  return table;
}

}  // namespace view::assets
")
# Written only when changed, so that an unchanged page compiles nothing again.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
