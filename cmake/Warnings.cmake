# Warnings for the project's own targets; errors when VESSAMOOR_WERROR is on (CI).
add_library(vessamoor_warnings INTERFACE)
target_compile_options(vessamoor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wformat=2
  -Wimplicit-fallthrough)
if(VESSAMOOR_WERROR)
  target_compile_options(vessamoor_warnings INTERFACE -Werror)
endif()

# Links the warning set into a target of our own (not into third-party code).
function(vessamoor_target target)
  target_link_libraries(${target} PRIVATE vessamoor_warnings)
endfunction()
