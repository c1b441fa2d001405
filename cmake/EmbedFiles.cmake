# cmake -DOUT=<file.cpp> -DFILES="<a>;<b>;..." -DNAMESPACE=<ns> -DFUNCTION=<name>
#       -DHEADER=<include> -P EmbedFiles.cmake
#
# Writes a C++ source whose FUNCTION() gives the files' bytes as
# ManualPage entries {code, file name, text}, in the given order. The
# bytes are written as hex escapes, so any content survives unchanged.
set(body "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  string(SUBSTRING "${name}" 0 3 code)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Split the literal into lines of 32 bytes so compilers stay happy.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){32})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND body "constexpr char kText${index}[] =\n    \"${escaped}\";\n")
  string(APPEND entries "    {\"${code}\", \"${name}\", {kText${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the manual pages; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n${body}\nconst utils::cli::ManualPage kPages[] = {\n${entries}};\n\n}  // namespace\n\nstd::span<const utils::cli::ManualPage> ${FUNCTION}() { return kPages; }\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
