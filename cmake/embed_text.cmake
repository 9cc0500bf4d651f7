# Writes the bytes of the file IN as a C++ array named NAME into OUT, with
# NAME_size holding their number, for a source that includes OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Made from ${IN} by cmake/embed_text.cmake.\n"
  "inline constexpr char ${NAME}[] = {\n${bytes}'\\0'};\n"
  "inline constexpr unsigned long ${NAME}_size = ${size};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
