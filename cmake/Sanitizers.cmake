# Applies VESSAMOOR_SANITIZE to everything built in this tree.
if(VESSAMOOR_SANITIZE)
  list(JOIN VESSAMOOR_SANITIZE "," _sanitizers)
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_sanitizers})
  if("undefined" IN_LIST VESSAMOOR_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
