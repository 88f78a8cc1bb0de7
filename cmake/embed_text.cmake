# Writes a C++ header holding text files as constexpr std::string_view constants, one per file, named after the
# file (read_env.ps1 -> READ_ENV_PS1). Run with: cmake -DOUTPUT=header -DINPUTS="a;b" -P embed_text.cmake
# The bytes are written as hex escapes, so no content can end a literal early or change meaning.
set(text "// Generated at build time by cmake/embed_text.cmake. Do not edit.\n#pragma once\n\n#include <string_view>\n\n")
string(APPEND text "namespace zelk::embedded {\n\n")
string(REPLACE "|" ";" INPUTS "${INPUTS}")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(TOUPPER "${name}" symbol)
  string(REGEX REPLACE "[^A-Z0-9]" "_" symbol "${symbol}")
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Split the literal every 32 bytes (128 characters of escapes) to keep lines short.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){32})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND text "inline constexpr std::string_view ${symbol}{\n    \"${escaped}\",\n    ${size}};\n\n")
endforeach()
string(APPEND text "}  // namespace zelk::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
