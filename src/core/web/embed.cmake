# Turns the page into a C++ unit: cmake -DINPUT=page.html -DOUTPUT=page_html.cpp -P embed.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}" "// Made from page.html by embed.cmake.\n#include <cstddef>\nnamespace lumvex {\nextern const unsigned char PAGE_HTML[] = {${bytes}0};\nextern const std::size_t PAGE_HTML_SIZE = ${size};\n}  // namespace lumvex\n")
