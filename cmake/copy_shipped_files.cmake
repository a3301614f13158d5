# cmake -DFROM=dir -DTO=dir -DFILES=a;b -P copy_shipped_files.cmake: copies each
# file, a path relative to both folders, where it is missing or differs.
foreach(f IN LISTS FILES)
  if(NOT EXISTS ${FROM}/${f})
    message(FATAL_ERROR "${FROM} lacks ${f}; build its target lumivane_runtime again")
  endif()
  get_filename_component(dir ${TO}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${FROM}/${f} ${TO}/${f} ONLY_IF_DIFFERENT)
endforeach()
