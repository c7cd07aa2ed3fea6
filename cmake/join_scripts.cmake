# Joins FIRST, two line feeds and SECOND into OUT, each without a trailing line break of its own.
file(READ "${FIRST}" a)
file(READ "${SECOND}" b)
string(REGEX REPLACE "\n+$" "" a "${a}")
string(REGEX REPLACE "\n+$" "" b "${b}")
file(WRITE "${OUT}" "${a}\n\n${b}")
