# Turns a declaration source into a C++ file that defines
# qv_<name>_src (NUL-terminated), qv_<name>_name and qv_<name>_name_len.
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hexlen)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(LENGTH "${NAME}" namelen)
file(WRITE "${OUT}" "// generated from ${IN}\n#include <cstdint>\nextern \"C\" {\nextern const char qv_${NAME}_src[];\nconst char qv_${NAME}_src[] = {${bytes}0x00};\nextern const char qv_${NAME}_name[];\nconst char qv_${NAME}_name[] = \"${NAME}\";\nextern const uint32_t qv_${NAME}_name_len;\nconst uint32_t qv_${NAME}_name_len = ${namelen};\n}\n")
