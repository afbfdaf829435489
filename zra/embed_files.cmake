# Writes OUTPUT, a C++ header holding each file of INPUTS (a ;-list of NAME=PATH) as
#   inline constexpr unsigned char NAME[] = {...};
# its bytes exactly, with no terminator added. Run with cmake -P at build time.
set(text "// Generated from the files beside zra/view.cpp; do not edit.\n#pragma once\n\n")
foreach(pair IN LISTS INPUTS)
  string(FIND "${pair}" "=" split)
  string(SUBSTRING "${pair}" 0 ${split} name)
  math(EXPR start "${split} + 1")
  string(SUBSTRING "${pair}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes keep the header readable in a diff.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "inline constexpr unsigned char ${name}[] = {\n    ${bytes}\n};\n\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
# Unchanged output keeps its time stamp, so nothing recompiles for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
