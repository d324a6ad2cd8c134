# Embeds text files in a generated C++ header as std::string_view constants, so that the files
# stay as they are in the source tree (where tools can read and lint them) and need nothing at run
# time. Run at build time by a target's add_custom_command:
#
#   cmake -DOUTPUT=<header> -DNAMESPACE=<namespace> [-DFORBIDDEN=<text>|<text>... -DWHY=<reason>]
#         -P embed_text.cmake -- <NAME> <file> [<NAME> <file>...]
#
# Each file becomes `inline constexpr std::string_view <NAME>`, over a char array of its exact
# bytes written as '\xNN' literals: no content can end or change the array (as a raw string's own
# delimiter in its text would). FORBIDDEN lists texts, separated by '|', that no file may contain,
# compared without regard to ASCII case; one found fails the build with a message naming the file,
# the text and WHY.
cmake_minimum_required(VERSION 3.25)

if(NOT OUTPUT OR NOT NAMESPACE)
  message(FATAL_ERROR "embed_text.cmake: set OUTPUT and NAMESPACE")
endif()

# The <NAME> <file> pairs after "--".
set(pairs)
set(after_separator OFF)
math(EXPR last_argument "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last_argument})
  if(after_separator)
    list(APPEND pairs "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL "--")
    set(after_separator ON)
  endif()
endforeach()
list(LENGTH pairs pair_words)
math(EXPR odd "${pair_words} % 2")
if(pair_words EQUAL 0 OR odd)
  message(FATAL_ERROR "embed_text.cmake: expected <NAME> <file> pairs after --, got '${pairs}'")
endif()

string(REPLACE "|" ";" forbidden "${FORBIDDEN}")
set(constants)
set(sources)
math(EXPR last_pair "${pair_words} / 2 - 1")
foreach(pair RANGE ${last_pair})
  math(EXPR name_at "2 * ${pair}")
  math(EXPR file_at "2 * ${pair} + 1")
  list(GET pairs ${name_at} name)
  list(GET pairs ${file_at} file)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "embed_text.cmake: '${name}' is not a C++ name")
  endif()
  get_filename_component(file_name "${file}" NAME)
  list(APPEND sources ${file_name})

  file(READ "${file}" text)
  string(TOLOWER "${text}" lower_text)
  foreach(banned IN LISTS forbidden)
    string(TOLOWER "${banned}" lower_banned)
    string(FIND "${lower_text}" "${lower_banned}" found_at)
    if(NOT found_at EQUAL -1)
      message(FATAL_ERROR "${file} contains '${banned}' (compared ignoring case), which it must not: ${WHY}")
    endif()
  endforeach()

  # 16 bytes a line, each as '\xNN', then a terminating '\0' outside the text (an empty file still
  # makes an array).
  file(READ "${file}" hex HEX)
  string(REPEAT "[0-9a-f]" 32 line_of_hex)
  string(REGEX REPLACE "(${line_of_hex})" "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND constants
    "\n// ${file_name}\n"
    "inline constexpr char ${name}_BYTES[] = {\n    ${bytes}'\\0'};\n"
    "inline constexpr std::string_view ${name}(${name}_BYTES, sizeof ${name}_BYTES - 1);\n")
endforeach()

list(JOIN sources ", " source_list)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time by cmake/embed_text.cmake from ${source_list}: edit those, not this.\n"
  "#pragma once\n\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n"
  "${constants}"
  "\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
