# embed_files(<out.cc> <namespace> <name>=<file> ...): writes a source file that holds each
# file's bytes as `extern const std::string_view <namespace>::<name>`.
function(embed_files out ns)
  set(pairs ${ARGN})
  set(deps "")
  foreach(p IN LISTS pairs)
    string(REPLACE "=" ";" kv "${p}")
    list(GET kv 1 f)
    list(APPEND deps "${f}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} "-DPAIRS=${pairs}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    DEPENDS ${deps} "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    VERBATIM)
endfunction()
